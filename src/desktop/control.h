// Desktop control: the one object through which the account center, chat steps, the vision loop
// and the message workflow touch the user's desktop. It holds the three permissions the user
// grants, the frames recently captured that inputs may still refer to, the application list
// handed out last and the single install job; every command is decoded strictly, checked against
// the permissions and carried out under its lock, one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/backend.h"
#include "desktop/records.h"
#include "front/subsystems.h"

namespace zelt {

// The fixed texts of desktop control.
inline constexpr std::string_view kControlMalformed = "桌面操作格式错误";
inline constexpr std::string_view kControlUnsupported = "不支持的桌面操作或参数";
inline constexpr std::string_view kControlOff = "请先在电脑端开启桌面控制";
inline constexpr std::string_view kAppsChanged = "软件列表已变化，请刷新";
inline constexpr std::string_view kPictureTooLarge = "屏幕图像超出限制";
inline constexpr std::string_view kFrameExpired = "桌面画面已过期，请刷新后操作";
inline constexpr std::string_view kWindowRefused = "当前窗口不允许自动输入";
inline constexpr std::string_view kScreenChanged = "画面已变化，本轮尚未输入，需要重新观察";
inline constexpr std::string_view kOnlyWindows = "桌面控制仅支持 Windows 10/11";
inline constexpr std::string_view kFullControlNeedsBoth = "完全控制需要同时允许桌面操作和软件安装";
inline constexpr std::string_view kInstallNeedsControl = "请先允许桌面控制";
inline constexpr std::string_view kInstallNotAllowed = "请先在电脑端允许安装软件";
inline constexpr std::string_view kNoInstaller = "此系统暂不支持软件安装";
inline constexpr std::string_view kInstallBusy = "请等待当前安装结束";
inline constexpr std::string_view kFullControlWithdrawn = "完全控制授权已关闭，请重新确认安装";
inline constexpr std::string_view kInstallPlanStale = "安装计划失效，请重新确认";

// The 24 key names a "key" input may press.
inline constexpr std::array<std::string_view, 24> allowedControlKeys = {
    "Enter",    "Tab",    "Escape", "Backspace", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft",
    "ArrowRight", "Home", "End",    "PageUp",    "PageDown", "Ctrl+A", "Ctrl+C",    "Ctrl+V",
    "Ctrl+X",   "Ctrl+Z", "Ctrl+S", "Ctrl+F",    "Alt+Tab", "Alt+F4", "Win+D",     "F5"};

// Package identifiers as the install commands accept them, matched whole:
// ^[A-Za-z0-9][A-Za-z0-9._+\-]{0,149}$ (a letter or digit, then up to 149 letters, digits, ".",
// "_", "+" or "-").
bool packageIDPattern(std::string_view package);

// One desktop command. Unknown keys are refused.
struct ControlCommand {
  std::string op;
  std::optional<ControlInput> input;
  std::string appID;
  std::string package;
  std::string planID;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("op", &ControlCommand::op), jsonField("input", &ControlCommand::input, omitEmpty),
      jsonField("app_id", &ControlCommand::appID, omitEmpty), jsonField("package", &ControlCommand::package, omitEmpty),
      jsonField("plan_id", &ControlCommand::planID, omitEmpty));
};

// The command in bytes: exactly one JSON object of the command's keys ("桌面操作格式错误"), with the
// keys its operation allows and nothing else ("不支持的桌面操作或参数").
Result<ControlCommand> decodeControl(std::string_view bytes);

// The input's frame, coordinates and the fields its type needs (and no others).
bool validControlInput(const ControlInput& input);

// A frame that inputs may still refer to.
struct ControlFrame {
  ScreenCapture capture;
  ScreenArea area;
  SteadyTime at;
  std::uint64_t sequence = 0;  // order of capture, for frames taken at the same instant
};

// The single install job.
struct InstallTask {
  std::string id;
  std::string package;
  bool preauthorized = false;
  std::string state;  // "planned", "running", "stopping", "cancelled", "failed", "done"
  std::string message;
  std::string owner;
  SteadyTime created;
  std::stop_source cancel;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("id", &InstallTask::id), jsonField("package", &InstallTask::package),
      jsonField("preauthorized", &InstallTask::preauthorized, omitEmpty), jsonField("state", &InstallTask::state),
      jsonField("message", &InstallTask::message));
};

struct DesktopControlOptions {
  const Clock* clock = &realClock();
};

class DesktopControl final : public DesktopService {
public:
  explicit DesktopControl(std::unique_ptr<DesktopBackend> backend, DesktopControlOptions options = {});
  ~DesktopControl() override;
  DesktopControl(const DesktopControl&) = delete;
  DesktopControl& operator=(const DesktopControl&) = delete;

  // {"available", "enabled", "install_allowed", "full_control", "installer_available", "install"}.
  Json state() override;
  Error setPermissions(bool enabled, bool install, bool fullControl) override;
  void revoke() override;
  bool available() override;
  bool enabled() override;
  bool fastPoll() override;
  void touch() override;
  void setComponentBase(std::string base) override;
  void setActivityListener(std::function<void()> listener) override;
  Result<Json> executeContext(const Context& context, std::string_view command, const std::string& owner,
                              SendPermit permit = {}) override;
  // The backend's yieldNativeWindow (no lock: it touches none of the control's state).
  std::function<void()> yieldForAutomation(bool minimise) override;
  void close() override;

  // A capture for the vision loop or the browser surface: CaptureVisual when asked and offered.
  Result<ScreenCapture> capture(bool visual);

  // Frames kept for inputs (tests look at the 16-frame and 60-second rules through it).
  std::size_t frameCount();

private:
  using Lock = std::unique_lock<std::mutex>;

  Error setPermissionsLocked(bool enabled, bool install, bool fullControl);
  Result<ScreenCapture> captureLocked(bool visual);
  // Marks desktop activity now (mu_ held) and tells the listener.
  void activeLocked();
  Result<Json> screen(bool visual);
  Result<Json> inputOnFrame(const Context& context, const ControlInput& input, bool visual, SendPermit permit);
  Result<Json> apps();
  Result<Json> launch(const Context& context, const std::string& appID);
  Result<Json> installPlan(const std::string& package, const std::string& owner);
  Result<Json> installStart(const std::string& planID, const std::string& owner, Lock& lock);
  Json installStop(const std::string& owner);
  Json installStatus(const std::string& owner);
  void runInstall(std::shared_ptr<InstallTask> job, Context context);
  void reapWorker(Lock& lock);

  const std::unique_ptr<DesktopBackend> backend_;
  const Clock& clock_;

  std::mutex mu_;
  std::string componentBase_;
  bool enabled_ = false;
  bool installAllowed_ = false;
  bool fullControl_ = false;
  std::string frame_;
  SteadyTime captured_{};
  SteadyTime activity_{};
  std::function<void()> activityListener_;
  ScreenArea area_;
  std::map<std::string, ControlFrame> frames_;
  std::uint64_t nextSequence_ = 0;
  std::map<std::string, DesktopApplication> apps_;
  std::shared_ptr<InstallTask> install_;
  // The job thread, one at a time: a new job is not planned while one is registered, also after
  // revoke dropped its record.
  std::jthread worker_;
  bool workerRunning_ = false;
  bool closed_ = false;
};

}  // namespace zelt
