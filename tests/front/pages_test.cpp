// The web pages the program carries: each static path of both servers answers the embedded copy
// of its file in ui/, byte for byte, with its content type and the security headers; every other
// path and the other server's pages are the standard not-found.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/front_fixture.h"
#include "ui_files.h"

namespace zelt::test {
namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

std::string readUiFile(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZELT_UI_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read ui/" << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Page {
  const char* path;
  bool local;
  const char* file;
  const char* contentType;
};

const std::vector<Page> kPages = {
    {"/", true, "desktop.html", "text/html; charset=utf-8"},
    {"/desktop.js", true, "desktop.js", "text/javascript; charset=utf-8"},
    {"/artifacts", true, "artifacts.html", "text/html; charset=utf-8"},
    {"/artifacts.js", true, "artifacts.js", "text/javascript; charset=utf-8"},
    {"/style.css", true, "style.css", "text/css; charset=utf-8"},
    {"/phone", false, "phone.html", "text/html; charset=utf-8"},
    {"/phone.js", false, "phone.js", "text/javascript; charset=utf-8"},
    {"/style.css", false, "style.css", "text/css; charset=utf-8"},
};

class PagesTest : public FrontTest {
protected:
  net::Response get(bool onConsole, const std::string& path) {
    return onConsole ? callLocal(console("GET", path)) : callPhone(phoneRequest("GET", path));
  }
};

TEST_F(PagesTest, EveryPageIsItsFileFromUi) {
  for (const Page& p : kPages) {
    const std::string what = std::string(p.local ? "console " : "phone ") + p.path;
    net::Response w = get(p.local, p.path);
    EXPECT_EQ(w.status, 200) << what;
    EXPECT_EQ(w.headers.get("Content-Type"), p.contentType) << what;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), kCsp) << what;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << what;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer") << what;
    const std::string file = readUiFile(p.file);
    EXPECT_FALSE(file.empty()) << what;
    // Compared as a whole: a build that changed line ends or cut a file short would differ here.
    EXPECT_EQ(w.body.size(), file.size()) << what;
    EXPECT_TRUE(w.body == file) << what << ": the served bytes differ from ui/" << p.file;
  }
}

TEST_F(PagesTest, OtherPathsAndTheOtherServersPagesAreNotFound) {
  const std::vector<std::pair<bool, std::string>> missing = {
      {true, "/phone"},        {true, "/phone.js"},      {true, "/desktop.html"}, {true, "/ui/desktop.html"},
      {true, "/style.css/"},   {true, "/Style.css"},     {true, "/index.html"},   {true, "/favicon.ico"},
      {false, "/desktop.js"},  {false, "/artifacts"},    {false, "/artifacts.js"}, {false, "/phone.html"},
      {false, "/phone/"},      {false, "/licenses"},     {false, "/ui/phone.js"},
  };
  for (const auto& [onConsole, path] : missing) {
    net::Response w = get(onConsole, path);
    EXPECT_EQ(w.status, 404) << (onConsole ? "console " : "phone ") << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), kCsp) << path;
  }
}

TEST_F(PagesTest, ConsolePagesNeedTheOwnerCookieAndPhonePagesNoSession) {
  net::Request r = console("GET", "/desktop.js");
  r.headers.remove("Cookie");
  net::Response w = callLocal(r);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "请从电脑端程序打开控制台");
  EXPECT_EQ(callPhone(phoneRequest("GET", "/phone.js")).status, 200);
}

TEST(UiTableTest, LooksUpExactlyTheListedNames) {
  for (const char* name : {"desktop.html", "desktop.js", "artifacts.html", "artifacts.js", "phone.html", "phone.js",
                           "style.css"}) {
    auto bytes = ui::file(name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, readUiFile(name)) << name;
  }
  for (const char* name : {"", "ui/style.css", "style", "style.css ", "STYLE.CSS", "../style.css", "desktop.htm"}) {
    EXPECT_FALSE(ui::file(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace zelt::test
