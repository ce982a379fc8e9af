// The official messaging interface (WeCom server API): its messages and helpers. The calls
// themselves are methods of the execution router (officialCall, officialToken, sendOfficial),
// which owns the HTTP client, the cached token and the configuration they use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt {

inline constexpr std::string_view kOfficialRequestInvalid = "官方请求格式错误";
inline constexpr std::string_view kOfficialConnectionLost = "官方接口连接中断；不会重发或切换通道";
// "官方接口 HTTP %d；不会切换通道".
inline constexpr std::string_view kOfficialHttpPrefix = "官方接口 HTTP ";
inline constexpr std::string_view kOfficialHttpSuffix = "；不会切换通道";
inline constexpr std::string_view kOfficialUnverifiable = "官方接口返回无法核实；不会重发";
// "官方接口拒绝请求（错误码 %d）；请检查权限、会话时限或账号状态".
inline constexpr std::string_view kOfficialRefusedPrefix = "官方接口拒绝请求（错误码 ";
inline constexpr std::string_view kOfficialRefusedSuffix = "）；请检查权限、会话时限或账号状态";
inline constexpr std::string_view kOfficialTokenInvalid = "官方令牌响应无效";
inline constexpr std::string_view kOfficialRecipientRefused = "官方接口返回收件人无效或不在授权范围，未确认发送";
inline constexpr std::string_view kOfficialNoMessageID = "官方接口未返回消息 ID，发送结果无法核实";
inline constexpr std::string_view kOfficialAccepted = "官方接口已受理消息（不代表对方已收到或阅读）；消息 ID：";

// Query parameters in standard form encoding, sorted by name.
std::string formEncode(std::vector<std::pair<std::string, std::string>> query);

// An HTTPS origin by the rules of the center's address: "https", a host, no user information,
// query or fragment, a path that is empty or "/".
bool validOfficialBase(std::string_view base);

}  // namespace zelt
