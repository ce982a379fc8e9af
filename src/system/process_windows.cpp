// Child processes on Windows. The child is created suspended, put into a job object that kills
// everything in it when the job's last handle closes, and only then resumed, so that nothing it
// starts can escape the job. Its standard streams are the client ends of named pipes whose
// server ends this process drives with overlapped I/O from one wait loop (anonymous pipes
// cannot be waited on). Only those three handles are inherited, through an explicit handle list.
#include "system/wide_windows.h"

#include "system/process.h"
#include "system/process_supervision.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stop_token>

namespace zelt {
namespace {

using win::narrow;
using win::systemErrorText;
using win::utf8;
using win::widen;

using std::chrono::steady_clock;

Error startError(const std::filesystem::path& program, DWORD code) {
  return Error("无法启动程序 " + utf8(program) + "：" + systemErrorText(code));
}

Error startError(const std::filesystem::path& program, std::string_view reason) {
  return Error("无法启动程序 " + utf8(program) + "：" + std::string(reason));
}

// An owned kernel handle.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) noexcept {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

private:
  HANDLE h_ = nullptr;
};

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environmentValue(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  if (n == 0 || n >= size) return {};
  value.resize(n);
  return value;
}

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::vector<std::wstring> split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring> parts;
  while (true) {
    std::size_t at = text.find(separator);
    std::wstring part(text.substr(0, at));
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(part);
    if (at == std::wstring_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// The file itself when it exists, else the file with each PATHEXT extension when the name has
// no extension of its own.
std::optional<std::wstring> executableAt(const std::wstring& candidate, const std::vector<std::wstring>& extensions) {
  const std::filesystem::path asPath(candidate);
  if (asPath.has_extension() && isFile(candidate)) return candidate;
  if (asPath.has_extension()) {
    for (const std::wstring& ext : extensions) {
      if (equalsIgnoringCase(asPath.extension().native(), ext)) return std::nullopt;
    }
  }
  for (const std::wstring& ext : extensions) {
    std::wstring withExt = candidate + ext;
    if (isFile(withExt)) return withExt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> findExecutableWide(const std::wstring& name) {
  if (name.empty()) return std::nullopt;
  std::wstring pathExt = environmentValue(L"PATHEXT");
  std::vector<std::wstring> extensions = split(pathExt.empty() ? std::wstring(L".COM;.EXE;.BAT;.CMD") : pathExt, L';');
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = executableAt(name, extensions)) return std::filesystem::path(*found);
    return std::nullopt;
  }
  for (const std::wstring& dir : split(environmentValue(L"PATH"), L';')) {
    // Only absolute entries: a relative one would find programs in the working directory.
    if (!std::filesystem::path(dir).is_absolute()) continue;
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += name;
    if (auto found = executableAt(candidate, extensions)) return std::filesystem::path(*found);
  }
  return std::nullopt;
}

Result<std::filesystem::path> resolveProgram(const std::filesystem::path& program) {
  if (program.empty()) return Error("无法启动程序：程序路径为空");
  const std::wstring& name = program.native();
  // CreateProcessW assumes no extension for the program it is given: a path without one gets
  // the PATHEXT extensions tried, as the shell would.
  if (auto found = findExecutableWide(name)) return *found;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return program;
  return startError(program, "在搜索路径中找不到");
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The command line (UTF-16, writable as CreateProcessW wants it).
Result<std::vector<wchar_t>> commandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (hasNul(a)) return startError(program, "参数含有空字符");
  }
  std::optional<std::wstring> wide = widen(windowsCommandLine(utf8(program), args));
  if (!wide) return startError(program, "参数不是有效的 UTF-8 文本");
  if (wide->size() >= 32767) return startError(program, "命令行过长");
  std::vector<wchar_t> line(wide->begin(), wide->end());
  line.push_back(L'\0');
  return line;
}

// The caller's environment with the additions, as a Unicode environment block; names compare
// ignoring case and a later addition of the same name wins.
Result<std::vector<wchar_t>> environmentBlock(const std::filesystem::path& program,
                                              const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [name, value] : additions) {
    std::optional<std::wstring> wideName = widen(name);
    std::optional<std::wstring> wideValue = widen(value);
    if (name.empty() || !wideName || !wideValue || name.find('=') != std::string::npos || hasNul(name) ||
        hasNul(value)) {
      return startError(program, "环境变量无效");
    }
    auto same = std::find_if(added.begin(), added.end(),
                             [&](const auto& entry) { return equalsIgnoringCase(entry.first, *wideName); });
    if (same != added.end()) added.erase(same);
    added.emplace_back(std::move(*wideName), std::move(*wideValue));
  }

  std::vector<wchar_t> block;
  if (wchar_t* current = GetEnvironmentStringsW(); current != nullptr) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Names may begin with "=" (the per-drive directories "=C:"), so the separator is searched
      // from the second character.
      std::wstring_view name = text.substr(0, text.find(L'=', 1));
      bool replaced = std::any_of(added.begin(), added.end(),
                                  [&](const auto& a) { return equalsIgnoringCase(a.first, name); });
      if (replaced) continue;
      block.insert(block.end(), text.begin(), text.end());
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : added) {
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(L'=');
    block.insert(block.end(), value.begin(), value.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Handles made inheritable for one CreateProcessW stay so only while this lock is held, so that
// two runs started at the same time from this process never pass each other's pipe ends on.
std::mutex& inheritLock() {
  static std::mutex m;
  return m;
}

// One direction of a child's standard stream: a named pipe whose server end this process uses
// with overlapped I/O and whose client end (synchronous, as programs expect) goes to the child.
struct PipePair {
  Handle parent;
  Handle child;
};

Result<PipePair> makePipe(bool childReads, const std::filesystem::path& program) {
  static std::atomic<unsigned long> counter{0};
  PipePair pair;
  for (int attempt = 0; attempt < 8 && !pair.parent.valid(); ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\zelt-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    // FILE_FLAG_FIRST_PIPE_INSTANCE: fails instead of joining a pipe that someone else created
    // under the same name first.
    HANDLE server = CreateNamedPipeW(
        name.c_str(),
        (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) continue;
      return startError(program, err);
    }
    Handle serverHandle(server);
    HANDLE client = CreateFileW(name.c_str(),
                                childReads ? (GENERIC_READ | FILE_WRITE_ATTRIBUTES) : (GENERIC_WRITE | FILE_READ_ATTRIBUTES),
                                0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (client == INVALID_HANDLE_VALUE) return startError(program, GetLastError());
    pair.child.reset(client);
    pair.parent = std::move(serverHandle);
  }
  if (!pair.parent.valid()) return startError(program, "无法创建管道");
  return pair;
}

// Overlapped reads from one output pipe: keeps the first `limit` bytes, drops the rest.
class PipeReader {
public:
  PipeReader(Handle pipe, std::string* into, bool* truncated, std::size_t limit)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), into_(into),
        truncated_(truncated), limit_(limit) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  bool ok() const noexcept { return event_.valid(); }
  bool open() const noexcept { return pipe_.valid(); }
  HANDLE event() const noexcept { return event_.get(); }

  // Issues the next read; reads that complete at once are taken in the same call.
  void start() {
    while (pipe_.valid() && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
          GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        if (WaitForSingleObject(event_.get(), 0) != WAIT_OBJECT_0) return;
        complete();
      } else {
        pipe_.reset();  // broken pipe: the writers are gone
      }
    }
  }

  // Takes a finished read (its event is signalled) and issues the next.
  void complete() {
    if (!pending_) return;
    DWORD n = 0;
    BOOL done = GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
    if (!done && GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    ResetEvent(event_.get());
    if (!done) {
      pipe_.reset();
      return;
    }
    std::size_t got = n;
    std::size_t room = limit_ > into_->size() ? limit_ - into_->size() : 0;
    into_->append(buffer_.data(), std::min(got, room));
    if (got > room) *truncated_ = true;
  }

  void poll() {
    if (pending_ && WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0) complete();
    start();
  }

  void close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::string* into_;
  bool* truncated_;
  std::size_t limit_;
  std::array<char, 65536> buffer_{};
};

// Overlapped writes of the input to the child's standard input, closed when all is written or
// the child has closed its end.
class PipeWriter {
public:
  PipeWriter(Handle pipe, std::string_view data)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), data_(data) {
    if (data_.empty()) pipe_.reset();
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() { close(); }

  bool ok() const noexcept { return event_.valid(); }
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  void start() {
    while (pipe_.valid() && !pending_) {
      if (written_ == data_.size()) {
        pipe_.reset();
        return;
      }
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data_.size() - written_, 65536));
      if (WriteFile(pipe_.get(), data_.data() + written_, chunk, nullptr, &overlapped_) ||
          GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        if (WaitForSingleObject(event_.get(), 0) != WAIT_OBJECT_0) return;
        complete();
      } else {
        pipe_.reset();  // the child closed its input early: not an error of the run
      }
    }
  }

  void complete() {
    if (!pending_) return;
    DWORD n = 0;
    BOOL done = GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
    if (!done && GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    ResetEvent(event_.get());
    if (!done) {
      pipe_.reset();
      return;
    }
    written_ += n;
  }

  void poll() {
    if (pending_ && WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0) complete();
    start();
  }

  void close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::string_view data_;
  std::size_t written_ = 0;
};

// A started child and its job: on every way out of the run the job is terminated (killing the
// tree) and the child is waited for.
class Child {
public:
  Child(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    killTree();
    WaitForSingleObject(process_.get(), INFINITE);
  }

  HANDLE process() const noexcept { return process_.get(); }
  bool ended() const { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  void killTree() noexcept {
    if (job_.valid()) {
      TerminateJobObject(job_.get(), 1);
    } else if (!ended()) {
      TerminateProcess(process_.get(), 1);
    }
  }

private:
  Handle process_;
  Handle job_;
};

DWORD waitMs(std::optional<steady_clock::duration> wait) {
  if (!wait) return INFINITE;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, 60'000));
}


// Attribute list that restricts inheritance to the given handles.
class HandleList {
public:
  explicit HandleList(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
  std::array<HANDLE, 3> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::optional<std::filesystem::path> findExecutable(std::string_view name) {
  std::optional<std::wstring> wide = widen(name);
  if (!wide) return std::nullopt;
  return findExecutableWide(*wide);
}

Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec) {
  Result<std::filesystem::path> program = resolveProgram(spec.program);
  if (!program) return program.error();
  Result<std::vector<wchar_t>> line = commandLine(spec.program, spec.args);
  if (!line) return line.error();
  std::vector<wchar_t> env;
  if (!spec.environment.empty()) {
    Result<std::vector<wchar_t>> block = environmentBlock(spec.program, spec.environment);
    if (!block) return block.error();
    env = std::move(*block);
  }

  ProcessResult result;
  if (ctx.done()) {
    result.cancelled = true;
    return result;
  }

  Result<PipePair> in = makePipe(true, spec.program);
  if (!in) return in.error();
  Result<PipePair> out = makePipe(false, spec.program);
  if (!out) return out.error();
  Result<PipePair> err = makePipe(false, spec.program);
  if (!err) return err.error();

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return startError(spec.program, GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // The children of a run that keeps its descendants leave the job as they start, so that
  // ending the job ends the child alone.
  if (spec.keepDescendants) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return startError(spec.program, GetLastError());
  }
  Handle cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelEvent.valid()) return startError(spec.program, GetLastError());

  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> lock(inheritLock());
    HANDLE childHandles[] = {in->child.get(), out->child.get(), err->child.get()};
    for (HANDLE h : childHandles) {
      if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return startError(spec.program, GetLastError());
      }
    }
    HandleList inherit({in->child.get(), out->child.get(), err->child.get()});
    if (inherit.get() == nullptr) return startError(spec.program, GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in->child.get();
    startup.StartupInfo.hStdOutput = out->child.get();
    startup.StartupInfo.hStdError = err->child.get();
    startup.lpAttributeList = inherit.get();

    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    const wchar_t* directory = spec.workingDirectory ? spec.workingDirectory->c_str() : nullptr;
    BOOL created = CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, TRUE, flags,
                                  env.empty() ? nullptr : env.data(), directory, &startup.StartupInfo, &info);
    DWORD createError = GetLastError();
    // This process never uses the child's ends; closing them here also means that the output
    // pipes break as soon as the child's tree has ended.
    in->child.reset();
    out->child.reset();
    err->child.reset();
    if (!created) return startError(spec.program, createError);
  }
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  // Without the job (a process may not be put into a job on some locked-down systems) only
  // the child itself can be killed.
  if (!AssignProcessToJobObject(job.get(), process.get())) job.reset();
  Child child(std::move(process), std::move(job));
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD code = GetLastError();
    child.killTree();
    return startError(spec.program, code);
  }
  thread.reset();
  const auto startedAt = steady_clock::now();

  HANDLE cancelHandle = cancelEvent.get();
  std::stop_callback onStop(ctx.stopToken(), [cancelHandle]() noexcept { SetEvent(cancelHandle); });

  if (spec.onStarted) spec.onStarted(static_cast<long>(info.dwProcessId));

  PipeReader outReader(std::move(out->parent), &result.output, &result.outputTruncated, spec.outputLimit);
  PipeReader errReader(std::move(err->parent), &result.errorOutput, &result.errorOutputTruncated, spec.outputLimit);
  PipeWriter inWriter(std::move(in->parent), spec.input);
  if (!outReader.ok() || !errReader.ok() || !inWriter.ok()) {
    DWORD code = GetLastError();
    child.killTree();
    return startError(spec.program, code);
  }
  outReader.start();
  errReader.start();
  inWriter.start();

  process_detail::RunSupervision supervision(ctx, spec, startedAt);
  for (;;) {
    const bool ended = child.ended();
    process_detail::SupervisionStep step = supervision.step(ended, outReader.open() || errReader.open(), result);
    if (step.kill) child.killTree();
    if (step.finish) break;
    const std::optional<steady_clock::duration> wait = step.wait;
    const bool killed = supervision.killed();

    std::array<HANDLE, 5> handles{};
    DWORD count = 0;
    if (outReader.open()) handles[count++] = outReader.event();
    if (errReader.open()) handles[count++] = errReader.event();
    if (inWriter.pending()) handles[count++] = inWriter.event();
    if (!ended) handles[count++] = child.process();
    if (!killed && !ctx.stopped()) handles[count++] = cancelEvent.get();
    if (count == 0) {
      Sleep(waitMs(wait) == INFINITE ? 10 : std::min<DWORD>(waitMs(wait), 10));
    } else if (WaitForMultipleObjects(count, handles.data(), FALSE, waitMs(wait)) == WAIT_FAILED) {
      if (supervision.waitFailed(ended, result)) child.killTree();
    }
    outReader.poll();
    errReader.poll();
    inWriter.poll();
  }

  // What is left of the tree goes with the run.
  child.killTree();
  WaitForSingleObject(child.process(), INFINITE);
  DWORD code = 0;
  if (!supervision.killed() && GetExitCodeProcess(child.process(), &code)) result.exitCode = static_cast<int>(code);
  inWriter.close();
  outReader.close();
  errReader.close();
  return result;
}

Error startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Result<std::filesystem::path> resolved = resolveProgram(program);
  if (!resolved) return resolved.error();
  Result<std::vector<wchar_t>> line = commandLine(program, args);
  if (!line) return line.error();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // Out of any job this process is in, where the job allows it, so that the program outlives
  // the client; a job that forbids breaking away refuses the flag, and then it is left out.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  std::vector<wchar_t> firstLine = *line;  // CreateProcessW may write into the line it is given
  BOOL created = CreateProcessW(resolved->c_str(), firstLine.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = CreateProcessW(resolved->c_str(), line->data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                             &info);
  }
  if (!created) return startError(program, GetLastError());
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return Error();
}

}  // namespace zelt
