#include "generate.h"

#include "kinds.h"

namespace office {

Result<std::string> Generate(const Spec& spec) {
  if (Error e = spec.Validate()) return e;
  // Validate accepts only the kinds of the table.
  const FileKind* kind = findKind(spec.Kind);
  if (kind == nullptr) return Error("不支持的作品类型");
  Result<std::string> bytes = kind->write(spec);
  if (!bytes) return bytes.error();
  if (bytes->size() > kMaxOutput) return Error("生成文件超过8MiB");
  return bytes;
}

}  // namespace office
