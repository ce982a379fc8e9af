// What a test-window program reports (its "--report" file, one JSON object a line) and where its
// windows lie on the (Wine) screen, for the tests that drive it. Included only by *_windows.cpp
// tests.
#pragma once

#include "system/wide_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "desktop/records.h"

namespace zelt::test {

using namespace std::chrono_literals;

inline ScreenArea virtualScreen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// The window's rectangle clipped to the virtual screen: the area a visual capture takes.
inline ScreenArea windowArea(HWND w) {
  RECT r{};
  EXPECT_TRUE(GetWindowRect(w, &r));
  const ScreenArea s = virtualScreen();
  const std::int64_t left = std::max<std::int64_t>(r.left, s.x);
  const std::int64_t top = std::max<std::int64_t>(r.top, s.y);
  const std::int64_t right = std::min<std::int64_t>(r.right, s.x + s.width);
  const std::int64_t bottom = std::min<std::int64_t>(r.bottom, s.y + s.height);
  return {left, top, right - left, bottom - top};
}

// The lines a test-window program has reported, read again from its file on every look.
class Report {
public:
  explicit Report(std::filesystem::path file) : file_(std::move(file)) {}

  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written has no line feed yet
      Result<Json> j = parseJson(line, 1 << 20);
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The lines after the first `from`.
  std::vector<Json> since(std::size_t from) const {
    std::vector<Json> all = lines();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  std::size_t mark() const { return lines().size(); }

  // Polls (every 20 ms, at most `limit`) until the lines after `from` satisfy `done`; returns
  // them as they were last read.
  std::vector<Json> waitFor(std::size_t from, const std::function<bool(const std::vector<Json>&)>& done,
                            std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<Json> got = since(from);
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      got = since(from);
    }
    return got;
  }

private:
  std::filesystem::path file_;
};

inline std::string msg(const Json& line) { return line.value("msg", std::string()); }

// A line's "units": a text as the program's UTF-16 units.
inline std::u16string reportedUnits(const Json& line) {
  std::u16string units;
  for (const Json& u : line["units"]) units.push_back(static_cast<char16_t>(u.get<int>()));
  return units;
}

// The edit control's last reported text.
inline std::optional<std::u16string> editText(const std::vector<Json>& lines) {
  std::optional<std::u16string> text;
  for (const Json& l : lines) {
    if (msg(l) != "text") continue;
    text = reportedUnits(l);
  }
  return text;
}

// The captions of the buttons clicked, in order ("clicked" lines).
inline std::vector<std::u16string> clickedButtons(const std::vector<Json>& lines) {
  std::vector<std::u16string> out;
  for (const Json& l : lines) {
    if (msg(l) != "clicked") continue;
    out.push_back(reportedUnits(l));
  }
  return out;
}

}  // namespace zelt::test
