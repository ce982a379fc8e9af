// Symbolic links for tests of link handling.
//
// Not every system lets a test make them: Wine has neither symbolic links nor junctions (its
// CreateSymbolicLinkW reports success and creates nothing), and Windows creates symbolic links
// only in Developer Mode or for an administrator. Tests that need a link skip themselves there
// with kNoSymlinks as the reason; the rest of what they check still runs where it can.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace zelt::test {

inline constexpr const char* kNoSymlinks =
    "this system cannot create symbolic links (Wine cannot at all; Windows only in Developer Mode or "
    "as an administrator)";

// Whether symbolic links can be created here (tried once, in a temporary folder).
bool canCreateSymlinks();

// Creates a symbolic link at `link` naming `target`, which may be relative to the link's folder
// and need not exist. `directory` marks a link to a folder (Windows records the difference).
// Throws std::filesystem::filesystem_error when no link was made.
void createSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                   bool directory = false);

}  // namespace zelt::test

// Ends the current test as skipped where links cannot be made.
#define ZELT_SKIP_WITHOUT_SYMLINKS()                                                     \
  do {                                                                                   \
    if (!::zelt::test::canCreateSymlinks()) GTEST_SKIP() << ::zelt::test::kNoSymlinks;   \
  } while (false)
