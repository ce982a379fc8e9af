// Launching an application. A launch never runs in the client process: the client starts its own
// executable again with the single argument "--desktop-launch-helper", writes the entry as one
// JSON object to its standard input and reads one JSON object back. The helper checks the entry
// again, refuses terminals and administration tools, brings an open window of the program to the
// front instead of starting a second copy, starts the program through the shell otherwise, and
// reports success only once a window of that program is confirmed in front.
//
// The helper's decisions (resolution of the entry, program identity, the default browser,
// confirmation) are portable and run over LaunchSystem, the few platform calls they make; the
// Win32 system is in launch_windows.cpp, and tests give a scripted one with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/backend.h"

namespace zelt {

inline constexpr std::string_view kLaunchHelperSwitch = "--desktop-launch-helper";

// What the client asks the helper.
struct LaunchRequest {
  std::string path;      // the entry's path, 1..4096 bytes
  std::int64_t size = 0;
  std::string modified;  // RFC 3339, nanoseconds with trailing zeros dropped; the zero time for non-shortcuts

  static constexpr auto jsonFields = std::make_tuple(jsonField("path", &LaunchRequest::path),
                                                     jsonField("size", &LaunchRequest::size),
                                                     jsonField("modified", &LaunchRequest::modified));
};

// What the helper answers.
struct LaunchReply {
  bool ok = false;      // the program's window was confirmed in front
  std::string message;  // the failure text; omitted when empty

  static constexpr auto jsonFields = std::make_tuple(jsonField("ok", &LaunchReply::ok),
                                                     jsonField("message", &LaunchReply::message, omitEmpty));
};

// The request for an entry.
LaunchRequest launchRequestFor(const DesktopApplication& application);

// The caller side: runs the helper (the client's own executable for launchIsolated) under a time
// limit of 20 seconds derived from the context. Only the helper is ended by the limit or the
// context: the program it started keeps running.
Error launchIsolated(const Context& context, const DesktopApplication& application);
Error launchThrough(const std::filesystem::path& helper, const Context& context,
                    const DesktopApplication& application);

// What the helper's standard output says: success for exactly one reply (unknown keys refused)
// with "ok" true; its message when that is 1..600 bytes long; "Windows 无法打开该软件" for
// another message; "无法确认软件启动结果，请检查电脑；不会自动重试" for anything else.
Error launchReplyOutcome(std::string_view output);

// What the helper side calls to launch the entry (launchWindowsApp in the client).
using Launcher = std::function<Error(const std::string& path, std::int64_t size, SystemTime modified)>;

// The helper side on the given streams: reads at most 16384 bytes, decodes exactly one request
// (unknown keys refused, "path" 1..4096 bytes, "modified" a valid time), calls the launcher and
// writes one reply and a line feed. An invalid request is answered {"ok": false}; a launcher that
// throws, {"ok": false, "message": "启动软件失败，请检查电脑后重试"}. Always returns 0.
int serveLaunchHelper(std::istream& in, std::ostream& out, const Launcher& launcher);
// The same on the process's standard input and output with launchWindowsApp.
int serveLaunchHelper();

// The launch inside the helper (Windows; elsewhere "桌面控制仅支持 Windows 10/11").
Error launchWindowsApp(const std::string& path, std::int64_t size, SystemTime modified);

// Lets the helper process take the foreground (Windows: AllowSetForegroundWindow); nothing
// elsewhere.
void allowForegroundFor(long processId);

// A file as the launch checks it, read without following links.
struct LaunchFileFacts {
  bool regular = false;  // a regular file (not a directory, link or device)
  std::int64_t size = 0;
  SystemTime modified{};
};

// The platform calls of a launch inside the helper.
class LaunchSystem {
public:
  virtual ~LaunchSystem() = default;

  // None when the path's facts cannot be read.
  virtual std::optional<LaunchFileFacts> fileFacts(const std::string& path) = 0;
  // Whether the path is absolute on this system.
  virtual bool absolutePath(const std::string& path) = 0;
  // An environment variable, empty when unset.
  virtual std::string environment(std::string_view name) = 0;
  // The executable a shortcut file points at (IShellLinkW: load, resolve, path), or the fixed
  // error of the step that failed. The target is not checked here.
  virtual Result<std::string> shortcutTarget(const std::string& shortcut) = 0;
  // The executable registered for "https" links, or none.
  virtual std::optional<std::string> httpsHandler() = 0;
  // Brings a window of the program to the front (window focus); true once it is verified there.
  virtual bool activate(const std::string& executable, const std::string& titleHint) = 0;
  // Starts the target through the shell ("open"); the started process's executable when a
  // process came back (empty when it could not be read), none when no process came back.
  struct Started {
    std::optional<std::string> executable;
  };
  virtual Result<Started> shellOpen(const std::string& target, const std::string& parameters) = 0;
  // The helper's clock for confirmation; sleeping may be simulated.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Steps 3 to 9 of a launch over the system: resolve the entry, find the program's identity,
// refuse terminals, bring an open window forward or start the program, confirm its window.
Error launchApplication(LaunchSystem& system, const std::string& path, std::int64_t size, SystemTime modified);

// The executable of a shortcut: its target, which must be an existing absolute regular file
// ending in ".exe"; otherwise "快捷方式目标不是本机程序".
Result<std::string> shortcutExecutable(LaunchSystem& system, const std::string& shortcut);

// Within 8 seconds, every 150 ms: a known, allowed executable whose window activateAppWindow
// brings to the front; two successes in a row confirm it.
Error confirmAppWindow(LaunchSystem& system, const std::string& executable, const std::string& titleHint);

// The browser registered for "https", with Internet Explorer replaced by an installed browser,
// or the first installed of the usual browsers.
Result<std::string> defaultBrowserExecutable(LaunchSystem& system);

}  // namespace zelt
