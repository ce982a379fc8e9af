// The control-labels helper reads its request from whoever starts the client's executable with
// the helper switch, and the client reads the helper's answer: both are outside bytes. The first
// input byte picks the side; the rest is the text. Besides crashes and sanitizer reports, this
// target checks:
//   - an accepted request was at most 4096 bytes, names a window other than 0 and 1..96 buttons,
//     and holds the values its JSON holds;
//   - a refused request leaves the helper with exit code 1 and nothing written;
//   - an accepted answer has at most 96 entries, keys of at most 32 bytes, values of at most 128.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "desktop/control_labels.h"

namespace {
[[noreturn]] void violated() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    std::istringstream in(text);
    zelt::Result<zelt::ControlLabelsRequest> r = zelt::decodeControlLabels(in);
    if (!r) {
      std::istringstream again(text);
      std::ostringstream out;
      if (zelt::runControlLabelsHelper(again, out) != 1 || !out.str().empty()) violated();
      return 0;
    }
    if (text.size() > 4096 || r->window == 0 || r->buttons.empty() || r->buttons.size() > 96) violated();
    zelt::Result<zelt::Json> parsed = zelt::parseJson(text, 4096);
    if (!parsed || !parsed->is_object()) violated();
    if ((*parsed)["window"] != zelt::Json(r->window) || (*parsed)["buttons"] != zelt::toJson(r->buttons)) violated();
    return 0;
  }
  std::optional<zelt::ControlLabels> labels = zelt::parseControlLabels(text);
  if (!labels) return 0;
  if (labels->size() > 96) violated();
  for (const auto& [key, value] : *labels) {
    if (key.size() > 32 || value.size() > 128) violated();
  }
  return 0;
}
