#include "support/links.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>

#include "support/sandbox.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace zelt::test {

// The C++ library of the MinGW build has no std::filesystem::create_symlink, so the link is
// made with the system call; the result is checked, since Wine reports success for nothing.
void createSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory) {
  std::filesystem::path native = target;
  native.make_preferred();
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  DWORD code = ERROR_SUCCESS;
  if (!::CreateSymbolicLinkW(link.c_str(), native.c_str(), flags)) {
    code = ::GetLastError();
  } else {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      code = ERROR_NOT_SUPPORTED;
    }
  }
  if (code != ERROR_SUCCESS) {
    throw std::filesystem::filesystem_error("cannot create symlink", target, link,
                                            std::error_code(static_cast<int>(code), std::system_category()));
  }
}

bool canCreateSymlinks() {
  static const bool can = [] {
    Sandbox probe;
    try {
      createSymlink(probe.write("target.txt", "x"), probe / "link.txt");
      return true;
    } catch (const std::filesystem::filesystem_error&) {
      return false;
    }
  }();
  return can;
}

}  // namespace zelt::test
