#include "desktop/control.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "core/token.h"
#include "desktop/window_checks.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

// No valid command comes near this: an input's text is at most 1500 bytes, six times that when
// every character is written as an escape.
constexpr std::size_t kCommandLimit = 65536;
constexpr std::size_t kIdBytes = 64;
constexpr std::size_t kTextLimit = 1500;
constexpr std::size_t kJpegLimit = 512000;
constexpr std::size_t kFramesKept = 16;
constexpr std::size_t kAppsKept = 500;
constexpr auto kFrameLife = 60s;
constexpr auto kInputLife = 15s;
constexpr auto kVisualInputLife = 60s;
constexpr auto kFastPollWindow = 15s;
constexpr auto kPlanLife = 300s;
constexpr auto kInstallLimit = 30min;

constexpr std::string_view kInstallPlanned = "将下载安装此软件；必要组件会按需准备，Windows 可能显示管理员确认";
constexpr std::string_view kInstallStarted = "安装已在电脑上启动，可在桌面画面中查看或确认安装窗口";
constexpr std::string_view kInstallEnded = "已停止等待；如安装器仍在运行，请在电脑中取消，已安装的内容不会回滚";
constexpr std::string_view kInstallDone = "软件安装已完成，并已收到成功结果";
constexpr std::string_view kPlanCancelled = "已取消计划";
constexpr std::string_view kStopRequested = "已请求停止；已安装的内容不会回滚";
constexpr std::string_view kAuthorisationWithdrawn = "安装授权已撤销";
constexpr std::string_view kStopRequestedByPermission = "已请求停止；Windows 安装器可能仍需手动取消";

bool inFrame(std::int64_t v) { return v >= 0 && v <= 10000; }

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool packageIDPattern(std::string_view package) {
  if (package.empty() || package.size() > 150 || !alnum(package.front())) return false;
  return std::all_of(package.begin() + 1, package.end(),
                     [](char c) { return alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

bool validControlInput(const ControlInput& in) {
  if (in.frame.size() != kIdBytes) return false;
  if (!inFrame(in.x) || !inFrame(in.y) || !inFrame(in.toX) || !inFrame(in.toY)) return false;
  if (in.type == "click" || in.type == "double_click" || in.type == "drag") {
    return (in.button == "left" || in.button == "right") && in.text.empty() && in.key.empty() && in.delta == 0;
  }
  if (in.type == "scroll") {
    return in.delta >= -6 && in.delta <= 6 && in.delta != 0 && in.button.empty() && in.text.empty() && in.key.empty();
  }
  if (in.type == "text") {
    return !in.text.empty() && in.text.size() <= kTextLimit && in.button.empty() && in.key.empty() && in.delta == 0;
  }
  if (in.type == "key") {
    return std::find(allowedControlKeys.begin(), allowedControlKeys.end(), in.key) != allowedControlKeys.end() &&
           in.button.empty() && in.text.empty() && in.delta == 0;
  }
  return false;
}

Result<ControlCommand> decodeControl(std::string_view bytes) {
  ControlCommand command;
  // One JSON value of known keys: trailing data, unknown keys and wrong types are all malformed.
  if (decodeStrict(bytes, command, kCommandLimit)) return Error(kControlMalformed);
  const std::string& op = command.op;
  const bool noInput = !command.input.has_value();
  const bool noApp = command.appID.empty();
  const bool noPackage = command.package.empty();
  const bool noPlan = command.planID.empty();
  bool allowed = false;
  if (op == "apps" || op == "screen" || op == "visual_screen" || op == "install_stop" || op == "install_status") {
    allowed = noInput && noApp && noPackage && noPlan;
  } else if (op == "input" || op == "visual_input") {
    allowed = !noInput && validControlInput(*command.input) && noApp && noPackage && noPlan;
  } else if (op == "launch") {
    allowed = noInput && command.appID.size() == kIdBytes && noPackage && noPlan;
  } else if (op == "install_plan") {
    allowed = noInput && noApp && packageIDPattern(command.package) && noPlan;
  } else if (op == "install_start") {
    allowed = noInput && noApp && noPackage && command.planID.size() == kIdBytes;
  }
  if (!allowed) return Error(kControlUnsupported);
  return command;
}

DesktopControl::DesktopControl(std::unique_ptr<DesktopBackend> backend, DesktopControlOptions options)
    : backend_(std::move(backend)), clock_(*options.clock) {}

DesktopControl::~DesktopControl() { close(); }

Json DesktopControl::state() {
  Lock lock(mu_);
  Json out = Json::object();
  out["available"] = backend_->available();
  out["enabled"] = enabled_;
  out["install_allowed"] = installAllowed_;
  out["full_control"] = fullControl_;
  out["installer_available"] = backend_->installerAvailable();
  out["install"] = install_ ? toJson(*install_) : Json(nullptr);
  return out;
}

Error DesktopControl::setPermissions(bool enabled, bool install, bool fullControl) {
  Lock lock(mu_);
  return setPermissionsLocked(enabled, install, fullControl);
}

Error DesktopControl::setPermissionsLocked(bool enabled, bool install, bool fullControl) {
  if (enabled && !backend_->available()) return Error(kOnlyWindows);
  if (fullControl && !(enabled && install)) return Error(kFullControlNeedsBoth);
  if (install && !enabled) return Error(kInstallNeedsControl);
  activity_ = clock_.steadyNow();
  // Only an enabling change can start fast polling.
  if (enabled && activityListener_) activityListener_();
  enabled_ = enabled;
  installAllowed_ = install;
  fullControl_ = fullControl;
  // Every frame and application id handed out before is dead: what was seen under the old
  // permissions is not acted on under the new ones.
  frame_.clear();
  frames_.clear();
  apps_.clear();
  if (install_ && (!installAllowed_ || (!fullControl_ && install_->preauthorized))) {
    if (install_->state == "planned") {
      install_->state = "cancelled";
      install_->message = std::string(kAuthorisationWithdrawn);
    } else if (install_->state == "running") {
      install_->cancel.request_stop();
      install_->state = "stopping";
      install_->message = std::string(kStopRequestedByPermission);
    }
  }
  return Error();
}

void DesktopControl::revoke() {
  Lock lock(mu_);
  (void)setPermissionsLocked(false, false, false);
  install_.reset();
}

bool DesktopControl::available() {
  Lock lock(mu_);
  return backend_->available();
}

bool DesktopControl::enabled() {
  Lock lock(mu_);
  return enabled_;
}

bool DesktopControl::fastPoll() {
  Lock lock(mu_);
  return enabled_ && clock_.steadyNow() - activity_ < kFastPollWindow;
}

void DesktopControl::touch() {
  Lock lock(mu_);
  activeLocked();
}

void DesktopControl::setActivityListener(std::function<void()> listener) {
  Lock lock(mu_);
  activityListener_ = std::move(listener);
}

void DesktopControl::activeLocked() {
  activity_ = clock_.steadyNow();
  if (activityListener_) activityListener_();
}

void DesktopControl::setComponentBase(std::string base) {
  Lock lock(mu_);
  componentBase_ = std::move(base);
}

std::size_t DesktopControl::frameCount() {
  Lock lock(mu_);
  return frames_.size();
}

Result<ScreenCapture> DesktopControl::capture(bool visual) {
  Lock lock(mu_);
  return captureLocked(visual);
}

Result<ScreenCapture> DesktopControl::captureLocked(bool visual) {
  if (visual && backend_->offersCaptureVisual()) return backend_->captureVisual();
  return backend_->capture();
}

Result<Json> DesktopControl::executeContext(const Context& context, std::string_view bytes, const std::string& owner,
                                            SendPermit permit) {
  Result<ControlCommand> decoded = decodeControl(bytes);
  if (!decoded) return decoded.error();
  const ControlCommand& command = *decoded;

  // Held for the whole command, backend calls included: desktop commands run one at a time.
  Lock lock(mu_);
  if (!enabled_ || !backend_->available()) return Error(kControlOff);
  activeLocked();

  const std::string& op = command.op;
  if (op == "apps") return apps();
  if (op == "launch") return launch(context, command.appID);
  if (op == "screen") return screen(false);
  if (op == "visual_screen") return screen(true);
  if (op == "input") return inputOnFrame(context, *command.input, false, permit);
  if (op == "visual_input") return inputOnFrame(context, *command.input, true, permit);
  if (op == "install_plan") return installPlan(command.package, owner);
  if (op == "install_start") return installStart(command.planID, owner, lock);
  if (op == "install_stop") return installStop(owner);
  return installStatus(owner);  // "install_status": decodeControl lets no other operation through
}

Result<Json> DesktopControl::apps() {
  Result<std::vector<DesktopApplication>> listed = backend_->applications();
  if (!listed) return listed.error();
  std::vector<DesktopApplication>& entries = *listed;
  if (entries.size() > kAppsKept) entries.resize(kAppsKept);
  apps_.clear();
  Json list = Json::array();
  for (DesktopApplication& app : entries) {
    app.id = token();
    list.push_back(Json{{"id", app.id}, {"name", app.name}});
    apps_.emplace(app.id, std::move(app));
  }
  return Json{{"apps", std::move(list)}};
}

Result<Json> DesktopControl::launch(const Context& context, const std::string& appID) {
  const auto found = apps_.find(appID);
  if (found == apps_.end()) return Error(kAppsChanged);
  const Error launched = backend_->offersLaunchContext() ? backend_->launchContext(context, found->second)
                                                         : backend_->launch(found->second);
  if (launched) return launched;
  return Json{{"ok", true}};
}

std::function<void()> DesktopControl::yieldForAutomation(bool minimise) {
  return backend_->yieldNativeWindow(minimise);
}

Result<Json> DesktopControl::screen(bool visual) {
  Result<ScreenCapture> taken = captureLocked(visual);
  if (!taken) return taken.error();
  ScreenCapture& capture = *taken;
  if (capture.jpeg.size() > kJpegLimit || capture.area.width <= 0 || capture.area.height <= 0) {
    return Error(kPictureTooLarge);
  }
  const SteadyTime now = clock_.steadyNow();
  area_ = capture.area;
  const std::string id = token();
  frame_ = id;
  captured_ = now;

  Json controls = Json::array();
  for (const ScreenControl& c : capture.controls) controls.push_back(toJson(c));
  Json result{{"frame", id},
              {"base64", base64Encode(capture.jpeg)},
              {"width", capture.width},
              {"height", capture.height},
              {"window", capture.window},
              {"process", capture.process},
              {"controls", std::move(controls)}};

  frames_[id] = ControlFrame{std::move(capture), area_, now, nextSequence_++};
  std::erase_if(frames_, [&](const auto& entry) { return now - entry.second.at > kFrameLife; });
  // Beyond 16 frames the oldest goes; frames taken at the same instant go in the order they were
  // taken, so the frame just handed out is never the one dropped.
  while (frames_.size() > kFramesKept) {
    auto oldest = frames_.begin();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      const ControlFrame& f = it->second;
      const ControlFrame& o = oldest->second;
      if (f.at < o.at || (f.at == o.at && f.sequence < o.sequence)) oldest = it;
    }
    frames_.erase(oldest);
  }
  return result;
}

Result<Json> DesktopControl::inputOnFrame(const Context& context, const ControlInput& input, bool visual,
                                          SendPermit permit) {
  const auto found = frames_.find(input.frame);
  const auto life = visual ? kVisualInputLife : kInputLife;
  if (found == frames_.end() || clock_.steadyNow() - found->second.at > life) return Error(kFrameExpired);
  const ScreenArea area = found->second.area;
  if (visual) {
    // A frame serves one visual input: the picture it shows is checked against the screen now,
    // and the next input needs a new look.
    ScreenCapture stored = std::move(found->second.capture);
    frames_.erase(found);
    Result<ScreenCapture> now = captureLocked(stored.visual);
    if (!now) return now.error();
    if (!visualWindowAllowed(now->process)) return Error(kWindowRefused);
    if (!visualFrameCurrent(stored, *now, input)) return Error(kScreenChanged);
  }
  if (Error e = backend_->input(context, input, area, permit)) return e;
  return Json{{"ok", true}};
}

Result<Json> DesktopControl::installPlan(const std::string& package, const std::string& owner) {
  if (!installAllowed_) return Error(kInstallNotAllowed);
  if (!backend_->installerAvailable()) return Error(kNoInstaller);
  // A job thread still registered (also one whose record revoke dropped) keeps the installer busy:
  // a second installer never starts beside it.
  if ((install_ && (install_->state == "running" || install_->state == "stopping")) || workerRunning_) {
    return Error(kInstallBusy);
  }
  auto job = std::make_shared<InstallTask>();
  job->id = token();
  job->package = package;
  job->preauthorized = fullControl_;
  job->state = "planned";
  job->message = std::string(kInstallPlanned);
  job->owner = owner;
  job->created = clock_.steadyNow();
  install_ = job;
  return toJson(*job);
}

Result<Json> DesktopControl::installStart(const std::string& planID, const std::string& owner, Lock& lock) {
  if (install_ && install_->preauthorized && !fullControl_) return Error(kFullControlWithdrawn);
  // Only the planner may start its own fresh plan, and only while installing is allowed.
  if (closed_ || !installAllowed_ || !install_ || !equal(install_->id, planID) || install_->owner != owner ||
      install_->state != "planned" || clock_.steadyNow() - install_->created > kPlanLife || workerRunning_) {
    return Error(kInstallPlanStale);
  }
  reapWorker(lock);
  const std::shared_ptr<InstallTask> job = install_;
  job->cancel = std::stop_source();
  job->state = "running";
  job->message = std::string(kInstallStarted);
  const Context jobContext(job->cancel.get_token(), clock_.steadyNow() + kInstallLimit, clock_);
  workerRunning_ = true;
  worker_ = std::jthread([this, job, jobContext] { runInstall(job, jobContext); });
  return Json{{"ok", true}};
}

void DesktopControl::reapWorker(Lock&) {
  // The previous job thread has said it is done (workerRunning_ false) and returns without the
  // lock: joining it here is at most the last instructions of that thread.
  if (worker_.joinable()) worker_.join();
}

void DesktopControl::runInstall(std::shared_ptr<InstallTask> job, Context context) {
  InstallEnvironment environment;
  {
    Lock lock(mu_);
    environment.mirrorBase = componentBase_;
  }
  std::weak_ptr<InstallTask> weak = job;
  environment.progress = [this, weak](const std::string& text) {
    Lock lock(mu_);
    const std::shared_ptr<InstallTask> current = weak.lock();
    if (current && current == install_ && current->state == "running") current->message = text;
  };
  Error failed;
  try {
    failed = backend_->install(context, job->package, environment);
  } catch (...) {
    failed = Error("无法确认安装结果");
  }
  Lock lock(mu_);
  if (context.done()) {
    job->state = "cancelled";
    job->message = std::string(kInstallEnded);
  } else if (failed) {
    job->state = "failed";
    job->message = failed.message();
  } else {
    job->state = "done";
    job->message = std::string(kInstallDone);
  }
  workerRunning_ = false;
}

Json DesktopControl::installStop(const std::string& owner) {
  if (install_ && install_->owner == owner) {
    if (install_->state == "planned") {
      install_->state = "cancelled";
      install_->message = std::string(kPlanCancelled);
    } else if (install_->state == "running") {
      install_->cancel.request_stop();
      install_->state = "stopping";
      install_->message = std::string(kStopRequested);
    }
  }
  return Json{{"ok", true}};
}

Json DesktopControl::installStatus(const std::string& owner) {
  if (install_ && install_->owner == owner) return Json{{"install", toJson(*install_)}};
  return Json{{"install", nullptr}};
}

void DesktopControl::close() {
  std::jthread worker;
  {
    Lock lock(mu_);
    (void)setPermissionsLocked(false, false, false);
    install_.reset();
    closed_ = true;
    worker = std::move(worker_);
  }
  // The job thread takes the lock for its last update; it is joined without it.
  if (worker.joinable()) worker.join();
}

}  // namespace zelt
