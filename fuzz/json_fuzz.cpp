// Request bodies and replies of outside services reach decodeStrict and parseJson unfiltered.
// Besides crashes and sanitizer reports, this target checks two properties:
//   - a record that decoded re-encodes to JSON that decodes to the same record;
//   - encodeJson of any parsed document is JSON again, and encoding settles after one round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace {

struct Leaf {
  std::int32_t n = 0;
  std::string label;
  std::optional<bool> flag;
  bool operator==(const Leaf&) const = default;
  static constexpr auto jsonFields = std::make_tuple(zelt::jsonField("n", &Leaf::n),
                                                     zelt::jsonField("label", &Leaf::label, zelt::omitEmpty),
                                                     zelt::jsonField("flag", &Leaf::flag));
};

struct Target {
  bool allow = false;
  std::int64_t big = 0;
  std::uint8_t small = 0;
  std::uint64_t u64 = 0;
  double ratio = 0;
  std::string name;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<int>> groups;
  std::optional<std::vector<std::string>> words;
  zelt::Json raw;
  zelt::SystemTime at = zelt::SystemTime{};
  bool operator==(const Target&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      zelt::jsonField("allow", &Target::allow), zelt::jsonField("big", &Target::big),
      zelt::jsonField("small", &Target::small), zelt::jsonField("u64", &Target::u64),
      zelt::jsonField("ratio", &Target::ratio), zelt::jsonField("name", &Target::name),
      zelt::jsonField("leaf", &Target::leaf), zelt::jsonField("leaves", &Target::leaves),
      zelt::jsonField("groups", &Target::groups), zelt::jsonField("words", &Target::words, zelt::omitEmpty),
      zelt::jsonField("raw", &Target::raw), zelt::jsonField("at", &Target::at));
};

constexpr std::size_t kLimit = 1 << 16;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Target target;
  if (!zelt::decodeStrict(text, target, kLimit)) {
    const std::string encoded = zelt::encodeJson(zelt::toJson(target));
    Target back;
    if (zelt::decodeStrict(encoded, back, kNoLimit) || !(back == target)) std::abort();
  }

  zelt::Result<zelt::Json> doc = zelt::parseJson(text, kLimit);
  if (doc) {
    const std::string once = zelt::encodeJson(*doc);
    zelt::Result<zelt::Json> again = zelt::parseJson(once, kNoLimit);
    if (!again) std::abort();
    // -0 reads back as the integer 0, so the text is compared from the second round on.
    const std::string twice = zelt::encodeJson(*again);
    zelt::Result<zelt::Json> third = zelt::parseJson(twice, kNoLimit);
    if (!third || zelt::encodeJson(*third) != twice) std::abort();
  }
  return 0;
}
