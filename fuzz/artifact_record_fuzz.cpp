// An artifact's record is a file in the workspace: anyone who can write there can edit it, and
// what it says ends up in a reply header, a download's name and the choice of the file that is
// read. The first input byte picks the owner asked for; the rest is the record file. Besides
// crashes and sanitizer reports, this target checks:
//   - decoding fails only with "作品记录无效", and never accepts more than 4096 bytes;
//   - an accepted record encodes to a text that decodes to the same record;
//   - the checks fail only with "作品不可用", and a record they pass names the folder's id and the
//     owner, a size of 1..8 MiB, a kind with a content type, a file name without a separator,
//     control character, quote or markup, and exactly the path the program writes;
//   - the Content-Disposition made from such a name is one header line with the name in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/artifacts.h"

namespace {
[[noreturn]] void violated() { std::abort(); }

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view owner = (data[0] & 1) != 0 ? std::string_view("cloud:device") : std::string_view();
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  zelt::Result<zelt::ArtifactRecord> decoded = zelt::decodeArtifactRecord(bytes);
  if (!decoded) {
    if (decoded.error().message() != zelt::kArtifactRecordInvalid) violated();
    return 0;
  }
  if (bytes.size() > zelt::kArtifactRecordLimit) violated();
  const zelt::ArtifactRecord& record = *decoded;
  zelt::Result<zelt::ArtifactRecord> again = zelt::decodeArtifactRecord(zelt::encodeArtifactRecord(record));
  if (!again || !(*again == record)) violated();

  if (zelt::Error e = zelt::checkArtifactRecord(record, kID, owner)) {
    if (e.message() != zelt::kArtifactUnavailable) violated();
    return 0;
  }
  if (record.ID != kID || (!owner.empty() && record.Owner != owner)) violated();
  if (record.Size < 1 || record.Size > zelt::kArtifactMaxSize) violated();
  if (zelt::artifactContentType(record.Kind).empty()) violated();
  if (record.Filename.empty() || record.Filename.find_first_of("/\\:\"<>|?*") != std::string::npos) violated();
  for (char c : record.Filename) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) violated();
  }
  if (record.Path != zelt::artifactRecordPath(kID, record.Filename)) violated();
  const std::string disposition = zelt::artifactDisposition(record.Filename);
  for (char c : disposition) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) violated();
  }
  if (disposition != "attachment; filename=\"" + record.Filename + "\"" &&
      disposition.rfind("attachment; filename*=UTF-8''", 0) != 0) {
    violated();
  }
  return 0;
}
