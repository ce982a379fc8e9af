// Portable part of the crash log: the checks on the file, the header line, the text of an
// uncaught exception.
#include "system/diagnostics.h"

#include <exception>
#include <system_error>

#include "zelt/build_info.h"

namespace zelt {

namespace diagnostics_detail {

std::string crashLogHeader() {
  std::string line = "ZELT AI ";
  line += build::kVersion;
  line += ' ';
  line += build::kCommit;
  line += '\n';
  return line;
}

std::string uncaughtExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    return "uncaught exception of a type other than std::exception";
  }
}

}  // namespace diagnostics_detail

namespace {

using diagnostics_detail::kNotRegular;

// True when something other than a regular file is at path; the last component is looked at
// itself (a link counts as a link, whatever it points to).
bool somethingElseAt(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec) return false;  // nothing there, or it cannot be looked at: the open says which
  return st.type() != std::filesystem::file_type::regular;
}

}  // namespace

Error enableCrashLog(const std::filesystem::path& stateDir) {
  const std::filesystem::path path = stateDir / kCrashLogName;
  if (somethingElseAt(path)) return Error(std::string(kNotRegular));

  // The open refuses a link at the path and checks the type of what it opened, so something put
  // there after the look above is refused as well.
  FileResult<File> log = openAppendRegular(path);
  if (!log) {
    const FileErrorKind kind = log.kind();
    // A pipe put there after the look fails the non-blocking open with an error of its own;
    // looking again tells that case from a real open failure.
    if (kind == FileErrorKind::link || kind == FileErrorKind::notRegular || somethingElseAt(path)) {
      return Error(std::string(kNotRegular));
    }
    return log.error();
  }
  if (FileError err = log->write(diagnostics_detail::crashLogHeader())) return err;
  Error installed = diagnostics_detail::installCrashHandlers(*log);
  // The handlers write through a handle of their own; this one is done with.
  (void)log->close();
  return installed;
}

}  // namespace zelt
