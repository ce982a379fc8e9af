// The frame check before a visual input: visualFrameCurrent on two 1280 × 720 captures, beside
// the two bare TurboJPEG decodes that it cannot avoid (one handle, buffers made once). What the
// check adds is its sampling and comparison.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/jpeg.h"
#include "desktop/window_checks.h"

namespace {

using namespace zelt;

// A screen-like picture: a window frame, bands of "text" and a gradient, with a few pixels moved
// by `shift` so the two captures differ a little, as two looks at a live screen do.
std::string screenPicture(int shift) {
  RgbPicture p;
  p.size = {1280, 720};
  p.rgb.resize(1280 * 720 * 3);
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      std::uint8_t* px = p.rgb.data() + (y * 1280 + x) * 3;
      const bool text = (y / 14) % 2 == 0 && ((x + shift) * 7 + y * 3) % 11 < 4 && x > 80 && x < 1200;
      const std::uint8_t base = static_cast<std::uint8_t>(200 + (x + y) % 40);
      px[0] = text ? 20 : base;
      px[1] = text ? 20 : static_cast<std::uint8_t>(base - 10);
      px[2] = text ? 30 : static_cast<std::uint8_t>(base - 30 + y % 20);
    }
  }
  return encodeJpeg(p, 80);
}

ScreenCapture captureOf(std::string jpeg) {
  ScreenCapture c;
  c.jpeg = std::move(jpeg);
  c.area = {0, 0, 1920, 1080};
  c.desktop = c.area;
  c.focus = "30042:77";
  c.width = 1280;
  c.height = 720;
  c.visual = true;
  return c;
}

void BM_VisualFrameCurrent(benchmark::State& state) {
  const ScreenCapture a = captureOf(screenPicture(0));
  const ScreenCapture b = captureOf(screenPicture(1));
  ControlInput click;
  click.type = "click";
  click.x = 5000;
  click.y = 5000;
  for (auto _ : state) benchmark::DoNotOptimize(visualFrameCurrent(a, b, click));
}
BENCHMARK(BM_VisualFrameCurrent)->Unit(benchmark::kMillisecond);

void BM_TwoBareDecodes(benchmark::State& state) {
  const std::string a = screenPicture(0);
  const std::string b = screenPicture(1);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> out(1280 * 720 * 3);
  for (auto _ : state) {
    for (const std::string* jpeg : {&a, &b}) {
      const int failed = tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg->data()),
                                       static_cast<unsigned long>(jpeg->size()), out.data(), 1280, 1280 * 3, 720,
                                       TJPF_RGB, 0);
      benchmark::DoNotOptimize(failed);
      benchmark::DoNotOptimize(out.data());
    }
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TwoBareDecodes)->Unit(benchmark::kMillisecond);

}  // namespace
