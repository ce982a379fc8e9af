#include "desktop/launch.h"

#include <array>
#include <iostream>

#include "core/text.h"
#include "core/timefmt.h"
#include "desktop/control_labels.h"
#include "desktop/window_checks.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRequestLimit = 16384;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kOutputKept = 16384;  // of each output; the rest is read and dropped
constexpr std::size_t kMaxMessage = 600;
constexpr auto kHelperTime = 20s;
constexpr auto kPipeGrace = 1s;
constexpr auto kConfirmTime = 8s;
constexpr auto kConfirmEvery = 150ms;

// The caller's texts.
constexpr std::string_view kHelperNotStarted = "无法启动软件辅助进程";
constexpr std::string_view kHelperTimedOut = "启动软件超时，客户端仍在运行；请检查电脑，不会自动重试";
constexpr std::string_view kHelperDied = "Windows 启动软件的辅助进程异常退出，客户端仍在运行；请检查电脑后重试";
constexpr std::string_view kReplyUnreadable = "无法确认软件启动结果，请检查电脑；不会自动重试";
constexpr std::string_view kCannotOpen = "Windows 无法打开该软件";
// The helper's texts.
constexpr std::string_view kLaunchCrashed = "启动软件失败，请检查电脑后重试";
constexpr std::string_view kExeMissing = "目标软件可执行文件不存在";
constexpr std::string_view kShortcutChanged = "软件快捷方式已变化，请刷新列表";
constexpr std::string_view kNotAProgram = "快捷方式目标不是本机程序";
constexpr std::string_view kTerminalRefused = "不支持通过快捷方式启动终端或系统管理工具";
constexpr std::string_view kShellFailed = "Windows 无法打开该软件，请检查默认应用或快捷方式";
constexpr std::string_view kUnconfirmed =
    "Windows 已接受启动请求，但未确认目标软件窗口已打开并位于前台；任务未完成，不会自动重试";
constexpr std::string_view kNoBrowser = "未找到默认浏览器，请在 Windows 设置中选择默认浏览器后重试";

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char a = text[text.size() - suffix.size() + i];
    const char b = suffix[i];
    if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != b) return false;
  }
  return true;
}

// An existing absolute regular file ending in ".exe".
bool localProgram(LaunchSystem& system, const std::string& path) {
  if (path.empty() || !system.absolutePath(path) || !endsWithIgnoringCase(path, ".exe")) return false;
  const std::optional<LaunchFileFacts> facts = system.fileFacts(path);
  return facts && facts->regular;
}

bool regularFile(LaunchSystem& system, const std::string& path) {
  const std::optional<LaunchFileFacts> facts = system.fileFacts(path);
  return facts && facts->regular;
}

std::string systemProgram(LaunchSystem& system, std::string_view fileName) {
  std::string root = system.environment("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return systemExecutableIn(root, fileName);
}

std::string underSystemRoot(LaunchSystem& system, std::string_view fileName) {
  std::string root = system.environment("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\" + std::string(fileName);
}

// What a launch opens and how it is known once it runs.
struct Target {
  std::string file;        // the file or URI handed to the shell
  std::string parameters;  // "about:blank" for the default browser
  std::string executable;  // empty while unknown
  std::string titleHint;
};

// The target of an entry; an error when the entry no longer holds.
Result<Target> resolveTarget(LaunchSystem& system, const std::string& path, std::int64_t size, SystemTime modified) {
  Target target;
  if (path.starts_with("builtin:")) {
    const std::string_view name = std::string_view(path).substr(8);
    if (name == "browser") {
      Result<std::string> browser = defaultBrowserExecutable(system);
      if (!browser) return browser.error();
      target.file = *browser;
      target.parameters = "about:blank";
    } else if (name == "explorer") {
      target.file = systemProgram(system, "explorer.exe");
      if (!regularFile(system, target.file)) target.file = underSystemRoot(system, "explorer.exe");
    } else if (name == "notepad") {
      target.file = systemProgram(system, "notepad.exe");
    } else if (name == "calculator") {
      target.file = systemProgram(system, "win32calc.exe");
      if (!regularFile(system, target.file)) target.file = "calculator:";
    } else if (name == "settings") {
      target.file = "ms-settings:";
    } else if (name == "servermanager") {
      target.file = systemProgram(system, "ServerManager.exe");
    } else if (name == "control") {
      target.file = systemProgram(system, "control.exe");
    } else if (name == "installer") {
      target.file = "ms-windows-store://pdp/?ProductId=9NBLGGH4NNS1";
    } else {
      return Error(kCannotOpen);
    }
  } else if (path.starts_with("exe:")) {
    target.file = path.substr(4);
    if (!localProgram(system, target.file)) return Error(kExeMissing);
  } else {
    const std::optional<LaunchFileFacts> facts = system.fileFacts(path);
    if (!facts || !system.absolutePath(path) || !endsWithIgnoringCase(path, ".lnk") || !facts->regular ||
        facts->size != size || facts->modified != modified) {
      return Error(kShortcutChanged);
    }
    target.file = path;
  }

  if (endsWithIgnoringCase(target.file, ".lnk")) {
    Result<std::string> executable = shortcutExecutable(system, target.file);
    if (!executable) return executable.error();
    target.executable = *executable;
    const std::string_view name = windowsFileName(target.file);
    target.titleHint = std::string(name.substr(0, name.size() - 4));
  } else if (endsWithIgnoringCase(target.file, ".exe")) {
    target.executable = target.file;
  }
  return target;
}

}  // namespace

LaunchRequest launchRequestFor(const DesktopApplication& application) {
  LaunchRequest request;
  request.path = application.path;
  request.size = application.size;
  // Only a shortcut's time is checked; the other kinds carry the zero time.
  const bool shortcut = !application.path.starts_with("builtin:") && !application.path.starts_with("exe:");
  request.modified = formatRFC3339(shortcut ? application.modified : kZeroTime, 0);
  return request;
}

Error launchThrough(const std::filesystem::path& helper, const Context& context,
                    const DesktopApplication& application) {
  const Context limited = context.withTimeout(kHelperTime);
  ProcessSpec spec;
  spec.program = helper;
  spec.args = {std::string(kLaunchHelperSwitch)};
  spec.input = encodeJson(launchRequestFor(application));
  spec.outputLimit = kOutputKept;
  spec.pipeGrace = kPipeGrace;
  spec.keepDescendants = true;
  spec.onStarted = [](long pid) { allowForegroundFor(pid); };
  Result<ProcessResult> run = runProcess(limited, spec);
  if (!run) return Error(kHelperNotStarted);
  // A reply printed before the helper ended counts even when a program it started still holds
  // the pipes (pipesLeftOpen): only the helper's own end is judged here.
  if (run->cancelled || run->timedOut) return Error(kHelperTimedOut);
  if (run->exitCode != 0) return Error(kHelperDied);
  if (run->outputTruncated) return Error(kReplyUnreadable);
  return launchReplyOutcome(run->output);
}

Error launchReplyOutcome(std::string_view output) {
  LaunchReply reply;
  if (decodeStrict(output, reply, kOutputKept)) return Error(kReplyUnreadable);
  if (reply.ok) return {};
  if (reply.message.empty() || reply.message.size() > kMaxMessage) return Error(kCannotOpen);
  return Error(reply.message);
}

Error launchIsolated(const Context& context, const DesktopApplication& application) {
  const std::filesystem::path self = currentExecutable();
  if (self.empty()) return Error(kHelperNotStarted);
  return launchThrough(self, context, application);
}

namespace {

// The request from the stream, or none when it is not a valid one.
std::optional<std::pair<LaunchRequest, SystemTime>> readRequest(std::istream& in) {
  // One byte more than allowed shows that there is too much.
  std::string text(kRequestLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRequestLimit) return std::nullopt;
  LaunchRequest request;
  if (decodeStrict(text, request, kRequestLimit)) return std::nullopt;
  if (request.path.empty() || request.path.size() > kMaxPath) return std::nullopt;
  Result<SystemTime> modified = parseRFC3339(request.modified);
  if (!modified) return std::nullopt;
  return std::pair{std::move(request), *modified};
}

}  // namespace

int serveLaunchHelper(std::istream& in, std::ostream& out, const Launcher& launcher) {
  LaunchReply reply;
  if (std::optional<std::pair<LaunchRequest, SystemTime>> request = readRequest(in)) {
    try {
      const Error e = launcher(request->first.path, request->first.size, request->second);
      reply.ok = !e;
      if (e) reply.message = e.message();
    } catch (...) {
      reply.ok = false;
      reply.message = std::string(kLaunchCrashed);
    }
  }
  out << encodeJson(reply) << '\n' << std::flush;
  return 0;
}

int serveLaunchHelper() {
  binaryStandardStreams();
  return serveLaunchHelper(std::cin, std::cout, launchWindowsApp);
}

Result<std::string> shortcutExecutable(LaunchSystem& system, const std::string& shortcut) {
  Result<std::string> target = system.shortcutTarget(shortcut);
  if (!target) return target.error();
  if (!localProgram(system, *target)) return Error(kNotAProgram);
  return *target;
}

Error confirmAppWindow(LaunchSystem& system, const std::string& executable, const std::string& titleHint) {
  const auto end = system.now() + kConfirmTime;
  int successes = 0;
  for (;;) {
    const bool ok = !executable.empty() && visualWindowAllowed(executable) && system.activate(executable, titleHint);
    successes = ok ? successes + 1 : 0;
    if (successes == 2) return {};
    if (system.now() + kConfirmEvery > end) return Error(kUnconfirmed);
    system.sleep(kConfirmEvery);
  }
}

Result<std::string> defaultBrowserExecutable(LaunchSystem& system) {
  std::vector<std::string> fallbacks;
  if (std::string local = system.environment("LOCALAPPDATA"); !local.empty()) {
    while (!local.empty() && (local.back() == '\\' || local.back() == '/')) local.pop_back();
    fallbacks = {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                 "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                 local + "\\Google\\Chrome\\Application\\chrome.exe"};
  } else {
    fallbacks = {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                 "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"};
  }
  fallbacks.insert(fallbacks.end(), {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                     "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                                     "C:\\Program Files\\Mozilla Firefox\\firefox.exe"});
  const auto usable = [&](const std::string& path) { return localProgram(system, path) && visualWindowAllowed(path); };

  if (std::optional<std::string> handler = system.httpsHandler(); handler && usable(*handler)) {
    if (!sameWindowsName(windowsFileName(*handler), "iexplore.exe")) return *handler;
    for (const std::string& candidate : fallbacks) {
      if (regularFile(system, candidate)) return candidate;
    }
    return *handler;
  }
  fallbacks.push_back("C:\\Program Files\\Internet Explorer\\iexplore.exe");
  for (const std::string& candidate : fallbacks) {
    if (usable(candidate)) return candidate;
  }
  return Error(kNoBrowser);
}

Error launchApplication(LaunchSystem& system, const std::string& path, std::int64_t size, SystemTime modified) {
  Result<Target> resolved = resolveTarget(system, path, size, modified);
  if (!resolved) return resolved.error();
  Target& target = *resolved;
  if (!target.executable.empty()) {
    if (!visualWindowAllowed(target.executable)) return Error(kTerminalRefused);
    if (system.activate(target.executable, target.titleHint)) {
      return confirmAppWindow(system, target.executable, target.titleHint);
    }
  }
  Result<LaunchSystem::Started> started = system.shellOpen(target.file, target.parameters);
  if (!started) return Error(kShellFailed);
  if (target.executable.empty() && started->executable) target.executable = *started->executable;
  return confirmAppWindow(system, target.executable, target.titleHint);
}

}  // namespace zelt
