// The application list over Start-menu and desktop folders of 5000 entries, the most one listing
// visits, beside `find` printing path, size and time of the same entries (so it stats each one).
//
// The tree: the four roots (the user's and the common Start menu, both desktops), each with 24
// folders of 51 files, 120 of each root's files shortcuts (".lnk") and the rest other files, so
// that the listing visits all 4996 entries and the four roots and keeps 480 shortcuts (below the
// list's limit of 500, which would end the walk early). The well-known programs are looked for
// at their usual Windows paths, which do not exist here.
//
// Each row shows wall time ("Time") and CPU time ("cpu_ms": this process for our row, the child
// processes for find, per pass). find is handed the four roots ten times in one run, so its
// process start is spread over ten passes.
//
//   applications_bench [--benchmark_repetitions=5]
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/times.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/text.h"
#include "desktop/applications.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFoldersPerRoot = 24;
constexpr int kFilesPerFolder = 51;
constexpr int kShortcutsPerRoot = 120;
constexpr const char* kRoots[] = {"roaming/Microsoft/Windows/Start Menu/Programs",
                                  "programdata/Microsoft/Windows/Start Menu/Programs", "user/Desktop", "public/Desktop"};

fs::path base;

// This system's files with the four variables pointing into the tree.
class TreeFiles final : public zelt::ApplicationFiles {
public:
  std::string environment(std::string_view name) override {
    const std::string root = zelt::pathToUtf8(base);
    if (name == "APPDATA") return root + "/roaming";
    if (name == "ProgramData") return root + "/programdata";
    if (name == "USERPROFILE") return root + "/user";
    if (name == "PUBLIC") return root + "/public";
    return "";
  }
  std::optional<std::vector<zelt::FolderEntry>> entries(const std::string& folder) override {
    return system_->entries(folder);
  }
  bool regularFile(const std::string& path) override { return system_->regularFile(path); }
  std::map<std::string, std::string> localizedNames(const std::string& folder) override {
    return system_->localizedNames(folder);
  }
  char separator() const override { return system_->separator(); }

private:
  std::unique_ptr<zelt::ApplicationFiles> system_ = zelt::systemApplicationFiles();
};

void makeTree() {
  base = fs::temp_directory_path() / ("applications-bench-" + std::to_string(::getpid()));
  for (const char* root : kRoots) {
    int shortcuts = 0;
    for (int f = 0; f < kFoldersPerRoot; ++f) {
      const fs::path folder = base / root / ("程序组 " + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const bool shortcut = shortcuts < kShortcutsPerRoot && i % 10 == 0;
        shortcuts += shortcut ? 1 : 0;
        const std::string name = "应用 " + std::to_string(f) + "-" + std::to_string(i) + (shortcut ? ".lnk" : ".url");
        std::ofstream(folder / name) << std::string(static_cast<std::size_t>(600 + i * 13), 'x');
      }
    }
  }
}

void removeTree() { fs::remove_all(base); }

double childSeconds() {
  tms t{};
  ::times(&t);
  return static_cast<double>(t.tms_cutime + t.tms_cstime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void list_applications(benchmark::State& state) {
  TreeFiles files;
  std::size_t count = 0;
  double cpu = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    count = zelt::listApplications(files).size();
    cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  if (count != 8 + 4 * kShortcutsPerRoot) state.SkipWithError("unexpected number of entries");
}

void find_size_and_time(benchmark::State& state) {
  std::string roots;
  for (const char* root : kRoots) roots += " '" + (base / root).string() + "'";
  const std::string command = "for i in 1 2 3 4 5 6 7 8 9 10; do find" + roots +
                              " -printf '%p %s %T@\\n' > /dev/null; done";
  double cpu = 0;
  for (auto _ : state) {
    const double before = childSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / 10);
    cpu += (childSeconds() - before) / 10;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(list_applications)->Unit(benchmark::kMillisecond);
BENCHMARK(find_size_and_time)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeTree();
  benchmark::RunSpecifiedBenchmarks();
  removeTree();
  benchmark::Shutdown();
  return 0;
}
