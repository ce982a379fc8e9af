// One capture of the whole virtual screen through the Windows backend (`Capture`: desktop
// check, halftone grab, JPEG, foreground checks) beside a bare grab of the same screen to the
// same picture size (GetDC, a DIB section, StretchBlt, GdiFlush) in the same run, interleaved
// round by round so that both see the same machine. Run by hand (bench/README.md):
//
//   capture_bench [rounds]        default 30 rounds; prints the median and the fastest of each
#include "system/wide_windows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "desktop/backend.h"
#include "desktop/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The bare grab: the same calls as a capture's picture, nothing before or after it.
bool bareGrab(const zelt::ScreenArea& area, zelt::PictureSize size) {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return false;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(size.width);
  info.bmiHeader.biHeight = -static_cast<LONG>(size.height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = memory != nullptr && bitmap != nullptr && bits != nullptr;
  if (ok) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    SetStretchBltMode(memory, HALFTONE);
    SetBrushOrgEx(memory, 0, 0, nullptr);
    ok = StretchBlt(memory, 0, 0, static_cast<int>(size.width), static_cast<int>(size.height), screen,
                    static_cast<int>(area.x), static_cast<int>(area.y), static_cast<int>(area.width),
                    static_cast<int>(area.height), SRCCOPY | CAPTUREBLT) != FALSE;
    GdiFlush();
    SelectObject(memory, old);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

struct Series {
  const char* name;
  std::vector<double> ms;

  void print() {
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %8.2f ms   fastest %8.2f ms   (%zu rounds)\n", name, ms[ms.size() / 2], ms.front(),
                ms.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::unique_ptr<zelt::DesktopBackend> backend = zelt::newDesktopBackend();
  const zelt::ScreenArea screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  const zelt::PictureSize size = zelt::pictureSizeFor(screen);
  std::printf("virtual screen %lldx%lld at %lld,%lld; picture %lldx%lld\n", static_cast<long long>(screen.width),
              static_cast<long long>(screen.height), static_cast<long long>(screen.x),
              static_cast<long long>(screen.y), static_cast<long long>(size.width),
              static_cast<long long>(size.height));

  Series capture{"Capture (backend)", {}};
  Series bare{"GetDC + StretchBlt (bare)", {}};
  std::size_t jpegBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point t = Clock::now();
    zelt::Result<zelt::ScreenCapture> c = backend->capture();
    capture.ms.push_back(milliseconds(Clock::now() - t));
    if (!c) {
      std::fprintf(stderr, "capture failed: %s\n", c.error().message().c_str());
      return 1;
    }
    jpegBytes = c->jpeg.size();
    t = Clock::now();
    if (!bareGrab(screen, size)) {
      std::fprintf(stderr, "the bare grab failed\n");
      return 1;
    }
    bare.ms.push_back(milliseconds(Clock::now() - t));
  }
  capture.print();
  bare.print();
  std::printf("last JPEG: %zu bytes\n", jpegBytes);
  return 0;
}
