# Script mode: writes INPUT's bytes as a C++ array named SYMBOL in NAMESPACE to OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# Break the initialiser into lines of 32 bytes so that compilers and editors cope.
string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr char kData[${size} + 1] = {\n${body}'\\0'};\n}  // namespace\nstd::string_view ${SYMBOL}() { return {kData, ${size}}; }\n}  // namespace ${NAMESPACE}\n")
