#include "front/console_state.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/timefmt.h"

namespace zelt {

namespace {

// Printable ASCII that a JSON string of ours carries unescaped.
constexpr std::array<bool, 256> kPlainChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("\"\\<>&")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

}  // namespace

void ConsoleState::add(std::string key, StateWriter write) {
  const auto at = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, const std::string& k) { return m.key < k; });
  if (at != members_.end() && at->key == key) throw std::logic_error("console state member added twice: " + key);
  std::string start = ",\"" + key + "\":";
  members_.insert(at, Member{std::move(key), std::move(start), std::move(write)});
}

void ConsoleState::write(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const Member& m : members_) {
    out.append(m.start, first ? 1 : 0);
    first = false;
    m.write(out);
  }
  out.push_back('}');
}

std::vector<std::string> ConsoleState::keys() const {
  std::vector<std::string> out;
  for (const Member& m : members_) out.push_back(m.key);
  return out;
}

void appendStateText(std::string& out, std::string_view s) {
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return kPlainChars[static_cast<unsigned char>(c)]; });
  if (!plain) return appendJson(out, Json(std::string(s)));
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// The state shows the same instants (the code's expiry, the session's) poll after poll, so each
// thread keeps the texts it made last. A text made before a change of the system's time zone
// keeps the old offset, which still names the same instant.
void appendStateTime(std::string& out, SystemTime t) {
  if (isZeroTime(t)) return appendStateText(out, "0001-01-01T00:00:00Z");
  struct Made {
    SystemTime time = kZeroTime;
    std::string text;
  };
  thread_local std::array<Made, 2> made;
  thread_local std::size_t next = 0;
  for (const Made& m : made) {
    if (m.time == t && !m.text.empty()) return appendStateText(out, m.text);
  }
  Made& slot = made[next];
  next = (next + 1) % made.size();
  slot.text = formatRFC3339Local(t);
  slot.time = t;
  appendStateText(out, slot.text);
}

void appendStateKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace zelt
