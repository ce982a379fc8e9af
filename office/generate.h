// The generator's entry: one spec in, the bytes of one file out.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "spec.h"

namespace office {

// The most bytes one generated file may have.
inline constexpr std::size_t kMaxOutput = 8388608;

// The bytes of the file that spec describes: the spec is validated (its first failing rule's
// message), then written by its kind's writer (kinds.h; the writer's error), and a file over
// kMaxOutput bytes fails with "生成文件超过8MiB". Pure: equal specs give equal bytes.
Result<std::string> Generate(const Spec& spec);

}  // namespace office
