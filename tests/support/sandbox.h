// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelt::test {

class Sandbox {
public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const noexcept { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / std::filesystem::u8path(relative); }

  // Writes a file (creating its parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // Reads a whole file; empty when it cannot be read.
  static std::string read(const std::filesystem::path& file);

private:
  std::filesystem::path root_;
};

// A test fixture that owns a Sandbox.
class SandboxTest : public ::testing::Test {
protected:
  Sandbox sandbox;
};

}  // namespace zelt::test
