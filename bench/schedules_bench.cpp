// The scheduler's file at its largest: 50 tasks with 1000-character prompts. One iteration is a
// start-up's load followed by one save (a toggle, which writes the whole list through the atomic
// state file: temporary file, flush to disk, rename). Beside it, Python's json reading the same
// file and writing it back the same way (indent 2, fsync, rename), timed inside one Python run so
// that the interpreter's start is not counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "schedule/scheduler.h"

namespace {

namespace fs = std::filesystem;

fs::path folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zelt-schedules-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// 50 tasks, each with a prompt of 1000 Chinese characters, written by the scheduler itself.
std::string firstID() {
  static const std::string id = [] {
    zelt::DesktopScheduler s(folder(), {});
    std::string prompt;
    for (int i = 0; i < 1000; ++i) prompt += (i % 2 ? "务" : "任");
    std::string last;
    for (int i = 0; i < 50; ++i) {
      zelt::Result<zelt::ScheduledTask> t = s.addTask("每 " + std::to_string(10 + i) + " 分钟", prompt);
      if (!t) std::abort();
      last = t->id;
    }
    s.close();
    return last;
  }();
  return id;
}

void BM_LoadAndSave(benchmark::State& state) {
  const std::string id = firstID();
  for (auto _ : state) {
    zelt::DesktopScheduler s(folder(), {});
    const zelt::ScheduleLoad loaded = s.load();
    if (loaded.tasks != 50) state.SkipWithError("the list did not load");
    if (!s.toggleTask(id)) state.SkipWithError("the save failed");
    s.close();
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder() / "schedules.json"));
}
BENCHMARK(BM_LoadAndSave)->Unit(benchmark::kMillisecond);

// Python's json on the same file, the same number of rounds as our row, timed by Python.
void BM_PythonJson(benchmark::State& state) {
  (void)firstID();
  const fs::path script = folder() / "json_round.py";
  {
    std::ofstream out(script);
    out << "import json, os, sys, time\n"
           "path = sys.argv[1]\n"
           "rounds = int(sys.argv[2])\n"
           "start = time.perf_counter()\n"
           "for _ in range(rounds):\n"
           "    with open(path, encoding='utf-8') as f:\n"
           "        tasks = json.load(f)\n"
           "    tasks[0]['enabled'] = not tasks[0]['enabled']\n"
           "    tmp = path + '.py.tmp'\n"
           "    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
           "    with os.fdopen(fd, 'w', encoding='utf-8') as f:\n"
           "        f.write(json.dumps(tasks, indent=2, ensure_ascii=False))\n"
           "        f.flush()\n"
           "        os.fsync(f.fileno())\n"
           "    os.replace(tmp, path)\n"
           "print((time.perf_counter() - start) / rounds)\n";
  }
  constexpr int kRounds = 50;
  for (auto _ : state) {
    const std::string command = "python3 '" + script.string() + "' '" + (folder() / "schedules.json").string() +
                                "' " + std::to_string(kRounds);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("python3 did not start");
      break;
    }
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!read) {
      state.SkipWithError("python3 gave no time");
      break;
    }
    state.SetIterationTime(std::strtod(line, nullptr));
  }
}
BENCHMARK(BM_PythonJson)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder());
  return 0;
}
