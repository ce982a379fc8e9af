// Storing a chat step's receipt: saveChatReceipt with a message of the longest a receipt carries
// (1803 bytes), beside the least that durability asks for: the same bytes written to a new file,
// flushed to disk and renamed over the target, in the same folder, by plain POSIX calls. Both in
// one run, interleaved by Google Benchmark's repetitions; the ratio is the cost of our file layer
// and the receipt's encoding.
//
//   chat_receipt_bench [--benchmark_repetitions=5] [--benchmark_filter=...]
// Run it on the disk the state folder lives on (TMPDIR names the folder's parent).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/areas.h"
#include "center/cloud.h"
#include "front/agent.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::unique_ptr<zelt::Agent> agent;
  std::unique_ptr<zelt::CloudClient> cloud;
  zelt::ChatReceipt receipt;
  std::string bytes;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture t;
    const char* tmp = std::getenv("TMPDIR");
    t.root = fs::path(tmp != nullptr ? tmp : "/tmp") / ("zelt-receipt-bench-" + std::to_string(::getpid()));
    fs::create_directories(t.root / "workspace");
    fs::create_directories(t.root / "state");
    auto agent = zelt::newAgent(t.root / "workspace");
    if (!agent) {
      std::cerr << agent.error().message() << "\n";
      std::exit(1);
    }
    t.agent = std::move(*agent);
    zelt::registerAreas(*t.agent);
    // Nothing is called: the client only stores the receipt.
    auto cloud = zelt::newCloudClient(*t.agent, t.root / "state", "https://127.0.0.1:1");
    if (!cloud) {
      std::cerr << cloud.error().message() << "\n";
      std::exit(1);
    }
    t.cloud = std::move(*cloud);
    std::string message;
    while (message.size() + 3 <= 1800) message += "已";
    message += "…";
    t.receipt = zelt::ChatReceipt{"conversation-1", "execution-1", std::string(32, 'r'), 7, "done", message, ""};
    t.bytes = zelt::encodeJson(zelt::toJson(zelt::SavedChatReceipt{std::string(32, 'd'), t.receipt}));
    return t;
  }();
  return f;
}

void BM_SaveChatReceipt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto lock = f.cloud->lock();
    if (zelt::Error e = f.cloud->saveChatReceipt(std::string(32, 'd'), f.receipt)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(f.bytes.size());
}

void BM_WriteSyncRename(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path dir = f.root / "state";
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned n = 0;
  for (auto _ : state) {
    const std::string tmp = ".chat-receipt-" + std::to_string(++n);
    const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat(dirFd, tmp.c_str(), dirFd, "plain-receipt.json") != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
    ::fsync(dirFd);
  }
  ::close(dirFd);
}

BENCHMARK(BM_SaveChatReceipt)->UseRealTime();
BENCHMARK(BM_WriteSyncRename)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = fixture();
  f.cloud->close();
  f.cloud.reset();
  f.agent.reset();
  fs::remove_all(f.root);
  return 0;
}
