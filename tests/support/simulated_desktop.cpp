#include "support/simulated_desktop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "desktop/jpeg.h"

namespace zelt::test {

namespace {

std::string focusOf(const SimulatedDesktop::Window& w) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llx:%u", static_cast<unsigned long long>(w.handle), w.pid);
  return buffer;
}

}  // namespace

SimulatedDesktop::SimulatedDesktop() {
  // One 1920 × 1080 monitor; tests that need more set their own.
  monitors_ = {Monitor{{0, 0, 1920, 1080}, 100}};
}

void SimulatedDesktop::setMonitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void SimulatedDesktop::setWindows(std::vector<Window> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

ScreenArea SimulatedDesktop::virtualScreen() const {
  std::lock_guard lock(mu_);
  if (monitors_.empty()) return {};
  std::int64_t left = monitors_[0].area.x, top = monitors_[0].area.y;
  std::int64_t right = left + monitors_[0].area.width, bottom = top + monitors_[0].area.height;
  for (const Monitor& m : monitors_) {
    left = std::min(left, m.area.x);
    top = std::min(top, m.area.y);
    right = std::max(right, m.area.x + m.area.width);
    bottom = std::max(bottom, m.area.y + m.area.height);
  }
  return {left, top, right - left, bottom - top};
}

void SimulatedDesktop::setAvailable(bool available, bool installerAvailable) {
  std::lock_guard lock(mu_);
  available_ = available;
  installerAvailable_ = installerAvailable;
}

void SimulatedDesktop::setApplications(Result<std::vector<DesktopApplication>> applications) {
  std::lock_guard lock(mu_);
  applications_ = std::move(applications);
}

void SimulatedDesktop::setCaptureError(Error error) {
  std::lock_guard lock(mu_);
  captureError_ = std::move(error);
}

void SimulatedDesktop::setPictureOverride(std::optional<std::string> jpeg) {
  std::lock_guard lock(mu_);
  pictureOverride_ = std::move(jpeg);
}

void SimulatedDesktop::setInputError(Error error) {
  std::lock_guard lock(mu_);
  inputError_ = std::move(error);
}

void SimulatedDesktop::setLaunchError(Error error) {
  std::lock_guard lock(mu_);
  launchError_ = std::move(error);
}

void SimulatedDesktop::setCaptureVisual(bool offered) {
  std::lock_guard lock(mu_);
  captureVisual_ = offered;
}

void SimulatedDesktop::setLaunchContext(bool offered) {
  std::lock_guard lock(mu_);
  launchContext_ = offered;
}

void SimulatedDesktop::setInstall(InstallMode mode, Error failure) {
  std::lock_guard lock(mu_);
  installMode_ = mode;
  installFailure_ = std::move(failure);
  released_.reset();
}

void SimulatedDesktop::releaseInstalls(Error result) {
  std::lock_guard lock(mu_);
  released_ = std::move(result);
  changed_.notify_all();
}

std::vector<SimulatedDesktop::InputRecord> SimulatedDesktop::inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::vector<DesktopApplication> SimulatedDesktop::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

std::vector<SimulatedDesktop::InstallRecord> SimulatedDesktop::installs() const {
  std::lock_guard lock(mu_);
  return installs_;
}

std::size_t SimulatedDesktop::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

void SimulatedDesktop::setControls(std::vector<ScreenControl> controls) {
  std::lock_guard lock(mu_);
  controls_ = std::move(controls);
}

void SimulatedDesktop::changeSceneOnCaptures(int count) {
  std::lock_guard lock(mu_);
  sceneChanges_ = count;
}

std::vector<std::string> SimulatedDesktop::windowMoves() const {
  std::lock_guard lock(mu_);
  return windowMoves_;
}

std::function<void()> SimulatedDesktop::yieldNativeWindow(bool minimise) {
  std::lock_guard lock(mu_);
  windowMoves_.push_back(minimise ? "yield minimised" : "yield");
  return [this] {
    std::lock_guard restoreLock(mu_);
    windowMoves_.push_back("restore");
  };
}

void SimulatedDesktop::reportProgress(const std::string& text) {
  std::function<void(const std::string&)> progress;
  {
    std::lock_guard lock(mu_);
    progress = progress_;
  }
  if (progress) progress(text);
}

void SimulatedDesktop::waitForInstallRunning() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return installRunning_; });
}

Result<std::vector<DesktopApplication>> SimulatedDesktop::applications() {
  std::lock_guard lock(mu_);
  return applications_;
}

bool SimulatedDesktop::available() {
  std::lock_guard lock(mu_);
  return available_;
}

bool SimulatedDesktop::installerAvailable() {
  std::lock_guard lock(mu_);
  return installerAvailable_;
}

Result<ScreenCapture> SimulatedDesktop::capture() { return render({}, false); }

Result<ScreenCapture> SimulatedDesktop::captureVisual() { return render({}, true); }

bool SimulatedDesktop::offersCaptureVisual() const {
  std::lock_guard lock(mu_);
  return captureVisual_;
}

bool SimulatedDesktop::offersLaunchContext() const {
  std::lock_guard lock(mu_);
  return launchContext_;
}

Result<ScreenCapture> SimulatedDesktop::render(const ScreenArea&, bool visual) {
  const ScreenArea desktop = virtualScreen();
  std::lock_guard lock(mu_);
  ++captures_;
  if (captureError_) return captureError_;
  if (sceneChanges_ > 0 && !windows_.empty()) {
    --sceneChanges_;
    for (std::uint8_t& channel : windows_.front().colour) channel = static_cast<std::uint8_t>(255 - channel);
  }
  ScreenCapture c;
  c.desktop = desktop;
  c.visual = visual;
  c.area = desktop;
  if (!windows_.empty()) {
    const Window& front = windows_.front();
    c.focus = focusOf(front);
    c.window = front.title;
    c.process = front.process;
    if (visual) {
      c.area = front.rect;
      c.controls = controls_;
    }
  } else {
    c.focus = "desktop";
  }
  const PictureSize size = pictureSizeFor(c.area);
  c.width = size.width;
  c.height = size.height;
  if (pictureOverride_) {
    c.jpeg = *pictureOverride_;
    return c;
  }
  // The screen pixel behind each column and row of the picture (increasing), so that each
  // rectangle is painted as a block: the wallpaper of every monitor, then the windows from the
  // back to the front.
  std::vector<std::int64_t> columns(static_cast<std::size_t>(size.width));
  std::vector<std::int64_t> rows(static_cast<std::size_t>(size.height));
  for (std::int64_t px = 0; px < size.width; ++px) columns[px] = c.area.x + px * c.area.width / size.width;
  for (std::int64_t py = 0; py < size.height; ++py) rows[py] = c.area.y + py * c.area.height / size.height;
  RgbPicture picture;
  picture.size = size;
  picture.rgb.assign(static_cast<std::size_t>(size.width * size.height * 3), 0);  // outside every monitor
  const auto paint = [&](const ScreenArea& r, std::array<std::uint8_t, 3> colour) {
    const auto c0 = std::lower_bound(columns.begin(), columns.end(), r.x) - columns.begin();
    const auto c1 = std::lower_bound(columns.begin(), columns.end(), r.x + r.width) - columns.begin();
    const auto r0 = std::lower_bound(rows.begin(), rows.end(), r.y) - rows.begin();
    const auto r1 = std::lower_bound(rows.begin(), rows.end(), r.y + r.height) - rows.begin();
    for (auto y = r0; y < r1; ++y) {
      std::uint8_t* out = picture.rgb.data() + (y * size.width + c0) * 3;
      for (auto x = c0; x < c1; ++x, out += 3) std::copy(colour.begin(), colour.end(), out);
    }
  };
  for (const Monitor& m : monitors_) paint(m.area, {40, 60, 90});
  for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) paint(w->rect, w->colour);
  c.jpeg = encodeJpeg(picture, 80);
  return c;
}

Error SimulatedDesktop::input(const Context& context, const ControlInput& input, const ScreenArea& area,
                              SendPermit permit) {
  std::lock_guard lock(mu_);
  inputs_.push_back(InputRecord{input, area, context.done(), permit});
  return inputError_;
}

Error SimulatedDesktop::launch(const DesktopApplication& application) {
  std::lock_guard lock(mu_);
  launches_.push_back(application);
  return launchError_;
}

Error SimulatedDesktop::launchContext(const Context& context, const DesktopApplication& application) {
  if (context.done()) return Error("启动已取消");
  return launch(application);
}

Error SimulatedDesktop::install(const Context& context, const std::string& package,
                                const InstallEnvironment& environment) {
  std::unique_lock lock(mu_);
  installs_.push_back(InstallRecord{package, environment.mirrorBase});
  if (installMode_ == InstallMode::succeed) return Error();
  if (installMode_ == InstallMode::fail) return installFailure_;
  progress_ = environment.progress;
  installRunning_ = true;
  changed_.notify_all();
  // The installer runs until it is released or its context ends (a stop, or the time limit on
  // the control's clock, which the test moves): looked at every millisecond.
  const bool listens = installMode_ == InstallMode::block;
  while (!released_ && !(listens && context.done())) changed_.wait_for(lock, std::chrono::milliseconds(1));
  installRunning_ = false;
  progress_ = nullptr;
  if (released_) return *released_;
  return Error("安装已取消");
}

}  // namespace zelt::test
