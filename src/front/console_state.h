// The console state of "/api/local/state", made of members that the areas contribute.
//
// Each area adds its members from its own folder (its registration function, before the servers
// serve). The object is written with its members in the byte order of their keys, whoever added
// them, so that an area adds a member without touching the others. The native window and the
// console page poll it every second, so the text is written directly instead of through a
// document tree; the escaping is encodeJson's.
//
// A writer runs with the agent's mu held, on a handler thread or on a server's I/O thread: it
// must not wait for anything but a briefly held lock of its own (no outside call, no file I/O).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace zelt {

// Appends the value of one member to out.
using StateWriter = std::function<void(std::string& out)>;

class ConsoleState {
public:
  // Adds the member `key`. A key added twice is a programming error (std::logic_error).
  void add(std::string key, StateWriter write);
  // Appends the whole object.
  void write(std::string& out) const;
  std::vector<std::string> keys() const;

private:
  struct Member {
    std::string key;
    std::string start;  // ,"key":
    StateWriter write;
  };
  std::vector<Member> members_;  // in key order
};

// ---- Pieces for writers ----

// A JSON string; plain ASCII is copied as is, anything else goes through encodeJson's escaping.
void appendStateText(std::string& out, std::string_view text);
// An instant as RFC 3339 local time, "0001-01-01T00:00:00Z" for the zero time.
void appendStateTime(std::string& out, SystemTime time);
// Starts the member `key` of an object being written ("," first unless it is the first member).
void appendStateKey(std::string& out, std::string_view key);

}  // namespace zelt
