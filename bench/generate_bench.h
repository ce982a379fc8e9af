// The benchmark of Generate shared by the document benchmarks: validation, the writer and the
// output limit, with the spec's canonical size and the output size as counters.
#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "generate.h"
#include "spec.h"

inline void BM_Generate(benchmark::State& state, const office::Spec& s) {
  if (office::Error e = s.Validate()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    const zelt::Result<std::string> out = office::Generate(s);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["spec_KiB"] = static_cast<double>(office::canonicalJSON(s).size()) / 1024.0;
  state.counters["out_KiB"] = static_cast<double>(size) / 1024.0;
}
