// Workspace file tasks on a folder of 5000 files, the most a workspace may hold: planning each
// kind (planFor), running report and classify to their end (startFor and the task thread), and,
// side by side in the same run over the same folder, the plain tools a user would reach for:
// `find` printing name, size and time (so it stats what it prints) and `cp -R` of the files.
//
// The folder: 5000 regular files with Chinese and Latin names, 0 to 8 KiB each (about 20 MiB in
// all), 167 of them named "合同_NNNN.pdf" for the search. Planning a search keeps the product's
// limits; list, report and classify of all 5000 files need the 200-file limit raised (the
// limits are settings of the agent), everything else stays as shipped. Each run of report or
// classify removes its result folder afterwards, outside the timed part, so that every
// iteration sees the same 5000 entries.
//
// Every row shows wall time ("Time", measured around the timed part only) and CPU time
// ("cpu_ms": this whole process for our rows, task thread included; the child processes for
// the tools). The `find` rows are per pass over the folder, with find's own start spread over
// ten passes; `cp -R` is one process per copy. The "CPU" column of Google Benchmark is the main
// thread's only and means little here.
//
//   tasks_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tool_meter.h"

#include "front/agent.h"
#include "workspace/area.h"
#include "workspace/tasks.h"

namespace {

namespace fs = std::filesystem;
using zelt::bench::Meter;
using zelt::bench::quoted;
using zelt::bench::runTool;
using namespace std::chrono_literals;

constexpr int kFiles = 5000;
constexpr std::string_view kOwner = "cloud:bench";

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

struct Tree {
  fs::path root;       // holds everything of one run
  fs::path workspace;  // the 5000 files
  std::uint64_t bytes = 0;
  int matches = 0;  // names with 合同
  std::unique_ptr<zelt::Agent> agent;
};

Tree* tree = nullptr;

std::string nameOf(int i) {
  if (i % 30 == 0) return "合同_" + std::to_string(10000 + i).substr(1) + ".pdf";
  switch (i % 6) {
    case 0: return "IMG_" + std::to_string(20240000 + i) + ".JPG";
    case 1: return "报告 " + std::to_string(i) + "（终稿）.docx";
    case 2: return "notes-" + std::to_string(i) + ".txt";
    case 3: return "Résumé " + std::to_string(i) + ".md";
    case 4: return "=数据," + std::to_string(i) + ".csv";
    default: return "录音 " + std::to_string(i) + ".mp3";
  }
}

void makeTree(Tree& t) {
  std::random_device device;
  t.root = fs::temp_directory_path() / ("zelt-tasks-bench-" + std::to_string(device()));
  std::mt19937 random(5000);  // the same names and sizes every run
  t.workspace = t.root / "workspace";
  fs::create_directories(t.workspace);
  std::string block(8192, 'x');
  for (char& c : block) c = static_cast<char>('a' + random() % 26);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = nameOf(i);
    const std::size_t size = random() % 8193;
    std::ofstream(t.workspace / u8(name), std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
    t.bytes += size;
    if (name.find("合同") != std::string::npos) ++t.matches;
  }
  auto agent = zelt::newAgent(t.workspace);
  if (!agent) {
    std::cerr << "newAgent: " << agent.error().message() << "\n";
    std::exit(1);
  }
  t.agent = std::move(agent.value());
  zelt::registerWorkspace(*t.agent);  // the file tasks' part of the agent
}

// Plans under the agent's lock; stops the benchmark on an error.
std::shared_ptr<zelt::FileTask> plan(benchmark::State& state, std::string_view phrase) {
  auto lock = tree->agent->lock();
  auto task = zelt::planFor(*tree->agent, phrase, kOwner);
  if (!task) {
    state.SkipWithError(task.error().message().c_str());
    return nullptr;
  }
  return *task;
}

void setLimits(bool all) {
  auto lock = tree->agent->lock();
  zelt::fileTasks(*tree->agent).settings.maxFiles = all ? kFiles : zelt::FileTaskSettings{}.maxFiles;
}

// Starts the task and waits for its thread to set the final state.
bool runToEnd(benchmark::State& state, const std::shared_ptr<zelt::FileTask>& task) {
  {
    auto lock = tree->agent->lock();
    if (zelt::Error e = zelt::startFor(*tree->agent, task, kOwner)) {
      state.SkipWithError(e.message().c_str());
      return false;
    }
  }
  for (;;) {
    {
      auto lock = tree->agent->lock();
      if (task->state != zelt::TaskState::running) {
        if (task->state == zelt::TaskState::done) return true;
        state.SkipWithError(("task ended " + std::string(zelt::nameOf(task->state)) + ": " + task->message).c_str());
        return false;
      }
    }
    std::this_thread::sleep_for(250us);
  }
}

void removeOutput(const std::shared_ptr<zelt::FileTask>& task) {
  std::string dir;
  {
    auto lock = tree->agent->lock();
    dir = task->outputDir;
  }
  if (!dir.empty()) fs::remove_all(tree->workspace / u8(dir));
}

// ---- Planning ----

void plan_search(benchmark::State& state) {
  setLimits(false);
  std::size_t files = 0;
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    auto task = plan(state, "查找 合同");
    meter.stop();
    if (!task) break;
    files = task->files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void plan_kind(benchmark::State& state, std::string_view phrase) {
  setLimits(true);
  std::size_t files = 0;
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    auto task = plan(state, phrase);
    meter.stop();
    if (!task) break;
    files = task->files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void plan_list(benchmark::State& state) { plan_kind(state, "列出文件"); }
void plan_report(benchmark::State& state) { plan_kind(state, "生成报告"); }
void plan_classify(benchmark::State& state) { plan_kind(state, "分类整理"); }

// The plan with the shipped limits: refused at the 201st file.
void plan_list_refused(benchmark::State& state) {
  setLimits(false);
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    {
      auto lock = tree->agent->lock();
      benchmark::DoNotOptimize(zelt::planFor(*tree->agent, "列出文件", kOwner));
    }
    meter.stop();
  }
}

// ---- The yardstick for planning ----
//
// find is given the folder kPasses times in one run, so that its process start is spread over
// the passes; the times shown are per pass. TZ is set because glibc's localtime, with TZ
// unset, looks at /etc/localtime again for every time find prints (four more stats per file),
// which is not the cost of listing a folder.

constexpr int kPasses = 10;

void findPasses(benchmark::State& state, const std::string& expression, const fs::path& out) {
  std::string command = "TZ=:/etc/localtime find";
  for (int i = 0; i < kPasses; ++i) command += " " + quoted(tree->workspace);
  command += " -maxdepth 1 " + expression + " > " + quoted(out);
  Meter meter(state, kPasses);
  for (auto _ : state) {
    meter.start();
    const double cpu = runTool(state, tree->root, command);
    meter.stopTool(cpu);
  }
}

const std::string kColumns = " -printf '%f,%s,%TY-%Tm-%TdT%TT%Tz\\n'";

// The files named 合同 with size and time: what planning a search finds.
void find_search(benchmark::State& state) { findPasses(state, "-name '*合同*' -type f" + kColumns, "/dev/null"); }

// Every file with size and time: what planning list, report or classify finds.
void find_all(benchmark::State& state) { findPasses(state, "-type f" + kColumns, "/dev/null"); }

// The same lines written to a file, as the report writes its inventory.
void find_report(benchmark::State& state) { findPasses(state, "-type f" + kColumns, tree->root / "find.csv"); }

// ---- Running ----

void runKind(benchmark::State& state, std::string_view phrase) {
  setLimits(true);
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    auto task = plan(state, phrase);
    if (!task || !runToEnd(state, task)) break;
    meter.stop();
    removeOutput(task);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

// Plan, start and wait for the end: the whole task as the phone sees it.
void run_report(benchmark::State& state) { runKind(state, "生成报告"); }

void run_classify(benchmark::State& state) {
  runKind(state, "分类整理");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree->bytes));
}

// cp of the same files into a new folder.
void cp_tree(benchmark::State& state) {
  const fs::path target = tree->root / "cp-copy";
  const std::string command = "cp -R " + quoted(tree->workspace) + " " + quoted(target);
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    const double cpu = runTool(state, tree->root, command);
    meter.stopTool(cpu);
    fs::remove_all(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree->bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void registerAll() {
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseManualTime();
  };
  add("plan_search", plan_search);
  add("find_search", find_search);
  add("plan_list", plan_list);
  add("plan_report", plan_report);
  add("plan_classify", plan_classify);
  add("find_all", find_all);
  add("plan_list_refused", plan_list_refused);
  add("run_report", run_report);
  add("find_report", find_report);
  add("run_classify", run_classify);
  add("cp_tree", cp_tree);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Tree t;
  makeTree(t);
  tree = &t;
  std::cerr << "tree: " << kFiles << " files, " << t.bytes / 1024 << " KiB, " << t.matches << " named 合同, in "
            << t.workspace.string() << "\n";
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  t.agent->close();
  t.agent.reset();
  fs::remove_all(t.root);
  return 0;
}
