// Cost of the JSON reply path: the console polls its state object every second or so, and every
// request body passes decodeStrict.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/numbers.h"

namespace {

using zelt::Json;

Json fileTask(int i) {
  Json files = Json::array();
  for (int f = 0; f < 8; ++f) {
    files.push_back(Json::object({{"name", "季度报告-第" + std::to_string(f) + "部分.docx"},
                                  {"size", 120034 + f * 4096},
                                  {"status", f % 2 == 0 ? "已完成" : "等待中"}}));
  }
  return Json::object({
      {"id", "3f1c9a0e7b2d4c5f8a6e1d0b9c8f7a6e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0" + std::to_string(i % 10)},
      {"owner", "cloud:device-7f3a"},
      {"kind", "整理文件"},
      {"status", i == 0 ? "running" : "done"},
      {"message", "已移动 8 个文件到 \"归档/2026\""},
      {"progress", 0.625},
      {"created", "2026-10-22T17:05:03.123456789+08:00"},
      {"updated", "2026-10-22T17:06:41.5+08:00"},
      {"files", files},
  });
}

// A console state object of realistic size and shape (about 40 members, nested lists, Chinese
// text and a few fractional numbers).
Json consoleState() {
  Json tasks = Json::array();
  for (int i = 0; i < 6; ++i) tasks.push_back(fileTask(i));
  Json scheduleTasks = Json::array();
  for (int i = 0; i < 4; ++i) {
    scheduleTasks.push_back(Json::object({{"id", "sched-" + std::to_string(i)},
                                          {"prompt", "每天早上九点整理下载文件夹，并把<发票>发给我"},
                                          {"every", "daily"},
                                          {"next_run_at", 1761123903 + i * 86400},
                                          {"enabled", i != 2}}));
  }
  Json chatSteps = Json::array();
  for (int i = 0; i < 5; ++i) {
    chatSteps.push_back(Json::object({{"kind", "action"},
                                      {"text", "打开浏览器并搜索“天气预报”"},
                                      {"ok", true},
                                      {"elapsed_ms", 1234.5 + i}}));
  }
  return Json::object({
      {"active", true},
      {"cloud",
       Json::object({{"enabled", true},
                     {"online", true},
                     {"phone", "138****0000"},
                     {"device_id", "device-7f3a"},
                     {"device_name", "张三的电脑"},
                     {"message", "已连接到账户中心"},
                     {"chat", Json::object({{"id", "chat-1"}, {"title", "帮我整理桌面"}, {"steps", chatSteps}})},
                     {"chat_running", false},
                     {"progress", Json::object({{"step", 3}, {"total", 5}, {"text", "正在截图"}, {"ratio", 0.6}})}})},
      {"code", "482913"},
      {"code_expires", "2026-10-22T17:07:03.5+08:00"},
      {"commit", "0123456789abcdef0123456789abcdef01234567"},
      {"desktop", Json::object({{"enabled", true},
                                {"install_allowed", false},
                                {"full_control", false},
                                {"installer_available", true},
                                {"install", nullptr}})},
      {"execution", Json::object({{"enabled", true}, {"surfaces", Json::array({"微信", "邮件"})}})},
      {"fingerprint", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"pending", Json::object({{"name", "我的手机"}, {"peer", "192.168.1.23"}})},
      {"phone", nullptr},
      {"schedules", Json::object({{"tasks", scheduleTasks}, {"running", false}})},
      {"tasks", tasks},
      {"update", Json::object({{"available", false}, {"version", "2026.10.22.rc3"}, {"message", ""}})},
      {"urls", Json::array({"https://192.168.1.10:8443/"})},
      {"version", "2026.10.22.rc3"},
      {"workspace", "C:\\Users\\张三\\Documents\\AI 工作区"},
  });
}

void BM_EncodeReply_ConsoleState(benchmark::State& state) {
  const Json value = consoleState();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = zelt::encodeReply(value);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["reply_bytes"] = static_cast<double>(zelt::encodeReply(value).size());
}
BENCHMARK(BM_EncodeReply_ConsoleState);

// For comparison: the library's own compact dump (no HTML escapes, different float form).
void BM_NlohmannDump_ConsoleState(benchmark::State& state) {
  const Json value = consoleState();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = value.dump();
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump_ConsoleState);

struct PairBody {
  std::string code;
  std::string name;
  bool allow = false;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("code", &PairBody::code), zelt::jsonField("name", &PairBody::name),
                      zelt::jsonField("allow", &PairBody::allow));
};

void BM_DecodeStrict_SmallBody(benchmark::State& state) {
  const std::string text = R"({"code":"482913","name":"我的手机","allow":true})";
  for (auto _ : state) {
    PairBody body;
    zelt::Error e = zelt::decodeStrict(text, body, 4096);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStrict_SmallBody);

void BM_DecodeStrict_Refused(benchmark::State& state) {
  const std::string text = R"({"code":"482913","name":"我的手机","allow":true,"extra":1})";
  for (auto _ : state) {
    PairBody body;
    zelt::Error e = zelt::decodeStrict(text, body, 4096);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeStrict_Refused);

void BM_FormatJsonNumber(benchmark::State& state) {
  const double values[] = {0.625, 1234.5, 1e-7, 62.5, 1761123903.0, 0.1 + 0.2};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) zelt::appendNumber(out, v, zelt::NumberStyle::json);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(values)));
}
BENCHMARK(BM_FormatJsonNumber);

}  // namespace
