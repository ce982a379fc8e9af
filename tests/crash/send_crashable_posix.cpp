// zelt-send-crashable: the execution router and the official send of the client in a process of
// their own, for the crash tests only (never installed). When the point named by
// ZELT_SEND_CRASH_AT is reached, the process kills itself with SIGKILL, leaving its files as a
// power cut would.
//
//   zelt-send-crashable STATE_DIR API_BASE CA_FILE send RECEIPT TEXT   one message to "张三"
//   zelt-send-crashable STATE_DIR API_BASE CA_FILE resume
//   zelt-send-crashable STATE_DIR API_BASE CA_FILE state
//
// Prints one line: "ok " + the result, "error " + the message, or the public state; a router
// that does not start prints "start " + its message and exits with 1.
//
// Points, in the order a send passes them: "reserve-before-rename" (the ledger's temporary file
// is written and flushed, not renamed), "reserve-after-rename", "after-post" (the answer is in,
// the completion not yet called), "completion-before-rename", "completion-after-rename".
//
// The pause between sends is not waited for: the process's clock jumps ahead instead, so that a
// test can send many messages in a row.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "core/token.h"
#include "messaging/execution_router.h"
#include "system/files.h"

namespace {

using namespace zelt;

std::string armed;
bool completing = false;

void at(const std::string& point) {
  if (!armed.empty() && point == armed) raise(SIGKILL);
}

// The real clocks, moved ahead by every pause that was skipped.
class JumpingClock final : public Clock {
public:
  SystemTime now() const override { return std::chrono::system_clock::now() + ahead(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now() + ahead(); }
  void jump(std::chrono::nanoseconds by) { ahead_ += by.count(); }

private:
  std::chrono::nanoseconds ahead() const { return std::chrono::nanoseconds(ahead_.load()); }
  std::atomic<std::int64_t> ahead_{0};
};

// The ledger's write in its steps, with a point between them: the temporary file written and
// flushed, then renamed over the ledger.
Error writeInSteps(const std::filesystem::path& path, std::string_view bytes) {
  const std::string phase = completing ? "completion" : "reserve";
  const std::filesystem::path temporary = path.parent_path() / (".execution-" + token().substr(0, 16));
  if (FileError e = createExclusive(temporary, bytes)) return e;
  at(phase + "-before-rename");
  std::error_code failed;
  std::filesystem::rename(temporary, path, failed);
  if (failed) {
    std::filesystem::remove(temporary, failed);
    return Error("无法写入文件");
  }
  at(phase + "-after-rename");
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: zelt-send-crashable STATE_DIR API_BASE CA_FILE send|resume|state [RECEIPT TEXT]\n";
    return 2;
  }
  if (const char* point = std::getenv("ZELT_SEND_CRASH_AT")) armed = point;
  const std::string command = argv[4];

  JumpingClock clock;
  RouterOptions options;
  options.clock = &clock;
  options.officialBase = argv[2];
  FileResult<std::string> ca = readRegularFile(argv[3], 65536);
  if (!ca) {
    std::cout << "start " << ca.error().message() << "\n";
    return 1;
  }
  options.transport.extraCaPem = *ca;
  options.write = writeInSteps;
  options.wait = [&clock](const Context& context, std::chrono::nanoseconds duration) {
    clock.jump(duration);
    return !context.done();
  };
  auto made = newExecutionRouter(argv[1], std::move(options));
  if (!made) {
    std::cout << "start " << made.error().message() << "\n";
    return 1;
  }
  ExecutionRouter& router = **made;

  if (command == "state") {
    std::cout << encodeJson(router.publicState()) << "\n";
    return 0;
  }
  if (command == "resume") {
    const Error e = router.resume();
    std::cout << (e ? "error " + e.message() : std::string("ok")) << "\n";
    return 0;
  }
  if (command != "send" || argc < 7) return 2;
  const std::string receipt = argv[5];
  const std::string text = argv[6];
  const MessageStep step{"微信", "张三", "", text};
  const ExecutionRouter::Route route = router.route(step);
  if (!route.official) {
    std::cout << "error no official recipient\n";
    return 0;
  }
  const ExecutionRouter::Reservation reservation = [&]() -> Result<ExecutionRouter::Completion> {
    Result<ExecutionRouter::Completion> completion =
        router.reserve(Context(), "0123456789abcdef0123456789abcdef:13800000000", receipt, step);
    if (!completion) return completion;
    return ExecutionRouter::Completion([inner = std::move(*completion)](bool confirmed) {
      at("after-post");
      completing = true;
      return inner(confirmed);
    });
  };
  Result<std::string> sent = router.sendOfficial(Context(), text, reservation, *route.official);
  std::cout << (sent ? "ok " + *sent : "error " + sent.error().message()) << "\n";
  return 0;
}
