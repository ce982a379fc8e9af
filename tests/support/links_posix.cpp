#include "support/links.h"

namespace zelt::test {

bool canCreateSymlinks() { return true; }

void createSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory) {
  if (directory) {
    std::filesystem::create_directory_symlink(target, link);
  } else {
    std::filesystem::create_symlink(target, link);
  }
}

}  // namespace zelt::test
