# Script mode: writes the files BASE/<name> for each name of NAMES ("|"-separated) as one C++
# table to OUTPUT, with FUNCTION in NAMESPACE looking a file up by its name (see Embed.cmake).
string(REPLACE "|" ";" names "${NAMES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  # Lines of 32 bytes, so that compilers and editors cope.
  string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" body "${body}")
  string(APPEND arrays "constexpr char kFile${index}[${size} + 1] = {\n${body}'\\0'};\n")
  string(APPEND entries "    Entry{\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Generated from ${BASE} by cmake/EmbedTable.cmake; do not edit.
#include \"${HEADER}\"

#include <array>

namespace ${NAMESPACE} {
namespace {
${arrays}
struct Entry {
  std::string_view name;
  std::string_view bytes;
};
constexpr std::array kFiles = {
${entries}};
}  // namespace

std::optional<std::string_view> ${FUNCTION}(std::string_view name) {
  for (const Entry& entry : kFiles) {
    if (entry.name == name) return entry.bytes;
  }
  return std::nullopt;
}
}  // namespace ${NAMESPACE}
")
