// The crashable client (ZELT_CRASHABLE_PATH) as a child process of a crash test: its own home
// folder, the test center's authority, a crash point when one is asked for, no other ZELT_
// variable of the test's environment; standard output to client.out (the headless line) and
// standard error appended to client.log, both in the test's folder. Ended with SIGKILL, also when
// the value goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelt::test {

class CrashableChild {
public:
  CrashableChild() = default;
  ~CrashableChild() { kill9(); }
  CrashableChild(const CrashableChild&) = delete;
  CrashableChild& operator=(const CrashableChild&) = delete;

  // Starts the client against the center at base, with its state in dir/state and the given
  // workspace (ca.pem, home/ and the output files in dir); false when it cannot be started.
  bool start(const std::filesystem::path& dir, const std::string& base, const std::filesystem::path& workspace,
             const std::string& crashAt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("ZELT_") || entry.starts_with("HOME=")) continue;
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("ZELT_DEV_CENTER_CA=" + (dir / "ca.pem").string());
    if (!crashAt.empty()) env.push_back("ZELT_CRASH_AT=" + crashAt);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {ZELT_CRASHABLE_PATH, "-headless", "-center", base,
                                     "-workspace", workspace.string(), "-state-dir", (dir / "state").string(),
                                     "-local-port", "0", "-phone-port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out = (dir / "client.out").string();
    const std::string log = (dir / "client.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  bool running() const { return pid_ > 0; }

  // The child's end: its wait status (0 when none was started), or nothing while it still runs.
  std::optional<int> reap() {
    int status = 0;
    if (pid_ <= 0) return 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

}  // namespace zelt::test
