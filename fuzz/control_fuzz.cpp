// Desktop commands come from the account center, from chat steps and (through them) from the
// assistant: bytes of anybody's choice reach decodeControl. Besides crashes and sanitizer
// reports, this target checks:
//   - a refusal is always one of the two fixed messages;
//   - an accepted command has a known operation, and an input exactly when the operation takes
//     one, which then passes validControlInput;
//   - an accepted command encodes to a text that decodes to the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/control.h"

namespace {
[[noreturn]] void violated() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zelt::Result<zelt::ControlCommand> decoded = zelt::decodeControl(bytes);
  if (!decoded) {
    const std::string message = decoded.error().message();
    if (message != zelt::kControlMalformed && message != zelt::kControlUnsupported) violated();
    return 0;
  }
  const zelt::ControlCommand& c = *decoded;
  const bool takesInput = c.op == "input" || c.op == "visual_input";
  if (takesInput != c.input.has_value()) violated();
  if (c.input && !zelt::validControlInput(*c.input)) violated();
  if (!takesInput && c.op != "apps" && c.op != "screen" && c.op != "visual_screen" && c.op != "launch" &&
      c.op != "install_plan" && c.op != "install_start" && c.op != "install_stop" && c.op != "install_status") {
    violated();
  }
  zelt::Result<zelt::ControlCommand> again = zelt::decodeControl(zelt::encodeJson(zelt::toJson(c)));
  if (!again || again->op != c.op || again->input != c.input || again->appID != c.appID ||
      again->package != c.package || again->planID != c.planID) {
    violated();
  }
  return 0;
}
