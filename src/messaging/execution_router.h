// The execution router: which channel delivers a message step of a chat, and the ledger that
// makes sure no message is ever sent twice.
//
// Every send, whatever the channel, goes through reserve(): before anything is typed or posted
// the router writes two "attempting" records (the task key and the content key) to
// "execution.json", flushed to disk together with its rename; the sender then reports whether
// delivery was confirmed, and both records become "accepted" or "uncertain". An "uncertain"
// result, an "attempting" record found at start, or a failed save blocks all sending until the
// user resumes from the console.
//
// Locks. mu_ guards the configuration, the ledger, the blocked reason and the cached token; it is
// held only briefly, never across an outside call or a wait. The console state (publicState()) is
// read on a server's I/O thread with the agent's lock held: every change that writes the file
// therefore takes the agent's lock first (RouterOptions::agentLock), so that the I/O thread, which
// only tries that lock, never waits for the disk. The official token fetch has a lock of its own
// (tokenFetchMu_, taken before mu_), and so has the managed browser (browserMu_, taken before the
// agent's lock and mu_). The console's POST routes are serialised by routesMu_, taken before all
// of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/records.h"
#include "front/subsystems.h"
#include "net/http_client.h"
#include "system/protect.h"

namespace zelt {

// ---- Fixed texts ----

inline constexpr std::string_view kExecutionFileInvalid = "执行配置文件无效";
inline constexpr std::string_view kExecutionFileDamaged = "执行配置损坏，请保留原文件检查";
inline constexpr std::string_view kFallbackInvalid = "请选择桌面或网页备用通道";
inline constexpr std::string_view kIntervalInvalid = "发送间隔应为 3 至 300 秒";
inline constexpr std::string_view kConfigTooLong = "执行配置过长";
inline constexpr std::string_view kBrowserPathRelative = "浏览器路径必须是本机完整路径";
inline constexpr std::string_view kRecipientInvalid = "官方收件人必须为唯一名称与单个有效 ID，不能使用群发标识";
inline constexpr std::string_view kProviderInvalid = "官方通道应为 wecom 或 wechat_kf";
inline constexpr std::string_view kOfficialIncomplete = "请补全官方通道的企业 ID、Secret、应用 ID 或客服 ID";
inline constexpr std::string_view kSendPaused = "消息执行已暂停：";
inline constexpr std::string_view kInterruptedSend = "上次发送被中断，结果不明；请核对消息后恢复";
inline constexpr std::string_view kTaskAlreadyTried = "该任务已尝试发送，不会重发";
inline constexpr std::string_view kSameTextRecently = "五分钟内同一收件人的相同正文已尝试发送，已拦截重复";
inline constexpr std::string_view kDuplicateBlocked = "重复消息已拦截";
inline constexpr std::string_view kLedgerFull = "发送记录已达容量，请稍后重试";
inline constexpr std::string_view kLedgerSaveFailed = "发送记录保存失败";
inline constexpr std::string_view kLedgerUnsaved = "无法保存发送记录，本次未发送";
inline constexpr std::string_view kSendUnverified = "发送结果未核实，请核对账号和聊天记录后恢复";
inline constexpr std::string_view kReceiptSaveFailed = "发送回执保存失败";
inline constexpr std::string_view kReceiptUnsaved = "消息可能已发送，但回执保存失败；不会重发";
inline constexpr std::string_view kRouterClosing = "程序正在退出";
// A reservation whose context ended while it waited for the pause between sends.
inline constexpr std::string_view kReserveStopped = "已请求停止；请核对电脑，已经完成的操作不会撤销";
inline constexpr std::string_view kRouterAbsent = "执行路由尚未初始化";
inline constexpr std::string_view kNoBrowser = "未找到 Chrome 或 Edge，请在执行设置填写浏览器程序完整路径";

// ---- Limits ----

// "execution.json" is read up to this size: above the largest file the writer can make (every
// record the cap allows plus one reservation, and 100 recipients at every maximum with every
// byte escaped), about 1.8 MB.
inline constexpr std::size_t kExecutionFileLimit = 4u << 20;
inline constexpr std::size_t kMaxRecords = 10000;
inline constexpr auto kRecordLifetime = std::chrono::hours(24 * 7);
inline constexpr auto kSameTextWindow = std::chrono::minutes(5);

// ---- Records ----

// A recipient reached through an official interface instead of a chat window.
struct OfficialRecipient {
  std::string name;      // as the assistant writes it; unique, not blank, at most 120 bytes
  std::string provider;  // "wecom" or "wechat_kf"
  std::string id;        // one user id or customer id
  std::string service;   // the customer-service account ("wechat_kf")

  friend bool operator==(const OfficialRecipient&, const OfficialRecipient&) = default;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("name", &OfficialRecipient::name), jsonField("provider", &OfficialRecipient::provider),
      jsonField("id", &OfficialRecipient::id), jsonField("service", &OfficialRecipient::service, omitEmpty));
};

struct ExecutionConfig {
  std::string fallback = "desktop";  // "desktop" or "browser"
  std::int64_t intervalSeconds = 10;
  std::string corpID;
  std::int64_t agentID = 0;
  std::string secret;  // in memory always the plain secret
  std::vector<OfficialRecipient> recipients;
  std::string browserPath;

  friend bool operator==(const ExecutionConfig&, const ExecutionConfig&) = default;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("fallback", &ExecutionConfig::fallback),
      jsonField("interval_seconds", &ExecutionConfig::intervalSeconds),
      jsonField("corp_id", &ExecutionConfig::corpID), jsonField("agent_id", &ExecutionConfig::agentID),
      jsonField("secret", &ExecutionConfig::secret, omitEmpty),
      jsonField("recipients", &ExecutionConfig::recipients),
      jsonField("browser_path", &ExecutionConfig::browserPath));
};

// One attempt in the ledger.
struct SendRecord {
  SystemTime at{};
  std::string state;  // "attempting", "accepted" or "uncertain"

  friend bool operator==(const SendRecord&, const SendRecord&) = default;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("at", &SendRecord::at), jsonField("state", &SendRecord::state));
};

// "execution.json".
struct ExecutionDisk {
  ExecutionConfig config;
  std::map<std::string, SendRecord> records;
  std::string blocked;
  SystemTime lastAttempt = SystemTime::min();

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("config", &ExecutionDisk::config), jsonField("records", &ExecutionDisk::records),
      jsonField("blocked", &ExecutionDisk::blocked), jsonField("last_attempt", &ExecutionDisk::lastAttempt));
};

// What the router needs to know of a chat's message step.
struct MessageStep {
  std::string target;         // "微信" or "网页微信"
  std::string recipient;
  std::string recipientKind;  // "", "person" or "group"
  std::string text;
};

// A ledger key: the strings as a compact JSON array (the reply encoder's escapes), SHA-256, 64
// lower-case hexadecimal digits.
std::string messageKey(const std::vector<std::string>& parts);

// Writes value as compact JSON to path: a temporary ".execution-" file of mode 0600 in the same
// folder, flushed, renamed over path, the rename flushed too; any failure fails the write and
// leaves the old file as it was.
Error privateJSON(const std::filesystem::path& path, const Json& value);

// The first failure of the configuration, in the order of the checks.
Error validateExecutionConfig(const ExecutionConfig& config);

// How the workflow of the chat-window channels sees and drives a chat window.
class MessageSurface {
public:
  virtual ~MessageSurface() = default;
  // A fresh look at the chat window: at least "frame", "base64" (JPEG), "window" and "process".
  virtual Result<Json> capture(const Context& context) = 0;
  // Releases the surface.
  virtual void close() = 0;
  // One input on the frame of that observation.
  virtual Error input(const Json& observation, const ControlInput& input) = 0;
};

// The managed browser of the web channel, as the router drives it.
class ManagedBrowserHost {
public:
  virtual ~ManagedBrowserHost() = default;
  // Starts the browser (or finds the running one) for the configured path.
  virtual Error start(const Context& context, const std::string& browserPath) = 0;
  // Kills a running browser and waits until it has gone.
  virtual void close() = 0;
};

// Decides whether the console may change the settings now: begin() fails while a chat step runs
// and otherwise keeps new steps from being taken until end().
class SettingsGate {
public:
  virtual ~SettingsGate() = default;
  virtual Error beginSettingsChange() = 0;
  virtual void endSettingsChange() = 0;
};

// Writes "execution.json": atomically, the file and its rename flushed to disk.
using LedgerWriter = std::function<Error(const std::filesystem::path& path, std::string_view bytes)>;
// Waits for the duration; false when the context ended first.
using PauseWaiter = std::function<bool(const Context& context, std::chrono::nanoseconds duration)>;

struct RouterOptions {
  const Clock* clock = &realClock();
  // Seals the secret at rest; unset: userSecretProtector().
  const SecretProtector* protector = nullptr;
  // Unset: the atomic write of system/files.h with a durable rename.
  LedgerWriter write;
  // The pause between sends; unset: a real wait that ends with the context.
  PauseWaiter wait;
  // The official interface: its HTTPS origin and transport settings (tests: the test CA).
  std::string officialBase;
  net::ClientOptions transport;
  std::chrono::milliseconds officialTimeout{20000};
  std::size_t officialReplyLimit = 65536;
  // The web channel's browser; unset: none is available on this system.
  std::shared_ptr<ManagedBrowserHost> browser;
  std::chrono::milliseconds browserLimit{20000};
  // The console's POST routes ask it first; unset: always allowed.
  SettingsGate* gate = nullptr;
  // The agent's lock, taken before the router's own for every change that writes the file;
  // unset: none.
  std::function<std::unique_lock<std::mutex>()> agentLock;
};

class ExecutionRouter;

// Loads "execution.json" from the state directory (missing: the defaults). Fails with
// "执行配置文件无效" (a link, a folder, over 4 MiB), "执行配置损坏，请保留原文件检查" (not JSON,
// mistyped) or the validation's message; the file is never changed here.
Result<std::unique_ptr<ExecutionRouter>> newExecutionRouter(const std::filesystem::path& stateDir,
                                                            RouterOptions options = {});

class ExecutionRouter final : public ExecutionService {
public:
  ExecutionRouter(const ExecutionRouter&) = delete;
  ExecutionRouter& operator=(const ExecutionRouter&) = delete;
  ~ExecutionRouter() override;

  // ---- ExecutionService ----

  // {"config" (without "secret"), "secret_configured", "blocked", "order"}.
  Json publicState() override;
  // "/api/local/execution/state|config|resume|browser".
  void localAPI(const net::Request& request, net::Response& response) override;
  // Closes the managed browser; afterwards reservations and browser starts fail with
  // "程序正在退出". A completion of a send already reserved still saves.
  void close() override;

  // ---- The configuration and the blocked state ----

  // An empty "secret" keeps the stored one. Validated, saved, then the cached token is forgotten
  // (and the browser closed when its path changed).
  Error configure(ExecutionConfig config);
  // Clears "blocked"; every "attempting" record becomes "uncertain" (its time kept).
  Error resume();
  // Sets "blocked" and saves (a save error is ignored).
  void block(const std::string& reason);
  // The reason, or "".
  std::string blocked();
  ExecutionConfig config();

  // ---- Sending ----

  struct Route {
    std::string channel;  // "wecom", "wechat_kf", "browser" or "desktop"
    std::optional<OfficialRecipient> official;
  };
  Route route(const MessageStep& step);

  // Called exactly once per reservation: whether delivery was confirmed.
  using Completion = std::function<Error(bool confirmed)>;
  // The only way to obtain leave to send. account is device id + ":" + phone.
  Result<Completion> reserve(const Context& context, const std::string& account, const std::string& receipt,
                             const MessageStep& step);

  // ---- The official interface ----

  // One call: GET without a body, POST with one; the answer when "errcode" is 0.
  Result<Json> officialCall(const Context& context, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            const std::optional<Json>& body);
  // The cached access token, or a fresh one.
  Result<std::string> officialToken(const Context& context);
  // Reserves through `reservation`, posts, completes; the result text.
  using Reservation = std::function<Result<Completion>()>;
  Result<std::string> sendOfficial(const Context& context, const std::string& text, const Reservation& reservation,
                                   const OfficialRecipient& recipient);

  // ---- The managed browser ----

  // Closes the managed browser and starts it again (the console's browser route).
  Error restartBrowser(const Context& context);

  // ---- Disk ----

  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes "execution.json" (mu_ held).
  Error save();

private:
  friend Result<std::unique_ptr<ExecutionRouter>> newExecutionRouter(const std::filesystem::path& stateDir,
                                                                     RouterOptions options);
  explicit ExecutionRouter(RouterOptions options);
  Error load();
  Error finish(SystemTime at, const std::string& taskKey, const std::string& contentKey, bool confirmed);
  // The agent's lock when one was given, else an empty lock.
  std::unique_lock<std::mutex> agentLock();
  // The file's text with config in place of disk_.config (mu_ held).
  std::string encodeLedger(const ExecutionConfig& config);

  void localConfig(const net::Request& request, net::Response& response);
  void localResume(const net::Request& request, net::Response& response);
  void localBrowser(const net::Request& request, net::Response& response);

  const RouterOptions options_;
  const SecretProtector& protector_;
  std::unique_ptr<net::HttpClient> client_;
  std::filesystem::path path_;

  std::mutex routesMu_;
  std::mutex tokenFetchMu_;
  std::mutex browserMu_;

  std::mutex mu_;
  ExecutionDisk disk_;
  // The stored form of a secret that could not be unsealed (another user or machine): written
  // back unchanged until a new secret is entered.
  std::string sealedUnusable_;
  std::uint64_t configVersion_ = 0;
  std::string token_;
  SteadyTime tokenUntil_{};
  bool closed_ = false;
  // Each record's JSON text with the record it was made from (encodeLedger).
  std::map<std::string, std::pair<SendRecord, std::string>> recordText_;
};

// The seal's marker in front of a protected secret in "execution.json".
inline constexpr std::string_view kSealedSecretPrefix = "sealed:";

}  // namespace zelt
