// Portable parts of child processes: the Windows command-line quoting, checked against a
// reference parser written from the C runtime's rules.
#include "system/process.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

// Splits a command line as the C runtime (and CommandLineToArgvW) does: the program name up to
// a quote or white space without escapes, then arguments where 2n backslashes before a quote
// are n backslashes and a delimiter, 2n+1 are n backslashes and a literal quote, and "" inside
// a quoted part is a literal quote.
std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (i == line.size()) break;
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      arg += line[i++];
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"中文", "中文"},
      {"中文 参数", "\"中文 参数\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLine, ParsesBackToTheSameArguments) {
  const std::vector<std::string> args = {
      "", " ", "a b", "a\"b", "\"", "\\\"", "a\\", "a\\\\", "a\\\\\"", "x \\", "x \\\\", "\\\\server\\share\\",
      "C:\\Program Files\\App\\", "tab\tand space", "new\nline", "中文 参数", "\"quoted arg\"", "trailing\\\\\\",
      "-Command", "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); Write-Output \"x y\"",
  };
  const std::string line = windowsCommandLine("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", args);
  std::vector<std::string> expected = {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(parseWindowsCommandLine(line), expected) << line;
}

TEST(WindowsCommandLine, ProgramNameIsQuotedWholeWhenItHasSpaces) {
  // The program name is read without escapes, so a trailing backslash must stay single.
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\App\\app.exe", {"x"}), "\"C:\\Program Files\\App\\app.exe\" x");
  EXPECT_EQ(windowsCommandLine("app.exe", {}), "app.exe");
  EXPECT_EQ(windowsCommandLine("", {"a b"}), "\"\" \"a b\"");
  EXPECT_EQ(parseWindowsCommandLine(windowsCommandLine("C:\\Program Files\\x.exe", {"--flag"})),
            (std::vector<std::string>{"C:\\Program Files\\x.exe", "--flag"}));
}

}  // namespace
}  // namespace zelt
