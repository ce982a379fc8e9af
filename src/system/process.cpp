// Portable parts of child processes: the Windows command-line quoting.
#include "system/process.h"

namespace zelt {

// The C runtime splits a command line at unquoted spaces and tabs; inside an argument a run of
// backslashes is literal unless it is followed by a double quote, in which case each pair
// stands for one backslash and an odd one out escapes the quote. So a quoted argument doubles
// the backslashes that come before a quote or before its closing quote, and escapes its quotes.
std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

// The program name is read by other rules: up to the next quote when it starts with one, else
// up to white space, with no escapes at all. Windows paths cannot contain quotes, so quoting it
// whole whenever it has white space (or is empty) is always right.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace zelt
