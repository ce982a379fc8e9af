// The desktop helpers: the text given to the message box, and on Linux the stand-ins (standard
// error, and xdg-open found in the search path, here a fake one that records its arguments).
#include "system/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::SandboxTest;
using namespace std::string_literals;

TEST(NativeMessageText, IsUtf16UnlessTheTextHoldsANul) {
  struct Case {
    std::string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"", u""},
      {"无法创建本机异常日志：异常日志路径不是普通文件", u"无法创建本机异常日志：异常日志路径不是普通文件"},
      {"port 8443 in use\r\n", u"port 8443 in use\r\n"},
      {"emoji \xF0\x9F\x98\x80", u"emoji \U0001F600"},
      {"bad \xFF byte", u"bad \uFFFD byte"},
      {"a\0b"s, u""},
      {"\0"s, u""},
      {"trailing\0"s, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nativeMessageText(c.text), c.expected) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(nativeMessageText(kMessageCaption), u"ZELT AI 电脑端");
}

#ifndef _WIN32

TEST(ShowError, WritesTheCaptionAndMessageToStandardError) {
  testing::internal::CaptureStderr();
  showError("无法创建本机异常日志：异常日志路径不是普通文件");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ZELT AI 电脑端：无法创建本机异常日志：异常日志路径不是普通文件\n");
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

private:
  std::optional<std::string> saved_;
};

// A search path whose first folder holds a fake xdg-open that writes the number of its arguments
// and each argument on a line of its own to a file, renamed into place when complete.
class Opener : public SandboxTest {
protected:
  fs::path record() const { return sandbox / "record.txt"; }

  void installFakeOpener() const {
    const fs::path script = sandbox.write("bin/xdg-open",
                                          "#!/bin/sh\n"
                                          "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                                              record().string() + ".part'\n"
                                              "mv '" + record().string() + ".part' '" + record().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string pathWithOpenerFirst() const { return (sandbox / "bin").string() + ":/usr/bin:/bin"; }

  // The record of the fake opener, which runs detached: waited for up to five seconds.
  std::string waitForRecord() const {
    for (int i = 0; i < 500 && !fs::exists(record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Sandbox::read(record());
  }

  // Nothing was started: no record appears within a short while.
  bool nothingStarted() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !fs::exists(record());
  }
};

TEST_F(Opener, OpenURLPassesTheAddressAsItsOnlyArgument) {
  installFakeOpener();
  ScopedPath path(pathWithOpenerFirst());
  const std::string address = "http://127.0.0.1:8080/?key=a b&c='$(touch x)'\"";
  const Error err = openURL(address);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(waitForRecord(), "1\n" + address + "\n");
}

TEST_F(Opener, OpenFolderPassesTheFolderAsItsOnlyArgument) {
  installFakeOpener();
  ScopedPath path(pathWithOpenerFirst());
  const fs::path folder = sandbox / "工作 目录";
  fs::create_directory(folder);
  const Error err = openFolder(folder);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(waitForRecord(), "1\n" + folder.string() + "\n");
}

// A relative folder that starts with a dash reaches xdg-open as a path, not as an option.
TEST_F(Opener, OpenFolderKeepsADashedNameFromReadingAsAnOption) {
  installFakeOpener();
  ScopedPath path(pathWithOpenerFirst());
  ASSERT_FALSE(openFolder("--help"));
  EXPECT_EQ(waitForRecord(), "1\n./--help\n");
}

TEST_F(Opener, RefusesAnAddressThatWouldReadAsAnOption) {
  installFakeOpener();
  ScopedPath path(pathWithOpenerFirst());
  for (const char* address : {"--manual", "-h", ""}) {
    EXPECT_EQ(openURL(address), Error("无法打开浏览器")) << address;
  }
  EXPECT_TRUE(nothingStarted());
}

// Without an executable xdg-open in the search path both fail with their own text, and the
// start-up code falls back to printing the address.
TEST_F(Opener, FailsWithoutXdgOpen) {
  struct Case {
    const char* name;
    bool plantNonExecutable;
  };
  for (const Case& c : {Case{"empty folder", false}, Case{"xdg-open not executable", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path bin = sandbox / c.name;
    fs::create_directory(bin);
    if (c.plantNonExecutable) {
      const fs::path script = sandbox.write(std::string(c.name) + "/xdg-open", "#!/bin/sh\ntouch '" + record().string() + "'\n");
      fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    }
    ScopedPath path(bin.string());
    EXPECT_EQ(openURL("http://127.0.0.1:1/"), Error("无法打开浏览器"));
    EXPECT_EQ(openFolder(sandbox.path()), Error("无法打开文件夹"));
  }
  EXPECT_TRUE(nothingStarted());
}

#endif  // !_WIN32

}  // namespace
}  // namespace zelt
