// Document specs come from the assistant's chat steps: any bytes may reach decodeSpec. Besides
// crashes and sanitizer reports, this target checks that
//   - a spec that decoded has a canonical form that decodes to the same spec;
//   - a valid spec's canonical form is within the size limit;
//   - a valid "txt" or "md" spec generates, within the output limit, exactly its plainText;
//   - esc gives well-formed UTF-8 for any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "generate.h"
#include "plain_text.h"
#include "spec.h"
#include "xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!zelt::validUtf8(office::esc(text))) std::abort();

  office::Result<office::Spec> spec = office::decodeSpec(text);
  if (!spec) return 0;

  // Escapes can make the canonical form longer than the text it came from, past what decodeSpec
  // reads (four times the canonical limit); such a spec fails validation anyway.
  const std::string canonical = office::canonicalJSON(*spec);
  if (canonical.size() <= 4 * office::kMaxSpecJSON) {
    office::Result<office::Spec> back = office::decodeSpec(canonical);
    if (!back || !(*back == *spec)) std::abort();
  }

  if (spec->Validate()) return 0;
  if (canonical.size() > office::kMaxSpecJSON) std::abort();
  if (spec->Kind == "txt" || spec->Kind == "md") {
    office::Result<std::string> bytes = office::Generate(*spec);
    if (!bytes || bytes->size() > office::kMaxOutput || *bytes != office::plainText(*spec)) std::abort();
  }
  return 0;
}
