// The writer of kinds "txt" and "md".
#pragma once

#include <string>

#include "spec.h"

namespace office {

// The text of kinds "txt" and "md" (the same for both; no Markdown markup is added): the title,
// then per paragraph an empty line and the paragraph, per table its headers and then each row,
// fields joined by TAB, and, when there are sources, an empty line, "参考来源" and one line per
// source (title, space, address). Every line ends in "\n".
std::string plainText(const Spec& spec);

}  // namespace office
