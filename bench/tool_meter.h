// Timing of a benchmark row that compares our code with a command-line tool doing the same work:
// wall time and CPU time of the timed part of each iteration, for our rows the whole process's
// CPU time (std::clock counts every thread), for the tools their child processes' (bash's
// `times`). The CPU time is what a loaded two-core machine disturbs least.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zelt::bench {

class Meter {
public:
  explicit Meter(benchmark::State& state, int passes = 1) : state_(state), passes_(passes) {}
  ~Meter() {
    state_.counters["cpu_ms"] = benchmark::Counter(cpuSeconds_ * 1000 / passes_, benchmark::Counter::kAvgIterations);
  }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  void start() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = std::clock();
  }
  // Ends the timed part (for our own code).
  void stop() {
    cpuSeconds_ += static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC;
    finish();
  }
  // Ends the timed part of a tool whose CPU time was measured outside this process.
  void stopTool(double childSeconds) {
    cpuSeconds_ += childSeconds;
    finish();
  }

private:
  void finish() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - wall_;
    state_.SetIterationTime(took.count() / passes_);
  }

  benchmark::State& state_;
  int passes_;
  std::chrono::steady_clock::time_point wall_;
  std::clock_t cpu_ = 0;
  double cpuSeconds_ = 0;
};

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A time as bash's `times` prints it ("1m2.345s"), in seconds.
inline double timesSeconds(std::string_view text) {
  const auto m = text.find('m');
  if (m == std::string_view::npos) return 0;
  return std::stod(std::string(text.substr(0, m))) * 60 + std::stod(std::string(text.substr(m + 1)));
}

// Runs command in bash (its script and its times written in folder) and returns the CPU seconds
// (user + system) of its children; a failing command skips the row with an error.
inline double runTool(benchmark::State& state, const std::filesystem::path& folder, const std::string& command) {
  const std::filesystem::path script = folder / "tool.sh";
  const std::filesystem::path times = folder / "tool.times";
  std::ofstream(script) << command << "\ntimes > " << quoted(times) << "\n";
  if (std::system(("bash " + quoted(script)).c_str()) != 0) {
    state.SkipWithError(("failed: " + command).c_str());
    return 0;
  }
  std::ifstream in(times);
  std::string shellUser, shellSystem, childUser, childSystem;
  in >> shellUser >> shellSystem >> childUser >> childSystem;
  return timesSeconds(childUser) + timesSeconds(childSystem);
}

}  // namespace zelt::bench
