// The process's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace zelt {

// The arguments after the program name. Linux: argv as given (UTF-8 in the user's locale).
// Windows: the wide command line split by the system's own rules and converted to UTF-8, since
// argv there is in the ANSI code page and loses every character outside it; the console's
// output code page is set to UTF-8 too, so that the usage text and messages read correctly.
std::vector<std::string> processArguments(int argc, char** argv);

}  // namespace zelt
