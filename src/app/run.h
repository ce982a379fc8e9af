// Process entry of the desktop client: dispatch to a helper mode or to run(), the command line,
// the state directory, the two listeners, the agent and its subsystems, both servers, the
// console address (native window, or one JSON line in headless mode), the wait for the end and
// the teardown.
//
// Teardown, whatever ended the wait: both servers are shut down under one shared 3-second
// deadline (they stop accepting, let running requests finish, and join every thread they
// started), then the agent is closed (subsystems, phone session, file tasks, workers, workspace
// handle), then the interrupt subscription ends, the servers and the agent are destroyed, and
// the phone listener and the console listener are closed, in that order. No object is
// destroyed while a thread that uses it still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "desktop/control_labels.h"
#include "desktop/launch.h"
#include "system/netif.h"

namespace zelt {

class Agent;

// kControlLabelsSwitch (desktop/control_labels.h) runs the control-labels helper, and
// kLaunchHelperSwitch (desktop/launch.h) the launch helper.

// The folder names under the user's home and configuration folders.
inline constexpr std::string_view kWorkspaceFolderName = "ZELT-AI-Workspace";
inline constexpr std::string_view kStateFolderName = "ZELT-AI-Desktop";

// Shared deadline of the servers' graceful shutdown.
inline constexpr std::chrono::seconds kShutdownGrace{3};

// What run() uses from its surroundings; the defaults are the real ones. Tests replace them.
struct RunHooks {
  std::ostream* out = nullptr;  // version and headless line; null: standard output
  std::ostream* err = nullptr;  // usage text; null: standard error
  // The message box of a start-up failure (system/shell.h's showError when unset).
  std::function<void(std::string_view)> showError;
  std::function<std::optional<std::string>(std::string_view)> getEnv;  // environment variables
  std::function<Result<std::filesystem::path>()> homeDirectory;
  std::function<Result<std::filesystem::path>()> configDirectory;
  NetworkInterfaces* interfaces = nullptr;  // null: the machine's interfaces
  const Clock* clock = nullptr;             // null: the real clock
  // Shows the console when not headless; startDesktopUI below when unset.
  std::function<Error(const std::string& consoleAddress)> startDesktopUI;
  // Called once everything serves, right before the wait: tests drive the running client here.
  std::function<void(Agent&)> onStarted;
};

// Dispatch: the helper modes when their switch is the only argument, otherwise run(). Returns
// the process's exit status. args excludes the program name.
int clientMain(const std::vector<std::string>& args, const RunHooks& hooks = {});

// The desktop client. Returns the exit status: 0 after a normal end (and for -version, -h),
// 2 for a command line that does not parse (the usage text goes to the error stream), 1 after
// a failure, whose text has been shown with showError.
int run(const std::vector<std::string>& args, const RunHooks& hooks = {});

// The update sources: the center's "/client/desktop", preceded by ZELT_UPDATE_URL when that is
// set to anything but white space (both without trailing "/").
std::vector<std::string> updateSources(std::string_view center, const std::optional<std::string>& updateURL);

// Development only: the certificate authority named by ZELT_DEV_CENTER_CA (a PEM file, regular,
// at most 64 KiB), which the center's client trusts besides the system store. Honoured only for a
// center that is https on 127.0.0.1 or [::1]; with another center the variable is an error that
// names it. Unset or empty: no extra authority (an empty text).
Result<std::string> devCenterTrust(std::string_view center, const std::optional<std::string>& variable);

// The phone server's accepted Host values and the phone page addresses for the console: for each
// address A (in order) "A:port" ("[A]:port" for IPv6) is accepted, and every address but
// 127.0.0.1 gets "https://A:port/phone".
struct PhoneAddressing {
  std::vector<std::string> hosts;
  std::vector<std::string> urls;
};
PhoneAddressing phoneAddressing(const std::vector<std::string>& addresses, std::uint16_t port);

// The headless line: {"commit","local_url","phone_port","phone_urls","version"} and a newline;
// "phone_urls" is null when there are none.
std::string headlessLine(const std::string& consoleAddress, std::uint16_t phonePort,
                         const std::vector<std::string>& urls);

// Shows the console. Until the native window exists, every system opens the console address in
// the user's browser; when no browser can be started the address is printed to standard output
// so that the user can open it by hand. Never fails.
Error startDesktopUI(const std::string& consoleAddress);

}  // namespace zelt
