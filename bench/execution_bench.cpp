// A send's bookkeeping in the execution router: reserve and its completion (two saves of the
// whole ledger, each flushed and renamed) with 0, 5000 and 10000 records in the ledger, beside the
// least that durability asks for: two atomic writes of the same bytes in the same folder. Both in
// one run; the ratio is the cost of the router (keys, the pause, dropping old records, encoding).
//
//   execution_bench [--benchmark_repetitions=5] [--benchmark_report_aggregates_only=true]
// Run it on the disk the state folder lives on (TMPDIR names the folder's parent).
//
// The ledger keeps its size while the benchmark runs: the records are spaced so that every send
// (10 seconds apart on the benchmark's own clock, the pause is not waited for) lets two of them
// grow older than seven days, as it adds its own two.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/timefmt.h"
#include "core/token.h"
#include "messaging/execution_router.h"
#include "system/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccount = "0123456789abcdef0123456789abcdef:13800000000";

class BenchClock final : public zelt::Clock {
public:
  zelt::SystemTime now() const override { return zelt::SystemTime(std::chrono::nanoseconds(wall_.load())); }
  zelt::SteadyTime steadyNow() const override { return zelt::SteadyTime(std::chrono::nanoseconds(wall_.load())); }
  void jump(std::chrono::nanoseconds by) { wall_ += by.count(); }

private:
  std::atomic<std::int64_t> wall_{std::chrono::nanoseconds(std::chrono::seconds(1'800'000'000)).count()};
};

fs::path benchRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / ("zelt-execution-bench-" + std::to_string(::getpid()));
}

struct Ledger {
  fs::path dir;
  BenchClock clock;
  std::unique_ptr<zelt::ExecutionRouter> router;
  std::string bytes;  // the ledger as one send leaves it
};

std::unique_ptr<Ledger> makeLedger(int records) {
  auto ledger = std::make_unique<Ledger>();
  ledger->dir = benchRoot() / std::to_string(records);
  fs::create_directories(ledger->dir);
  zelt::Json list = zelt::Json::object();
  const zelt::SystemTime start = ledger->clock.now();
  for (int i = 0; i < records; ++i) {
    const zelt::SystemTime at = start - std::chrono::hours(24 * 7) + 2500ms + std::chrono::milliseconds(5000LL * i);
    list[zelt::sha256Hex(std::to_string(i))] = zelt::Json{{"at", zelt::formatRFC3339Local(at)}, {"state", "accepted"}};
  }
  if (zelt::Error e = zelt::privateJSON(ledger->dir / "execution.json", zelt::Json{{"records", list}})) {
    std::cerr << e.message() << "\n";
    std::exit(1);
  }
  zelt::RouterOptions options;
  options.clock = &ledger->clock;
  options.wait = [clock = &ledger->clock](const zelt::Context&, std::chrono::nanoseconds duration) {
    clock->jump(duration);
    return true;
  };
  auto made = zelt::newExecutionRouter(ledger->dir, std::move(options));
  if (!made) {
    std::cerr << made.error().message() << "\n";
    std::exit(1);
  }
  ledger->router = std::move(*made);
  return ledger;
}

Ledger& ledgerOf(int records) {
  static std::map<int, std::unique_ptr<Ledger>> ledgers;
  auto& slot = ledgers[records];
  if (!slot) slot = makeLedger(records);
  return *slot;
}

void BM_ReserveAndComplete(benchmark::State& state) {
  Ledger& ledger = ledgerOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string receipt = zelt::token();
    auto completion = ledger.router->reserve(zelt::Context(), kAccount, receipt,
                                             zelt::MessageStep{"微信", "张三", "", "明天下午三点开会 " + receipt});
    if (!completion) {
      state.SkipWithError(completion.error().message().c_str());
      break;
    }
    if (zelt::Error e = (*completion)(true)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    // An empty ledger stays empty but for the send at hand: its records are a week old at the
    // next one.
    if (state.range(0) == 0) ledger.clock.jump(zelt::kRecordLifetime + 1s);
  }
  if (ledger.bytes.empty()) {
    zelt::FileResult<std::string> text = zelt::readRegularFile(ledger.dir / "execution.json", 8u << 20);
    if (text) ledger.bytes = std::move(*text);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(ledger.bytes.size());
}

// Two atomic writes (temporary file, flush, rename, folder flush) of the ledger's bytes as the
// router left them after its first run.
void BM_TwoAtomicWrites(benchmark::State& state) {
  Ledger& ledger = ledgerOf(static_cast<int>(state.range(0)));
  if (ledger.bytes.empty()) {
    state.SkipWithError("run together with BM_ReserveAndComplete of the same size");
    return;
  }
  const fs::path target = ledger.dir / "plain.json";
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (zelt::FileError e =
              zelt::writeFileAtomic(target, ledger.bytes, ".plain-", zelt::RenameDurability::required)) {
        state.SkipWithError(e.message().c_str());
        return;
      }
    }
  }
  state.counters["bytes"] = static_cast<double>(ledger.bytes.size());
}

BENCHMARK(BM_ReserveAndComplete)->Arg(0)->Arg(5000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_TwoAtomicWrites)->Arg(0)->Arg(5000)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(benchRoot());
  return 0;
}
