// The real program, started as a user starts it: the headless line, then Ctrl+C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/sandbox.h"

extern char** environ;

namespace zelt {
namespace {

using test::SandboxTest;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawnClient(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<std::string> all = {ZELT_DESKTOP_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

// Reads one line, waiting at most `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

// The exit status, or -1 when the process did not end within `limit` (it is then killed).
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class ClientProcess : public SandboxTest {};

TEST_F(ClientProcess, HeadlessLineThenInterruptEndsCleanly) {
  Child child = spawnClient({"-headless", "-state-dir", (sandbox / "state").string(), "-workspace",
                             (sandbox / "ws").string()});
  ASSERT_GT(child.pid, 0);
  // Generous: sanitizer builds start slowly.
  const std::string line = readLine(child.out, std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "no headless line";
  const Json parsed = Json::parse(line);
  EXPECT_TRUE(parsed["local_url"].get<std::string>().starts_with("http://127.0.0.1:"));

  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  // Teardown has a 3-second grace for running requests; with none it ends at once.
  EXPECT_EQ(waitExit(child.pid, std::chrono::seconds(20)), 0);
  // Nothing more was written after the line.
  EXPECT_EQ(readLine(child.out, std::chrono::milliseconds(100)), "");
  close(child.out);
}

TEST_F(ClientProcess, VersionRunsWithoutStateDirectory) {
  Child child = spawnClient({"-version", "-state-dir", (sandbox / "state").string()});
  ASSERT_GT(child.pid, 0);
  const std::string line = readLine(child.out, std::chrono::seconds(30));
  EXPECT_EQ(waitExit(child.pid, std::chrono::seconds(30)), 0);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1);
  EXPECT_FALSE(std::filesystem::exists(sandbox / "state"));
  close(child.out);
}

}  // namespace
}  // namespace zelt
