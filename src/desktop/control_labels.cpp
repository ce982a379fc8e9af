#include "desktop/control_labels.h"

#include <cstdio>
#include <iostream>

#include "core/text.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRequestLimit = 4096;
constexpr std::size_t kMaxButtons = 96;
constexpr std::size_t kOutputKept = 16384;  // of each output; the rest is read and dropped
constexpr std::size_t kMaxKey = 32;
constexpr std::size_t kMaxLabel = 128;

}  // namespace

std::string controlId(std::uint64_t handle) {
  char text[24];
  std::snprintf(text, sizeof text, "c%llx", static_cast<unsigned long long>(handle));
  return text;
}

Result<ControlLabelsRequest> decodeControlLabels(std::istream& in) {
  // One byte more than allowed shows that there is too much.
  std::string text(kRequestLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Error("控件标签请求无法读取");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRequestLimit) return Error("控件标签请求过长");
  ControlLabelsRequest request;
  if (Error e = decodeStrict(text, request, kRequestLimit)) return e;
  if (request.window == 0) return Error("控件标签请求缺少窗口");
  if (request.buttons.empty() || request.buttons.size() > kMaxButtons) return Error("控件标签请求的按钮数量无效");
  return request;
}

std::optional<ControlLabels> parseControlLabels(std::string_view output) {
  Result<Json> doc = parseJson(output, kOutputKept);
  if (!doc || !doc->is_object() || doc->size() > kMaxButtons) return std::nullopt;
  ControlLabels labels;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string() || key.size() > kMaxKey) return std::nullopt;
    const std::string& label = value.get_ref<const std::string&>();
    if (label.size() > kMaxLabel) return std::nullopt;
    labels[key] = label;
  }
  return labels;
}

std::optional<ControlLabels> controlLabelsFrom(const std::filesystem::path& helper, std::uint64_t window,
                                               const std::vector<std::uint64_t>& buttons) {
  ControlLabelsRequest request{window, buttons};
  ProcessSpec spec;
  spec.program = helper;
  spec.args = {std::string(kControlLabelsSwitch)};
  spec.input = encodeJson(request);
  spec.outputLimit = kOutputKept;
  spec.timeLimit = 3000ms;
  spec.pipeGrace = 100ms;
  Result<ProcessResult> run = runProcess(Context(), spec);
  if (!run || !run->succeeded()) return std::nullopt;
  return parseControlLabels(run->output);
}

std::optional<ControlLabels> isolatedControlLabels(std::uint64_t window, const std::vector<std::uint64_t>& buttons) {
  const std::filesystem::path self = currentExecutable();
  if (self.empty()) return std::nullopt;
  return controlLabelsFrom(self, window, buttons);
}

int runControlLabelsHelper(std::istream& in, std::ostream& out) {
  Result<ControlLabelsRequest> request = decodeControlLabels(in);
  if (!request) return 1;
  std::optional<ControlLabels> labels = readButtonLabels(*request);
  if (!labels) return 1;
  Json answer = Json::object();
  for (const auto& [id, label] : *labels) answer[id] = label;
  out << encodeReply(answer) << std::flush;
  return out ? 0 : 1;
}

int runControlLabelsHelper() {
  binaryStandardStreams();
  return runControlLabelsHelper(std::cin, std::cout);
}

}  // namespace zelt
