// The launch helper reads its request from whoever starts the client's executable with the helper
// switch, and the client reads the helper's reply: both are outside bytes. The first input byte
// picks the side (and, for the helper, whether the launch succeeds); the rest is the text.
// Besides crashes and sanitizer reports, this target checks:
//   - the helper always answers with exactly one reply object and a line feed, and exit code 0;
//   - the launcher is called only with a path of 1..4096 bytes from a request of at most 16384
//     bytes, and the reply says what it returned;
//   - the caller's outcome is success only for a reply whose "ok" is true, and otherwise a
//     message of 1..600 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "desktop/launch.h"

namespace {
[[noreturn]] void violated() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    const bool succeeds = (data[0] & 2) != 0;
    int calls = 0;
    std::istringstream in(text);
    std::ostringstream out;
    const int code = zelt::serveLaunchHelper(in, out, [&](const std::string& path, std::int64_t, zelt::SystemTime) {
      ++calls;
      if (path.empty() || path.size() > 4096 || text.size() > 16384) violated();
      return succeeds ? zelt::Error() : zelt::Error("失败");
    });
    const std::string reply = out.str();
    if (code != 0 || reply.empty() || reply.back() != '\n' || calls > 1) violated();
    zelt::LaunchReply decoded;
    if (zelt::decodeStrict(std::string_view(reply).substr(0, reply.size() - 1), decoded, 16384)) violated();
    if (decoded.ok != (calls == 1 && succeeds)) violated();
    if (calls == 0 && !decoded.message.empty()) violated();
    return 0;
  }
  const zelt::Error outcome = zelt::launchReplyOutcome(text);
  if (!outcome) {
    zelt::Result<zelt::Json> parsed = zelt::parseJson(text, 16384);
    if (!parsed || !parsed->is_object()) violated();
    const auto ok = parsed->find("ok");
    if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) violated();
    return 0;
  }
  if (outcome.message().empty() || outcome.message().size() > 600) violated();
  return 0;
}
