// Child processes: run a program to completion with its standard input given as bytes and its
// standard output and error collected up to a limit, under a time limit and a cancellation
// context; or start one without waiting.
//
// A run owns the whole process tree it starts: when the time limit passes or the context ends,
// the child and everything it started are killed (Linux: the child leads a process group of its
// own; Windows: the child is put in a job object before it runs its first instruction). When the
// child ends by itself, what is left of its tree is killed as well once its output has been read,
// so that no run leaves processes behind; unless the spec keeps its descendants, when only the
// child itself is ever killed. On Windows children get no console window.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zelt {

struct ProcessSpec {
  // The program to run. A bare name without a directory part is looked up in the search path
  // (Windows also tries the PATHEXT extensions); anything else is used as given.
  std::filesystem::path program;
  // The arguments after the program name, passed exactly (UTF-8).
  std::vector<std::string> args;
  // The child's working directory; the caller's when absent.
  std::optional<std::filesystem::path> workingDirectory;
  // Entries added to the caller's environment; an entry replaces one of the same name (on
  // Windows names compare ignoring case).
  std::vector<std::pair<std::string, std::string>> environment;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // Bytes kept of standard output and of standard error each; the rest is read and dropped.
  std::size_t outputLimit = 64 * 1024;
  // The child and its tree are killed when this much time has passed since the start.
  std::optional<std::chrono::milliseconds> timeLimit;
  // How long the output pipes are still read after the child has ended, for grandchildren that
  // inherited them; after that the run ends without the rest of their output.
  std::chrono::milliseconds pipeGrace{100};
  // Only the child is the run's: the time limit, the context and the end of the run end the
  // child alone, and what it started keeps running (a launcher whose program must outlive it).
  // Linux: only the child is signalled; Windows: the child's children break away from its job.
  bool keepDescendants = false;
  // Called with the child's process id once it runs, before its input is written.
  std::function<void(long pid)> onStarted;
};

struct ProcessResult {
  // The exit status; -1 when the child was ended by a signal (Linux) or killed by the run.
  int exitCode = -1;
  // The time limit of the spec passed and the tree was killed.
  bool timedOut = false;
  // The context was stopped or passed its deadline and the tree was killed.
  bool cancelled = false;
  std::string output;       // standard output, at most outputLimit bytes
  std::string errorOutput;  // standard error, at most outputLimit bytes
  bool outputTruncated = false;
  bool errorOutputTruncated = false;
  // The child ended but its output pipes were still open after pipeGrace (held by a process
  // it started); the output may be incomplete.
  bool pipesLeftOpen = false;

  // Ended by itself with status 0.
  bool succeeded() const noexcept { return exitCode == 0 && !timedOut && !cancelled; }
};

// Runs the program and waits for it. An error means that it could not be started (missing
// program, bad working directory, no resources); how it ended is in the result.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec);

// Starts a program without waiting for it and without a console window (opening an address
// in the browser, a folder in the file manager). It is not tied to this process: it keeps
// running when the client ends. The error is only that of the start.
Error startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The full path of an executable found in the search path, or nullopt.
std::optional<std::filesystem::path> findExecutable(std::string_view name);

// Windows command lines: one argument quoted so that the C runtime's parser (and
// CommandLineToArgvW) gives it back exactly, and the whole line for a program and arguments.
// Kept portable so that the quoting is tested everywhere.
std::string quoteWindowsArgument(std::string_view arg);
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace zelt
