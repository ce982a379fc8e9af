#include "desktop/window_checks.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "desktop/jpeg.h"
#include "system/paths.h"

namespace zelt {

std::string_view windowsFileName(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool sameWindowsName(std::string_view a, std::string_view b) {
  return foldedCase(a) == foldedCase(b);
}

bool visualWindowAllowed(std::string_view processPath) {
  if (processPath.empty()) return false;
  // Terminals, command interpreters and consoles run what is typed into them: no automatic input,
  // launch or focus change ever lands there.
  static constexpr std::array<std::string_view, 8> kRefused = {
      "wt.exe",      "cmd.exe",     "mmc.exe",        "pwsh.exe",
      "conhost.exe", "regedit.exe", "powershell.exe", "windowsterminal.exe"};
  const std::string name = foldedCase(windowsFileName(processPath));
  return std::find(kRefused.begin(), kRefused.end(), name) == kRefused.end();
}

bool wechatProcess(std::string_view processPath) {
  const std::string name = foldedCase(windowsFileName(processPath));
  return name == "weixin.exe" || name == "wechat.exe";
}

std::string systemExecutableIn(std::string_view windowsFolder, std::string_view fileName) {
  std::string path(windowsFolder);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  path += "\\System32\\";
  path += fileName;
  return path;
}

std::string systemExecutable(std::string_view fileName) {
  std::optional<std::string> root = getEnv("SystemRoot");
  if (!root || root->empty()) root = "C:\\Windows";
  return systemExecutableIn(*root, fileName);
}

namespace {

// Share of changed samples in a rectangle of two pictures of equal size, sampling every second
// pixel both ways from the rectangle's top-left corner: passes when changed × 1000 ≤ perMille ×
// samples. A rectangle without samples fails.
bool changeWithin(const RgbPicture& a, const RgbPicture& b, std::int64_t left, std::int64_t top, std::int64_t right,
                  std::int64_t bottom, std::int64_t perMille) {
  std::int64_t samples = 0;
  std::int64_t changed = 0;
  for (std::int64_t y = top; y < bottom; y += 2) {
    const std::uint8_t* pa = a.pixel(left, y);
    const std::uint8_t* pb = b.pixel(left, y);
    for (std::int64_t x = left; x < right; x += 2, pa += 6, pb += 6) {
      const int d = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
      changed += d > 100 ? 1 : 0;
      ++samples;
    }
  }
  return samples > 0 && changed * 1000 <= perMille * samples;
}

// The 71 × 51 pixels around a point (35 left, 25 above, 36 right, 26 below, right and bottom
// edges excluded), clipped to the picture.
bool pointUnchanged(const RgbPicture& a, const RgbPicture& b, FrameUnits point) {
  const PicturePixel p = toPicturePixel(point, a.size);
  const std::int64_t left = std::max<std::int64_t>(p.x - 35, 0);
  const std::int64_t top = std::max<std::int64_t>(p.y - 25, 0);
  const std::int64_t right = std::min<std::int64_t>(p.x + 36, a.size.width);
  const std::int64_t bottom = std::min<std::int64_t>(p.y + 26, a.size.height);
  return changeWithin(a, b, left, top, right, bottom, 150);
}

// The two pictures of a frame check, decoded into buffers kept from one check to the next: every
// visual input decodes two pictures of up to 2.7 MB, and memory of that size, freshly taken from
// the system and given back each time, costs more in page faults than the decoding itself. One
// pair is kept for the whole process (a check that finds it lent out decodes into a pair of its
// own), and only at most the size of two of the largest visual frames.
struct PicturePair {
  RgbPicture stored;
  RgbPicture current;
};

class KeptPair {
public:
  // Returns the pair to the keeper when the lease ends.
  class Lease {
  public:
    Lease(KeptPair& keeper, std::unique_ptr<PicturePair> pair) : keeper_(keeper), pair_(std::move(pair)) {}
    ~Lease() { keeper_.give(std::move(pair_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PicturePair& operator*() const noexcept { return *pair_; }

  private:
    KeptPair& keeper_;
    std::unique_ptr<PicturePair> pair_;
  };

  Lease take() {
    std::unique_ptr<PicturePair> pair;
    {
      std::lock_guard lock(mu_);
      pair = std::move(kept_);
    }
    if (!pair) pair = std::make_unique<PicturePair>();
    return Lease(*this, std::move(pair));
  }

private:
  static constexpr std::size_t kMostKept = 2 * std::size_t{1280} * 720 * 3;

  void give(std::unique_ptr<PicturePair> pair) {
    if (pair->stored.rgb.capacity() + pair->current.rgb.capacity() > kMostKept) return;
    std::lock_guard lock(mu_);
    if (!kept_) kept_ = std::move(pair);
  }

  std::mutex mu_;
  std::unique_ptr<PicturePair> kept_;
};

// Made once and never destroyed: a check may still run on another thread while the process ends.
KeptPair& keptPair() {
  static KeptPair* keeper = new KeptPair;
  return *keeper;
}

}  // namespace

bool visualFrameCurrent(const ScreenCapture& stored, const ScreenCapture& current, const ControlInput& input) {
  if (stored.area != current.area || stored.desktop != current.desktop) return false;
  // The same picture in front of another window (or of an unknown one) is not the same screen.
  if (stored.focus.empty() || stored.focus != current.focus) return false;
  const KeptPair::Lease lease = keptPair().take();
  const RgbPicture& a = (*lease).stored;
  const RgbPicture& b = (*lease).current;
  if (!decodeJpegInto(stored.jpeg, (*lease).stored) || !decodeJpegInto(current.jpeg, (*lease).current)) return false;
  if (a.size != b.size) return false;
  if (!changeWithin(a, b, 0, 0, a.size.width, a.size.height, 250)) return false;
  if (input.type == "click" || input.type == "double_click" || input.type == "drag") {
    if (!pointUnchanged(a, b, input.point())) return false;
    if (input.type == "drag" && !pointUnchanged(a, b, input.endPoint())) return false;
  }
  return true;
}

}  // namespace zelt
