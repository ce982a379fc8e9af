// The artifact store: listArtifacts over a workspace of 5000 entries that holds 100 artifacts,
// and artifactChunk over an 8 MiB artifact, each side by side in the same run with the plain
// tools a user would reach for over the same files:
//
//   - list_artifacts: listArtifacts with no owner, every record read and checked and every file
//     looked at, sorted, beside find_cat: `find` of the records one level down and `cat` of
//     them (one `cat` for all, through -exec ... +);
//   - chunk_8mib: artifactChunk from offset 0 to the end (22 chunks of 384 KiB, each Base64),
//     beside base64_8mib: coreutils `base64` of the same file.
//
// The tools are handed their work ten times in one run, so that their process starts are
// spread over ten passes; their rows are per pass. Each row shows wall time ("Time") and
// "cpu_ms": our whole process for our rows, the child processes (bash's `times`) for the tools.
//
//   artifacts_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "tool_meter.h"

#include "core/token.h"
#include "workspace/artifacts.h"

namespace {

namespace fs = std::filesystem;
using zelt::bench::Meter;
using zelt::bench::quoted;
using zelt::bench::runTool;

constexpr int kEntries = 5000;
constexpr int kArtifacts = 100;
constexpr int kPasses = 10;
constexpr std::size_t kLarge = 8388608;

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

struct Tree {
  fs::path root;
  fs::path workspace;
  std::string largeID;
  fs::path largeFile;
  zelt::WorkspaceRoot handle;       // the 5000 entries
  zelt::WorkspaceRoot largeHandle;  // a workspace of its own with the 8 MiB artifact
};

Tree* tree = nullptr;

std::string idOf(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

void writeArtifact(const fs::path& workspace, const std::string& id, const std::string& name, const std::string& kind,
                   const std::string& bytes, std::int64_t created) {
  const fs::path folder = workspace / u8("AI-作品-" + id);
  fs::create_directories(folder);
  std::ofstream(folder / u8(name), std::ios::binary) << bytes;
  zelt::ArtifactRecord record{id, name, kind, zelt::artifactRecordPath(id, name), static_cast<std::int64_t>(bytes.size()),
                              created, "cloud:bench", zelt::sha256Hex(bytes), std::string(64, '0')};
  std::ofstream(folder / u8("作品信息.json"), std::ios::binary) << zelt::encodeArtifactRecord(record);
}

void makeTree() {
  std::random_device device;
  tree->root = fs::temp_directory_path() / ("zelt-artifacts-bench-" + std::to_string(device()));
  tree->workspace = tree->root / "workspace";
  fs::create_directories(tree->workspace);
  std::mt19937 random(100);
  for (int i = 0; i < kArtifacts; ++i) {
    std::string bytes(1000 + random() % 20000, 'x');
    writeArtifact(tree->workspace, idOf(i), "报告 " + std::to_string(i) + ".docx", "docx", bytes, 1700000000000 + random() % 100000);
  }
  for (int i = kArtifacts; i < kEntries; ++i) {
    std::ofstream(tree->workspace / u8("文件 " + std::to_string(i) + ".txt")) << i;
  }
  std::string large(kLarge, '\0');
  for (char& c : large) c = static_cast<char>(random());
  tree->largeID = idOf(kEntries);
  const fs::path largeWorkspace = tree->root / "large";
  fs::create_directories(largeWorkspace);
  writeArtifact(largeWorkspace, tree->largeID, "large.png", "png", large, 1);
  tree->largeFile = largeWorkspace / u8("AI-作品-" + tree->largeID) / "large.png";
  auto opened = zelt::WorkspaceRoot::open(tree->workspace);
  auto openedLarge = zelt::WorkspaceRoot::open(largeWorkspace);
  if (!opened || !openedLarge) {
    std::cerr << "cannot open the workspaces\n";
    std::exit(1);
  }
  tree->handle = std::move(*opened);
  tree->largeHandle = std::move(*openedLarge);
}

void list_artifacts(benchmark::State& state) {
  std::size_t listed = 0;
  Meter meter(state);
  for (auto _ : state) {
    meter.start();
    std::vector<zelt::ArtifactRecord> records = zelt::listArtifacts(tree->handle, "");
    meter.stop();
    listed = records.size();
  }
  state.counters["listed"] = static_cast<double>(listed);
}

void find_cat(benchmark::State& state) {
  std::string command = "find";
  for (int i = 0; i < kPasses; ++i) command += " " + quoted(tree->workspace);
  command += " -mindepth 2 -maxdepth 2 -path '*/AI-作品-*/作品信息.json' -type f -exec cat {} + > /dev/null";
  Meter meter(state, kPasses);
  for (auto _ : state) {
    meter.start();
    meter.stopTool(runTool(state, tree->root, command));
  }
}

void chunk_8mib(benchmark::State& state) {
  Meter meter(state);
  std::size_t chunks = 0;
  for (auto _ : state) {
    meter.start();
    chunks = 0;
    for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(kLarge);) {
      zelt::Result<zelt::Json> chunk = zelt::artifactChunk(tree->largeHandle, tree->largeID, "", offset);
      if (!chunk) {
        state.SkipWithError(chunk.error().message().c_str());
        return;
      }
      offset = (*chunk)["next"].get<std::int64_t>();
      ++chunks;
      benchmark::DoNotOptimize(chunk);
    }
    meter.stop();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void base64_8mib(benchmark::State& state) {
  std::string command;
  for (int i = 0; i < kPasses; ++i) command += "base64 " + quoted(tree->largeFile) + " > /dev/null\n";
  Meter meter(state, kPasses);
  for (auto _ : state) {
    meter.start();
    meter.stopTool(runTool(state, tree->root, command));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

}  // namespace

int main(int argc, char** argv) {
  Tree t;
  tree = &t;
  makeTree();
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseManualTime();
  };
  add("list_artifacts", list_artifacts);
  add("find_cat", find_cat);
  add("chunk_8mib", chunk_8mib);
  add("base64_8mib", base64_8mib);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tree->handle.close();
  tree->largeHandle.close();
  fs::remove_all(t.root);
  return 0;
}
