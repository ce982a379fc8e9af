// zelt-office: generates one document from a spec, for trying the generator by hand and for
// checks of its output by independent readers.
//
//   zelt-office [-o OUTPUT] [SPEC.json]
//
// The spec is read from SPEC.json, or from standard input when no file (or "-") is given. The
// file is written to OUTPUT, or to the spec's file name in the current folder. A spec that does
// not decode or validate prints its message and exits with 1; usage and file errors exit with 2.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "spec.h"
#include "generate.h"

namespace {

constexpr char kUsage[] =
    "usage: zelt-office [-o OUTPUT] [SPEC.json]\n"
    "\n"
    "Reads one document spec as JSON from SPEC.json (or standard input when it is missing or \"-\")\n"
    "and writes the generated file to OUTPUT, or to the spec's file name in the current folder.\n"
    "A spec that is refused prints the reason and exits with status 1; usage and file errors\n"
    "exit with status 2.\n";

// More than any spec may hold: decodeSpec refuses long text with its own message, this only
// bounds what is read.
constexpr std::size_t kReadLimit = 4 * 1024 * 1024;

bool readAll(std::istream& in, std::string& out) {
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > kReadLimit) return true;  // decodeSpec refuses it as too large
  }
  return in.eof();
}

std::filesystem::path utf8Path(std::string_view name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

int usageError(std::string_view message) {
  std::cerr << "zelt-office: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input = "-";
  std::string output;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 >= argc) return usageError("-o needs a file name");
      output = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + std::string(arg));
    } else if (!haveInput) {
      input = arg;
      haveInput = true;
    } else {
      return usageError("only one spec file may be given");
    }
  }

  std::string text;
  if (input == "-") {
    if (!readAll(std::cin, text)) return usageError("cannot read standard input");
  } else {
    std::ifstream file(input, std::ios::binary);
    if (!file || !readAll(file, text)) return usageError("cannot read " + input);
  }

  office::Result<office::Spec> spec = office::decodeSpec(text);
  if (!spec) {
    std::cerr << spec.error().message() << '\n';
    return 1;
  }
  office::Result<std::string> bytes = office::Generate(*spec);
  if (!bytes) {
    std::cerr << bytes.error().message() << '\n';
    return 1;
  }

  // The spec's file name passed validation: a bare name without any folder part.
  const std::filesystem::path target = output.empty() ? utf8Path(spec->Filename) : std::filesystem::path(output);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);  // no half-written file is left behind
    std::cerr << "zelt-office: cannot write " << target.string() << '\n';
    return 2;
  }
  return 0;
}
