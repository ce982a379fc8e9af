#include "ooxml.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drawing.h"

namespace office {
namespace {

// Appends the pieces to out.
template <class... Pieces>
void add(std::string& out, const Pieces&... pieces) {
  (out.append(pieces), ...);
}

std::string num(std::int64_t v) { return std::to_string(v); }

// The start tag of a root element declaring the given prefixes.
std::string rootOpen(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> nss,
                     std::string_view attrs = {}) {
  std::string out(kXmlDeclaration);
  add(out, "<", name);
  for (const auto& [prefix, uri] : nss) {
    add(out, " xmlns", prefix.empty() ? "" : ":", prefix, "=\"", uri, "\"");
  }
  add(out, attrs, ">");
  return out;
}

// ---- Word ----

constexpr std::string_view kFigureEmuX = "5486400";  // 6 inches
constexpr std::string_view kFigureEmuY = "3657600";  // 4 inches

constexpr std::string_view kWordStyles =
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Microsoft YaHei\"/>"
    "<w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"160\"/></w:pPr>"
    "</w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
    "<w:rPr><w:b/><w:color w:val=\"166B50\"/><w:sz w:val=\"36\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr></w:style>";

std::string wordStyles() {
  std::string out = rootOpen("w:styles", {{"w", ns::kWord}});
  add(out, kWordStyles, "</w:styles>");
  return out;
}

constexpr std::string_view kTableProperties =
    "<w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
    "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "<w:left w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "<w:right w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/>"
    "</w:tblBorders></w:tblPr>";

// A row of cells. Word treats a row without cells as damage, so such a row gets one empty cell.
void appendRow(std::string& out, const std::vector<std::string>& cells, bool header) {
  static const std::vector<std::string> kOneEmptyCell(1);
  const std::vector<std::string>& written = cells.empty() ? kOneEmptyCell : cells;
  out.append("<w:tr>");
  for (const std::string& cell : written) {
    out.append("<w:tc><w:tcPr><w:tcW w:w=\"1800\" w:type=\"dxa\"/>");
    // The pattern (w:val) is a required attribute of shading.
    if (header) out.append("<w:shd w:val=\"clear\" w:fill=\"E8F3EF\"/>");
    add(out, "</w:tcPr>", wordParagraph(cell, ""), "</w:tc>");
  }
  out.append("</w:tr>");
}

void appendTable(std::string& out, const Table& table) {
  add(out, "<w:tbl>", kTableProperties, "<w:tblGrid>");
  // One grid column per cell of the widest row, so that the grid describes every cell.
  std::size_t columns = std::max<std::size_t>(table.Headers.size(), 1);
  for (const auto& row : table.Rows) columns = std::max(columns, row.size());
  for (std::size_t i = 0; i < columns; ++i) out.append("<w:gridCol w:w=\"1800\"/>");
  out.append("</w:tblGrid>");
  appendRow(out, table.Headers, true);
  for (const auto& row : table.Rows) appendRow(out, row, false);
  add(out, "</w:tbl>", wordParagraph("", ""));
}

void appendFigure(std::string& out) {
  add(out, "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"", ns::kWordDrawing, "\">");
  add(out, "<wp:extent cx=\"", kFigureEmuX, "\" cy=\"", kFigureEmuY, "\"/><wp:docPr id=\"1\" name=\"图表\"/>");
  add(out, "<a:graphic xmlns:a=\"", ns::kDrawing, "\"><a:graphicData uri=\"", ns::kPicture, "\">");
  add(out, "<pic:pic xmlns:pic=\"", ns::kPicture, "\">");
  add(out, "<pic:nvPicPr><pic:cNvPr id=\"1\" name=\"figure.png\"/><pic:cNvPicPr/></pic:nvPicPr>");
  add(out, "<pic:blipFill><a:blip r:embed=\"figure\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>");
  add(out, "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"", kFigureEmuX, "\" cy=\"", kFigureEmuY,
      "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>");
  add(out, "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>");
}

bool hasFigure(const Spec& spec) { return spec.Chart || spec.Diagram || !spec.Shapes.empty(); }

std::string wordDocument(const Spec& spec, bool figure) {
  std::string out = rootOpen("w:document", {{"w", ns::kWord}, {"r", ns::kRelationships}});
  out.append("<w:body>");
  out.append(wordParagraph(spec.Title, "Title"));
  for (const std::string& p : spec.Paragraphs) out.append(wordParagraph(p, ""));
  for (const Table& table : spec.Tables) appendTable(out, table);
  if (figure) appendFigure(out);
  if (!spec.Sources.empty()) {
    out.append(wordParagraph("参考来源", "Heading1"));
    for (const Source& source : spec.Sources) out.append(wordParagraph(source.Title + "\n" + source.URL, ""));
  }
  // A4 portrait. Header, footer and gutter are required attributes of the page margins.
  out.append(
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1200\" w:right=\"1200\" "
      "w:bottom=\"1200\" w:left=\"1200\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>");
  out.append("</w:body></w:document>");
  return out;
}

// ---- PowerPoint ----

// The first children of every shape tree.
constexpr std::string_view kGroupHeader =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
    "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";

std::string presentationRoot(std::string_view name, std::string_view attrs = {}) {
  return rootOpen(name, {{"a", ns::kDrawing}, {"r", ns::kRelationships}, {"p", ns::kPresentation}}, attrs);
}

std::string presentationXML(std::size_t slides) {
  std::string out = presentationRoot("p:presentation");
  out.append(
      "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"master\"/></p:sldMasterIdLst><p:sldIdLst>");
  for (std::size_t n = 1; n <= slides; ++n) {
    add(out, "<p:sldId id=\"", std::to_string(255 + n), "\" r:id=\"slide", std::to_string(n), "\"/>");
  }
  out.append(
      "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\" type=\"screen16x9\"/>"
      "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>");
  return out;
}

std::string slideMaster() {
  std::string out = presentationRoot("p:sldMaster");
  add(out, "<p:cSld><p:spTree>", kGroupHeader, "</p:spTree></p:cSld>");
  out.append(
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
      "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
      "folHlink=\"folHlink\"/>"
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"layout\"/></p:sldLayoutIdLst>"
      "<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>");
  return out;
}

std::string slideLayout() {
  std::string out = presentationRoot("p:sldLayout", " type=\"blank\" preserve=\"1\"");
  add(out, "<p:cSld name=\"空白\"><p:spTree>", kGroupHeader, "</p:spTree></p:cSld>");
  out.append("<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>");
  return out;
}

// The theme that a slide master must have: the twelve scheme colours (the document colours and
// the chart series colours), one font pair, and the three entries that each style list of the
// format scheme needs at least.
std::string theme() {
  std::string out = rootOpen("a:theme", {{"a", ns::kDrawing}}, " name=\"ZELT\"");
  out.append("<a:themeElements><a:clrScheme name=\"ZELT\">");
  const std::pair<std::string_view, std::string_view> colours[] = {
      {"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "164B3A"},     {"lt2", "F7FBF9"},
      {"accent1", "168565"}, {"accent2", "3B82F6"}, {"accent3", "E99A24"}, {"accent4", "9456CF"},
      {"accent5", "E35F77"}, {"accent6", "259CAB"}, {"hlink", "0563C1"},   {"folHlink", "954F72"},
  };
  for (const auto& [name, rgb] : colours) add(out, "<a:", name, "><a:srgbClr val=\"", rgb, "\"/></a:", name, ">");
  out.append("</a:clrScheme><a:fontScheme name=\"ZELT\">");
  for (std::string_view font : {"majorFont", "minorFont"}) {
    add(out, "<a:", font,
        "><a:latin typeface=\"Calibri\"/><a:ea typeface=\"Microsoft YaHei\"/><a:cs typeface=\"\"/></a:", font, ">");
  }
  out.append("</a:fontScheme><a:fmtScheme name=\"ZELT\">");
  constexpr std::string_view kFill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  out.append("<a:fillStyleLst>");
  for (int i = 0; i < 3; ++i) out.append(kFill);
  out.append("</a:fillStyleLst><a:lnStyleLst>");
  for (int i = 0; i < 3; ++i) add(out, "<a:ln w=\"", std::to_string(6350 * (i + 1)), "\">", kFill, "</a:ln>");
  out.append("</a:lnStyleLst><a:effectStyleLst>");
  for (int i = 0; i < 3; ++i) out.append("<a:effectStyle><a:effectLst/></a:effectStyle>");
  out.append("</a:effectStyleLst><a:bgFillStyleLst>");
  for (int i = 0; i < 3; ++i) out.append(kFill);
  out.append("</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>");
  return out;
}

struct Box {
  std::int64_t x, y, cx, cy;
};
constexpr Box kTitleBox{540000, 350000, 11000000, 1000000};
constexpr Box kBodyBox{540000, 1550000, 11000000, 4700000};
constexpr std::int64_t kBodyWidthBesideChart = 4200000;
constexpr Box kPictureBox{4900000, 1600000, 6700000, 4466667};

std::string slideXML(const Slide& slide) {
  std::string out = presentationRoot("p:sld");
  out.append(
      "<p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"F7FBF9\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>"
      "<p:spTree>");
  out.append(kGroupHeader);
  out.append(slideText(2, "标题", {slide.Title}, kTitleBox.x, kTitleBox.y, kTitleBox.cx, kTitleBox.cy, 3000));
  const std::int64_t bodyWidth = slide.Chart ? kBodyWidthBesideChart : kBodyBox.cx;
  out.append(slideText(3, "正文", slide.Bullets, kBodyBox.x, kBodyBox.y, bodyWidth, kBodyBox.cy, 1800));
  if (slide.Chart) {
    out.append(
        "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"图表\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
        "<p:blipFill><a:blip r:embed=\"chart\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>");
    add(out, "<p:spPr><a:xfrm><a:off x=\"", num(kPictureBox.x), "\" y=\"", num(kPictureBox.y), "\"/><a:ext cx=\"",
        num(kPictureBox.cx), "\" cy=\"", num(kPictureBox.cy),
        "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>");
  }
  out.append("</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");
  return out;
}

}  // namespace

// ---- Package pieces ----

std::string rel(std::string_view id, std::string_view typeWord, std::string_view target) {
  std::string out = "<Relationship Id=\"";
  add(out, esc(id), "\" Type=\"", ns::kRelationships, "/", typeWord, "\" Target=\"", esc(target), "\"/>");
  return out;
}

std::string relationships(const std::vector<std::string>& rels) {
  std::string out(kXmlDeclaration);
  add(out, "<Relationships xmlns=\"", ns::kPackageRelationships, "\">");
  for (const std::string& r : rels) out.append(r);
  out.append("</Relationships>");
  return out;
}

std::string contentTypes(bool png, const std::vector<Override>& overrides) {
  std::string out(kXmlDeclaration);
  add(out, "<Types xmlns=\"", ns::kContentTypes, "\">");
  out.append(
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>");
  if (png) out.append("<Default Extension=\"png\" ContentType=\"image/png\"/>");
  for (const Override& o : overrides) {
    add(out, "<Override PartName=\"/", esc(o.part), "\" ContentType=\"application/vnd.openxmlformats-officedocument.",
        o.suffix, "+xml\"/>");
  }
  out.append("</Types>");
  return out;
}

// ---- Word ----

std::string wordParagraph(std::string_view text, std::string_view style) {
  std::string out = "<w:p>";
  if (!style.empty()) add(out, "<w:pPr><w:pStyle w:val=\"", esc(style), "\"/></w:pPr>");
  while (true) {
    const std::size_t br = text.find('\n');
    add(out, "<w:r><w:t xml:space=\"preserve\">", esc(text.substr(0, br)), "</w:t></w:r>");
    if (br == std::string_view::npos) break;
    out.append("<w:r><w:br/></w:r>");
    text.remove_prefix(br + 1);
  }
  out.append("</w:p>");
  return out;
}

zelt::Result<Parts> wordParts(const Spec& spec) {
  const bool figure = hasFigure(spec);
  Parts parts;
  std::vector<std::string> documentRels = {rel("styles", "styles", "styles.xml")};
  if (figure) {
    zelt::Result<std::string> png = drawingPNG(spec);
    if (!png) return png.error();
    parts["word/media/figure.png"] = std::move(png).value();
    documentRels.push_back(rel("figure", "image", "media/figure.png"));
  }
  parts["[Content_Types].xml"] = contentTypes(figure, {{"word/document.xml", "wordprocessingml.document.main"},
                                                       {"word/styles.xml", "wordprocessingml.styles"}});
  parts["_rels/.rels"] = relationships({rel("document", "officeDocument", "word/document.xml")});
  parts["word/document.xml"] = wordDocument(spec, figure);
  parts["word/styles.xml"] = wordStyles();
  parts["word/_rels/document.xml.rels"] = relationships(documentRels);
  return parts;
}

zelt::Result<std::string> word(const Spec& spec) {
  zelt::Result<Parts> parts = wordParts(spec);
  if (!parts) return parts.error();
  return zipParts(*parts);
}

// ---- PowerPoint ----

std::vector<Slide> deckSlides(const Spec& spec) {
  std::vector<Slide> slides = spec.Slides;
  if (!spec.Sources.empty()) {
    Slide sources{.Title = "参考来源", .Bullets = {}, .Chart = std::nullopt};
    for (const Source& source : spec.Sources) sources.Bullets.push_back(source.Title + "  " + source.URL);
    slides.push_back(std::move(sources));
  }
  return slides;
}

std::string slideText(int id, std::string_view name, const std::vector<std::string>& paragraphs, std::int64_t x,
                      std::int64_t y, std::int64_t cx, std::int64_t cy, int size) {
  std::string out = "<p:sp><p:nvSpPr><p:cNvPr id=\"";
  add(out, std::to_string(id), "\" name=\"", esc(name), "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>");
  add(out, "<p:spPr><a:xfrm><a:off x=\"", num(x), "\" y=\"", num(y), "\"/><a:ext cx=\"", num(cx), "\" cy=\"", num(cy),
      "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>");
  out.append("<p:txBody><a:bodyPr wrap=\"square\"/><a:lstStyle/>");
  const std::string sz = std::to_string(size);
  for (const std::string& text : paragraphs) {
    add(out, "<a:p><a:pPr marL=\"0\"><a:spcAft><a:spcPts val=\"1000\"/></a:spcAft></a:pPr><a:r><a:rPr lang=\"zh-CN\" sz=\"",
        sz,
        "\"><a:solidFill><a:srgbClr val=\"164B3A\"/></a:solidFill><a:latin typeface=\"Calibri\"/>"
        "<a:ea typeface=\"Microsoft YaHei\"/></a:rPr><a:t>",
        esc(text), "</a:t></a:r></a:p>");
  }
  // A text body needs at least one paragraph.
  if (paragraphs.empty()) out.append("<a:p/>");
  out.append("</p:txBody></p:sp>");
  return out;
}

zelt::Result<Parts> presentationParts(const Spec& spec) {
  const std::vector<Slide> slides = deckSlides(spec);
  Parts parts;
  std::vector<Override> overrides = {
      {"ppt/presentation.xml", "presentationml.presentation.main"},
      {"ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster"},
      {"ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout"},
      {"ppt/theme/theme1.xml", "theme"},
  };
  std::vector<std::string> presentationRels = {rel("master", "slideMaster", "slideMasters/slideMaster1.xml")};
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const Slide& slide = slides[i];
    const std::string slidePart = "ppt/slides/slide" + n + ".xml";
    overrides.push_back({slidePart, "presentationml.slide"});
    presentationRels.push_back(rel("slide" + n, "slide", "slides/slide" + n + ".xml"));
    std::vector<std::string> slideRels = {rel("layout", "slideLayout", "../slideLayouts/slideLayout1.xml")};
    if (slide.Chart) {
      Spec picture;
      picture.Kind = "png";
      picture.Filename = "chart" + n + ".png";
      picture.Title = slide.Chart->Title;
      picture.Chart = slide.Chart;
      zelt::Result<std::string> png = drawingPNG(picture);
      if (!png) return png.error();
      parts["ppt/media/chart" + n + ".png"] = std::move(png).value();
      slideRels.push_back(rel("chart", "image", "../media/chart" + n + ".png"));
    }
    parts[slidePart] = slideXML(slide);
    parts["ppt/slides/_rels/slide" + n + ".xml.rels"] = relationships(slideRels);
  }
  parts["[Content_Types].xml"] = contentTypes(true, overrides);
  parts["_rels/.rels"] = relationships({rel("presentation", "officeDocument", "ppt/presentation.xml")});
  parts["ppt/presentation.xml"] = presentationXML(slides.size());
  parts["ppt/_rels/presentation.xml.rels"] = relationships(presentationRels);
  parts["ppt/slideMasters/slideMaster1.xml"] = slideMaster();
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] =
      relationships({rel("layout", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                     rel("theme", "theme", "../theme/theme1.xml")});
  parts["ppt/slideLayouts/slideLayout1.xml"] = slideLayout();
  parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] =
      relationships({rel("master", "slideMaster", "../slideMasters/slideMaster1.xml")});
  parts["ppt/theme/theme1.xml"] = theme();
  return parts;
}

zelt::Result<std::string> presentation(const Spec& spec) {
  zelt::Result<Parts> parts = presentationParts(spec);
  if (!parts) return parts.error();
  return zipParts(*parts);
}

}  // namespace office
