// The console's AI route reads its body itself (a conversation is longer than any other body):
// any local program holding the console cookie reaches readAIRequest with bytes of its choice,
// and an accepted request goes to the center unchanged. The first input byte says whether the
// server cut the body; the rest is the body. Besides crashes and sanitizer reports, this target
// checks:
//   - a refusal is always the one fixed message;
//   - a body over 69632 bytes, or one the server cut, is never accepted;
//   - an accepted body was one JSON object with a text "path" and at most "body" besides;
//   - the request forwarded to the center re-encodes to the same path and body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "center/cloud.h"

namespace {
[[noreturn]] void violated() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool cut = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  zelt::Result<zelt::DesktopAIRequest> read = zelt::readAIRequest(body, cut);
  if (!read) {
    if (read.error().message() != zelt::kAIRequestInvalid) violated();
    return 0;
  }
  if (cut || body.size() > zelt::kAIRequestLimit) violated();
  zelt::Result<zelt::Json> parsed = zelt::parseJson(body, zelt::kAIRequestLimit);
  if (!parsed || !parsed->is_object() || !(*parsed)["path"].is_string()) violated();
  for (const auto& [key, value] : parsed->items()) {
    if (key != "path" && key != "body") violated();
  }
  const zelt::Json forwarded = zelt::toJson(*read);
  if (forwarded["path"] != (*parsed)["path"]) violated();
  const zelt::Json sent = parsed->contains("body") ? (*parsed)["body"] : zelt::Json(nullptr);
  if (sent.is_null() ? forwarded.contains("body") : forwarded["body"] != sent) violated();
  return 0;
}
