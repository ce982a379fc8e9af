#include "kinds.h"

#include "core/text.h"
#include "csv.h"
#include "drawing.h"
#include "ooxml.h"
#include "pdf.h"
#include "plain_text.h"
#include "workbook.h"

namespace office {
namespace {

Error needsSheet(const Spec& s) { return s.Sheets.empty() ? Error("Excel需要至少一个工作表") : Error(); }

Error needsSlide(const Spec& s) { return s.Slides.empty() ? Error("PPT需要至少一页幻灯片") : Error(); }

Error needsPrompt(const Spec& s) {
  const bool described = !zelt::trimSpace(s.Prompt).empty() && s.Prompt.size() <= 8000;
  return described ? Error() : Error("AI绘图需要图片描述");
}

Error needsPicture(const Spec& s) {
  const bool picture = s.Chart || s.Diagram || !s.Shapes.empty();
  return picture ? Error() : Error("绘图需要图表、流程图或绘图元素");
}

Result<std::string> textFile(const Spec& s) { return plainText(s); }
Result<std::string> svgFile(const Spec& s) { return drawingSVG(s); }
Result<std::string> pdfFile(const Spec& s) { return pdfDocument(s); }
Result<std::string> imageElsewhere(const Spec&) { return Error("AI图片由已配置的图片模型生成"); }

constexpr FileKind kKinds[] = {
    {"docx", "docx", nullptr, word},
    {"xlsx", "xlsx", needsSheet, spreadsheet},
    {"pptx", "pptx", needsSlide, presentation},
    {"pdf", "pdf", nullptr, pdfFile},
    {"svg", "svg", needsPicture, svgFile},
    {"png", "png", needsPicture, drawingPNG},
    {"txt", "txt", nullptr, textFile},
    {"md", "md", nullptr, textFile},
    {"csv", "csv", nullptr, csvDocument},
    {"image", "png", needsPrompt, imageElsewhere},
};

}  // namespace

std::span<const FileKind> fileKinds() noexcept { return kKinds; }

const FileKind* findKind(std::string_view name) noexcept {
  for (const FileKind& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace office
