// What a capture does after the grab: a 1280 × 720 buffer of blue-green-red-x pixels to the JPEG
// sent out (channel order, encoding, the size check and, above 512000 bytes, the second encode
// at quality 25), through encodeCapture; beside tjCompress2 of the same buffer at the same
// qualities and subsampling with one handle made once (both raw encodes where the pipeline
// falls back). Two pictures: a screen-like one that stays small, and noise that falls back.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <random>
#include <vector>

#include "desktop/visual.h"

namespace {

using namespace zelt;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::vector<std::uint8_t> screenLike() {
  std::vector<std::uint8_t> p(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p.data() + (y * kWidth + x) * 4;
      const bool title = y < 32;
      const bool text = !title && (y / 14) % 2 == 0 && (x * 7 + y * 3) % 11 < 4 && x > 80 && x < 1200;
      const std::uint8_t base = static_cast<std::uint8_t>(220 + (x / 64) % 20);
      px[0] = title ? 180 : text ? 30 : base;
      px[1] = title ? 120 : text ? 20 : base;
      px[2] = title ? 40 : text ? 20 : static_cast<std::uint8_t>(base - 5);
      px[3] = 0;
    }
  }
  return p;
}

std::vector<std::uint8_t> noise() {
  std::vector<std::uint8_t> p(kWidth * kHeight * 4);
  std::mt19937 random(11);
  for (std::uint8_t& b : p) b = static_cast<std::uint8_t>(random());
  return p;
}

const std::vector<std::uint8_t>& picture(int which) {
  static const std::vector<std::uint8_t> screen = screenLike();
  static const std::vector<std::uint8_t> busy = noise();
  return which == 0 ? screen : busy;
}

// A visual capture (quality 85): the screen-like picture is one encode, the noise two.
void BM_EncodeCapture(benchmark::State& state) {
  const std::vector<std::uint8_t>& p = picture(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string jpeg = encodeCapture(p.data(), {kWidth, kHeight}, true);
    size = jpeg.size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeCapture)->Arg(0)->Arg(1)->ArgName("noise")->Unit(benchmark::kMillisecond);

void BM_BareTjCompress2(benchmark::State& state) {
  const std::vector<std::uint8_t>& p = picture(static_cast<int>(state.range(0)));
  tjhandle tj = tjInitCompress();
  std::size_t size = 0;
  for (auto _ : state) {
    for (int quality : {85, 25}) {
      unsigned char* out = nullptr;
      unsigned long length = 0;
      tjCompress2(tj, p.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &length, TJSAMP_420, quality, 0);
      size = length;
      benchmark::DoNotOptimize(out);
      tjFree(out);
      if (length <= 512000) break;  // the second encode only where the pipeline makes one
    }
  }
  state.counters["bytes"] = static_cast<double>(size);
  tjDestroy(tj);
}
BENCHMARK(BM_BareTjCompress2)->Arg(0)->Arg(1)->ArgName("noise")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
