// A desktop that exists only in memory, for tests of everything that drives desktop control:
// monitors (at negative origins, with their scale noted), top-level windows as coloured
// rectangles in z-order, real JPEG pictures of them, and a record of every input, launch and
// install with what came with it. Applications, launches and installs do what the test scripts:
// succeed, fail, or (installs) block until their context ends or the test releases them.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend.h"

namespace zelt::test {

class SimulatedDesktop final : public DesktopBackend {
public:
  struct Monitor {
    ScreenArea area;        // physical pixels
    int scalePercent = 100;  // what the user set; the pixels above are already physical
  };
  struct Window {
    std::string title;
    std::string process;  // executable path
    ScreenArea rect;
    std::array<std::uint8_t, 3> colour{200, 200, 200};
    std::uint64_t handle = 0;
    std::uint32_t pid = 0;
  };
  struct InputRecord {
    ControlInput input;
    ScreenArea area;
    bool contextDone = false;
    SendPermit permit;
  };
  struct InstallRecord {
    std::string package;
    std::string mirrorBase;
  };
  // block: runs until released or its context ends; stubborn: until released, whatever the
  // context says (an installer that does not listen to a stop).
  enum class InstallMode { succeed, fail, block, stubborn };

  SimulatedDesktop();

  // ---- the scene ----
  void setMonitors(std::vector<Monitor> monitors);
  // Windows front to back: the first is the foreground window.
  void setWindows(std::vector<Window> windows);
  // The bounding rectangle of all monitors.
  ScreenArea virtualScreen() const;

  // ---- scripting ----
  void setAvailable(bool available, bool installerAvailable);
  void setApplications(Result<std::vector<DesktopApplication>> applications);
  void setCaptureError(Error error);
  // Replaces the picture of every capture (a picture too large, or one that does not decode).
  void setPictureOverride(std::optional<std::string> jpeg);
  void setInputError(Error error);
  void setLaunchError(Error error);
  void setCaptureVisual(bool offered);
  void setLaunchContext(bool offered);
  void setInstall(InstallMode mode, Error failure = Error());
  // The labelled buttons of the foreground window that visual captures report.
  void setControls(std::vector<ScreenControl> controls);
  // The next `count` captures each first repaint the foreground window in the opposite colour: a
  // screen that keeps changing between a look and the check before an input.
  void changeSceneOnCaptures(int count);
  // Ends installs that block (with success, or with the given error).
  void releaseInstalls(Error result = Error());

  // ---- what happened ----
  std::vector<InputRecord> inputs() const;
  std::vector<DesktopApplication> launches() const;
  std::vector<InstallRecord> installs() const;
  std::size_t captures() const;
  // The native window's moves, in order: "yield", "yield minimised" and "restore".
  std::vector<std::string> windowMoves() const;
  // Reports a progress text from inside the running install (the installer's own words).
  void reportProgress(const std::string& text);
  // Waits until an install is running (blocked in the simulated installer).
  void waitForInstallRunning();

  // ---- DesktopBackend ----
  Result<std::vector<DesktopApplication>> applications() override;
  bool available() override;
  Result<ScreenCapture> capture() override;
  Error input(const Context& context, const ControlInput& input, const ScreenArea& area, SendPermit permit) override;
  Error install(const Context& context, const std::string& package, const InstallEnvironment& environment) override;
  bool installerAvailable() override;
  Error launch(const DesktopApplication& application) override;
  bool offersCaptureVisual() const override;
  Result<ScreenCapture> captureVisual() override;
  bool offersLaunchContext() const override;
  Error launchContext(const Context& context, const DesktopApplication& application) override;
  std::function<void()> yieldNativeWindow(bool minimise) override;

private:
  Result<ScreenCapture> render(const ScreenArea& area, bool visual);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Monitor> monitors_;
  std::vector<Window> windows_;
  bool available_ = true;
  bool installerAvailable_ = true;
  Result<std::vector<DesktopApplication>> applications_ = std::vector<DesktopApplication>{};
  Error captureError_;
  std::optional<std::string> pictureOverride_;
  Error inputError_;
  Error launchError_;
  bool captureVisual_ = true;
  bool launchContext_ = true;
  InstallMode installMode_ = InstallMode::succeed;
  Error installFailure_;
  std::optional<Error> released_;
  bool installRunning_ = false;
  std::function<void(const std::string&)> progress_;

  std::vector<InputRecord> inputs_;
  std::vector<DesktopApplication> launches_;
  std::vector<InstallRecord> installs_;
  std::size_t captures_ = 0;
  std::vector<std::string> windowMoves_;
  std::vector<ScreenControl> controls_;
  int sceneChanges_ = 0;
};

}  // namespace zelt::test
