// Child processes on Linux: posix_spawn into a process group of the child's own, pipes read with
// poll(), the group killed with SIGKILL. Every descriptor is opened with O_CLOEXEC and the
// child closes all descriptors above 2, so a child inherits only its three standard streams.
#include "system/process.h"
#include "system/process_supervision.h"
#include "system/thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <thread>

extern char** environ;

namespace zelt {
namespace {

using std::chrono::steady_clock;
using process_detail::keepEarlier;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error startError(const std::filesystem::path& program, int err) {
  return Error("无法启动程序 " + program.string() + "：" + errnoText(err));
}

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are both above the standard descriptors, so that moving the
// child's ends onto 0, 1 and 2 can never overwrite another of them.
int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      return err;
    }
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to hand to posix_spawn: a bare name is looked up in the search path.
Result<std::filesystem::path> resolveProgram(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.empty()) return Error("无法启动程序：程序路径为空");
  if (text.find('/') != std::string::npos) return program;
  if (auto found = findExecutable(text)) return *found;
  return Error("无法启动程序 " + text + "：在搜索路径中找不到");
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The caller's environment with the additions; a later addition of the same name wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& additions) {
  auto addedLater = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < additions.size(); ++i) {
      if (additions[i].first == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (addedLater(entry.substr(0, entry.find('=')), 0)) continue;
    env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < additions.size(); ++i) {
    if (addedLater(additions[i].first, i + 1)) continue;
    env.push_back(additions[i].first + "=" + additions[i].second);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with no blocked signals and default dispositions, whatever this process
  // ignores or blocks (SIGPIPE, the interrupt watcher's signals).
  int cleanSignals(short extraFlags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) {
      err = posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }
    return err;
  }
};

// write() that reports a closed pipe as EPIPE without letting SIGPIPE end this process: the
// signal is blocked in this thread for the call and a SIGPIPE raised by it is consumed.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// A started child: killed (with its group) and reaped on every way out of the run, so that no
// zombie and no stray process is left even when the run ends by an exception.
class Child {
public:
  Child(pid_t pid, bool onlyChild) : pid_(pid), onlyChild_(onlyChild) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    killGroup();
    reap();
  }

  pid_t pid() const noexcept { return pid_; }

  // True once the child has ended; it stays a zombie (not reaped), which keeps its process id,
  // and so its group id, from being reused while the group may still be signalled.
  bool ended() {
    if (ended_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      ended_ = true;
    }
    return ended_;
  }

  // Kills the child and everything in its process group (only the child when the run keeps
  // its descendants).
  void killGroup() noexcept { ::kill(onlyChild_ ? pid_ : -pid_, SIGKILL); }

  // Waits for the child and returns its wait status.
  int reap() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

private:
  pid_t pid_;
  bool onlyChild_;
  bool ended_ = false;
  bool reaped_ = false;
};

// Keeps the first `limit` bytes read from a pipe and drops the rest.
struct OutputSink {
  Fd fd;
  std::string* into;
  bool* truncated;
  std::size_t limit;

  // Reads what is available; closes the pipe at its end. A few reads at most per call, so that
  // one busy stream cannot starve the other.
  void readAvailable(std::array<char, 65536>& buffer) {
    for (int round = 0; round < 4 && fd.valid(); ++round) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        std::size_t got = static_cast<std::size_t>(n);
        std::size_t room = limit > into->size() ? limit - into->size() : 0;
        into->append(buffer.data(), std::min(got, room));
        if (got > room) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream or a read error
    }
  }
};

int pollTimeoutMs(std::optional<steady_clock::duration> wait) {
  if (!wait) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}


}  // namespace

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return std::filesystem::path(n);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries would find programs in the working directory: skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + n;
      if (isExecutableFile(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec) {
  Result<std::filesystem::path> program = resolveProgram(spec.program);
  if (!program) return program.error();
  for (const std::string& a : spec.args) {
    if (hasNul(a)) return Error("无法启动程序 " + spec.program.string() + "：参数含有空字符");
  }
  for (const auto& [name, value] : spec.environment) {
    if (name.empty() || name.find('=') != std::string::npos || hasNul(name) || hasNul(value)) {
      return Error("无法启动程序 " + spec.program.string() + "：环境变量无效");
    }
  }

  ProcessResult result;
  if (ctx.done()) {
    result.cancelled = true;
    return result;
  }

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, wakeRead, wakeWrite;
  for (auto [r, w] : {std::pair{&inRead, &inWrite}, std::pair{&outRead, &outWrite}, std::pair{&errRead, &errWrite},
                      std::pair{&wakeRead, &wakeWrite}}) {
    if (int err = makePipe(*r, *w); err != 0) return startError(spec.program, err);
  }

  SpawnSetup setup;
  int err = posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err == 0 && spec.workingDirectory) {
    err = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory->c_str());
  }
  if (err == 0) err = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (err == 0) err = setup.cleanSignals(POSIX_SPAWN_SETPGROUP);
  if (err != 0) return startError(spec.program, err);

  std::vector<std::string> argStrings;
  argStrings.reserve(spec.args.size() + 1);
  argStrings.push_back(spec.program.string());
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = pointers(argStrings);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (!spec.environment.empty()) {
    envStrings = mergedEnvironment(spec.environment);
    envp = pointers(envStrings);
  }

  pid_t pid = 0;
  err = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(),
                    envp.empty() ? environ : envp.data());
  if (err != 0) return startError(spec.program, err);
  Child child(pid, spec.keepDescendants);
  const auto startedAt = steady_clock::now();

  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  setNonBlocking(inWrite.get());
  setNonBlocking(outRead.get());
  setNonBlocking(errRead.get());
  setNonBlocking(wakeWrite.get());
  setNonBlocking(wakeRead.get());

  // The child's exit becomes a poll event through a pidfd where the kernel has them; otherwise
  // the loop looks every few milliseconds.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // A stop request wakes the loop at once through the wake pipe.
  const int wakeFd = wakeWrite.get();
  std::stop_callback onStop(ctx.stopToken(), [wakeFd]() noexcept {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &c, 1);
  });

  if (spec.onStarted) spec.onStarted(static_cast<long>(pid));

  OutputSink out{std::move(outRead), &result.output, &result.outputTruncated, spec.outputLimit};
  OutputSink errOut{std::move(errRead), &result.errorOutput, &result.errorOutputTruncated, spec.outputLimit};
  std::size_t written = 0;
  if (spec.input.empty()) inWrite.reset();
  std::array<char, 65536> buffer;
  process_detail::RunSupervision supervision(ctx, spec, startedAt);

  for (;;) {
    const bool ended = child.ended();
    process_detail::SupervisionStep step = supervision.step(ended, out.fd.valid() || errOut.fd.valid(), result);
    if (step.kill) child.killGroup();
    if (step.finish) break;
    std::optional<steady_clock::duration> wait = step.wait;
    if (!ended && !pidFd.valid()) keepEarlier(wait, std::chrono::milliseconds(5));
    const bool killed = supervision.killed();

    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    auto add = [&](const Fd& fd, short events) -> pollfd* {
      if (!fd.valid()) return nullptr;
      fds[count] = pollfd{fd.get(), events, 0};
      return &fds[count++];
    };
    pollfd* outPoll = add(out.fd, POLLIN);
    pollfd* errPoll = add(errOut.fd, POLLIN);
    pollfd* inPoll = add(inWrite, POLLOUT);
    if (!ended) add(pidFd, POLLIN);
    pollfd* wakePoll = !killed ? add(wakeRead, POLLIN) : nullptr;

    int ready = ::poll(fds.data(), count, pollTimeoutMs(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Polling itself failed: end the run rather than spin.
      if (supervision.waitFailed(ended, result)) child.killGroup();
      continue;
    }
    if (outPoll != nullptr && outPoll->revents != 0) out.readAvailable(buffer);
    if (errPoll != nullptr && errPoll->revents != 0) errOut.readAvailable(buffer);
    if (inPoll != nullptr && inPoll->revents != 0) {
      if ((inPoll->revents & (POLLERR | POLLHUP)) != 0) {
        inWrite.reset();
      } else {
        const std::size_t chunk = std::min<std::size_t>(spec.input.size() - written, 65536);
        ssize_t n = writeWithoutSigpipe(inWrite.get(), spec.input.data() + written, chunk);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A child that stops reading its input early is not an error of the run.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) inWrite.reset();
      }
    }
    if (wakePoll != nullptr && wakePoll->revents != 0) {
      while (::read(wakeRead.get(), buffer.data(), buffer.size()) > 0) {
      }
    }
  }

  // Whatever the child left running in its group goes with it; the child is still a zombie
  // here, so the group id cannot have been reused.
  if (!spec.keepDescendants) child.killGroup();
  const int status = child.reap();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

Error startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Result<std::filesystem::path> resolved = resolveProgram(program);
  if (!resolved) return resolved.error();
  for (const std::string& a : args) {
    if (hasNul(a)) return Error("无法启动程序 " + program.string() + "：参数含有空字符");
  }
  SpawnSetup setup;
  int err = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A session of its own: not in this process's group, so an interrupt typed at this process's
  // terminal does not reach it.
  if (err == 0) err = setup.cleanSignals(POSIX_SPAWN_SETSID);
  if (err != 0) return startError(program, err);

  std::vector<std::string> argStrings;
  argStrings.push_back(program.string());
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argStrings);
  pid_t pid = 0;
  err = posix_spawn(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return startError(program, err);
  // Only this process can reap its child; a small thread waits for it so that it does not
  // stay a zombie for the client's lifetime.
  startThread([pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace zelt
