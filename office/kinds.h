// The kinds of file a spec may ask for, in one table: what validation checks of each kind (its
// file name extension, what it needs of the spec) and which writer Generate calls for it. A new
// kind is one new row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "spec.h"

namespace office {

struct FileKind {
  std::string_view name;       // the value of Spec::Kind
  std::string_view extension;  // the file name's extension, without the dot ("png" for "image")
  // What the kind needs of an otherwise valid spec (at least one sheet, a picture, ...): the
  // failing rule's message, or nothing. nullptr when it needs nothing more.
  Error (*needs)(const Spec&);
  // The file bytes of a valid spec, or the writer's error. The kind "image" is made by the image
  // model through the account center, never here: its writer always fails, with
  // "AI图片由已配置的图片模型生成".
  Result<std::string> (*write)(const Spec&);
};

// The ten kinds: "docx", "xlsx", "pptx", "pdf", "svg", "png", "txt", "md", "csv", "image".
std::span<const FileKind> fileKinds() noexcept;

// The kind named name (exact, case-sensitive), or nullptr.
const FileKind* findKind(std::string_view name) noexcept;

}  // namespace office
