#include "system/arguments.h"

namespace zelt {

std::vector<std::string> processArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace zelt
