// The platform side of desktop control: one small interface that the control object drives, with
// the Windows implementation (windowsDesktop) and, elsewhere, a stand-in that says desktop control
// is not possible here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/records.h"
#include "front/subsystems.h"

namespace zelt {

// An application of the Start menu as the assistant may open it.
struct DesktopApplication {
  std::string id;    // a fresh token per listing, set by the control
  std::string name;  // display name
  std::string path;  // "builtin:" + a name, "exe:" + an absolute path, or a shortcut file's path
  std::int64_t size = 0;    // shortcut file size (0 for the other kinds)
  SystemTime modified{};    // shortcut file modification time (zero for the other kinds)

  static constexpr auto jsonFields =
      std::make_tuple(jsonField("id", &DesktopApplication::id), jsonField("name", &DesktopApplication::name));
};

// What an install job hands the backend besides the package: where WinGet's components may also
// come from, and where progress texts go (each replaces the job's message while it runs).
struct InstallEnvironment {
  std::string mirrorBase;
  std::function<void(const std::string&)> progress;
};

class DesktopBackend {
public:
  virtual ~DesktopBackend() = default;

  // The Start menu's applications, built-in entries first.
  virtual Result<std::vector<DesktopApplication>> applications() = 0;
  // Desktop control is possible on this system.
  virtual bool available() = 0;
  // A picture of the whole virtual screen.
  virtual Result<ScreenCapture> capture() = 0;
  // One validated input inside the frame's area. The context and the permit are the command's;
  // neither comes from the command's bytes.
  virtual Error input(const Context& context, const ControlInput& input, const ScreenArea& area, SendPermit permit) = 0;
  // Installs one application; returns when done, failed or the context has ended.
  virtual Error install(const Context& context, const std::string& package, const InstallEnvironment& environment) = 0;
  // Installing applications is possible on this system.
  virtual bool installerAvailable() = 0;
  virtual Error launch(const DesktopApplication& application) = 0;

  // Optional: a picture of the foreground window for the vision loop. A backend that offers it
  // answers true from offersCaptureVisual.
  virtual bool offersCaptureVisual() const { return false; }
  virtual Result<ScreenCapture> captureVisual() { return capture(); }
  // Optional: moves the client's own main window out of the foreground before automation (see
  // yieldNativeWindowForAutomation); the returned action puts it back. A backend without a
  // native window does nothing.
  virtual std::function<void()> yieldNativeWindow(bool minimise) {
    (void)minimise;
    return [] {};
  }
  // Optional: a launch that the context can end while it waits.
  virtual bool offersLaunchContext() const { return false; }
  virtual Error launchContext(const Context&, const DesktopApplication& application) { return launch(application); }
};

// The backend of this system (Windows: windowsDesktop; elsewhere the stand-in). The first call in
// the process makes it per-monitor DPI aware, so that every rectangle is in physical pixels.
std::unique_ptr<DesktopBackend> newDesktopBackend();

// The stand-in for systems without desktop control: not available, no installer, and every
// operation refused with the fixed message of an unsupported system.
std::unique_ptr<DesktopBackend> unsupportedDesktopBackend();

}  // namespace zelt
