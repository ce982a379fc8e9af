#include "ooxml.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drawing.h"
#include "generate.h"
#include "spec.h"
#include "markup.h"
#include "zip_reader.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::between;
using test::count;
using test::names;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Every XML part: the declaration directly followed by the root, no line breaks anywhere.
void expectXmlForm(const Parts& parts) {
  for (const auto& [name, data] : parts) {
    if (name.ends_with(".png")) continue;
    EXPECT_TRUE(data.starts_with(std::string(kDeclaration) + "<")) << name;
    EXPECT_EQ(data.find('\n'), std::string::npos) << name;
    EXPECT_EQ(data.find('\r'), std::string::npos) << name;
  }
}

Spec docSpec() {
  Spec s;
  s.Kind = "docx";
  s.Filename = "report.docx";
  return s;
}

Spec deckSpec(std::vector<Slide> slides) {
  Spec s;
  s.Kind = "pptx";
  s.Filename = "deck.pptx";
  s.Slides = std::move(slides);
  return s;
}

Chart barChart(std::string title = "Sales") {
  return Chart{.Type = "bar", .Title = std::move(title), .Labels = {"a", "b"}, .Series = {{"s", {1, 2}}}};
}

// ---- Package pieces ----

TEST(PackagePieces, Rel) {
  EXPECT_EQ(rel("styles", "styles", "styles.xml"),
            "<Relationship Id=\"styles\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "styles\" Target=\"styles.xml\"/>");
  // Id and target are escaped, the type word is not.
  EXPECT_EQ(rel("a\"b", "image", "../media/x&y.png"),
            "<Relationship Id=\"a&#34;b\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"../media/x&amp;y.png\"/>");
  EXPECT_EQ(relationships({rel("a", "slide", "s1.xml"), rel("b", "slide", "s2.xml")}),
            std::string(kDeclaration) +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                rel("a", "slide", "s1.xml") + rel("b", "slide", "s2.xml") + "</Relationships>");
}

TEST(PackagePieces, ContentTypes) {
  const std::string plain = contentTypes(false, {{"word/document.xml", "wordprocessingml.document.main"}});
  EXPECT_EQ(plain,
            std::string(kDeclaration) +
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/word/document.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                "</Types>");
  const std::string png = contentTypes(true, {{"a.xml", "theme"}, {"b.xml", "drawing"}});
  EXPECT_THAT(png, HasSubstr("<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                             "<Default Extension=\"png\" ContentType=\"image/png\"/><Override PartName=\"/a.xml\""));
  EXPECT_LT(png.find("/a.xml"), png.find("/b.xml")) << "overrides keep their order";
}

TEST(WordParagraph, RunsBreaksStyleAndEscaping) {
  struct Case {
    std::string text;
    std::string style;
    std::string xml;
  };
  const std::string r = "<w:r><w:t xml:space=\"preserve\">";
  const std::string e = "</w:t></w:r>";
  const std::string br = "<w:r><w:br/></w:r>";
  const std::vector<Case> cases = {
      {"", "", "<w:p>" + r + e + "</w:p>"},
      {"plain", "", "<w:p>" + r + "plain" + e + "</w:p>"},
      {"a\nb", "", "<w:p>" + r + "a" + e + br + r + "b" + e + "</w:p>"},
      {"\n", "", "<w:p>" + r + e + br + r + e + "</w:p>"},
      {"x\n\ny", "", "<w:p>" + r + "x" + e + br + r + e + br + r + "y" + e + "</w:p>"},
      {"T", "Title", "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr>" + r + "T" + e + "</w:p>"},
      {"<&>\"'", "", "<w:p>" + r + "&lt;&amp;&gt;&#34;&#39;" + e + "</w:p>"},
      {"tab\there\r\nCR", "", "<w:p>" + r + "tab&#x9;here&#xD;" + e + br + r + "CR" + e + "</w:p>"},
      {"中文  两个空格", "", "<w:p>" + r + "中文  两个空格" + e + "</w:p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(wordParagraph(c.text, c.style), c.xml) << c.text;
}

// ---- Word ----

TEST(Word, TitleOnlyGivesFivePartsAndABodyOfTitleAndSection) {
  Spec s = docSpec();
  s.Title = "<&>";
  const zelt::Result<Parts> parts = wordParts(s);
  ASSERT_TRUE(parts.ok());
  EXPECT_THAT(names(*parts), ElementsAre("[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                         "word/document.xml", "word/styles.xml"));
  expectXmlForm(*parts);
  const std::string& doc = parts->at("word/document.xml");
  EXPECT_EQ(between(doc, "<w:body>", "</w:body>"),
            wordParagraph("<&>", "Title") +
                "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1200\" w:right=\"1200\" "
                "w:bottom=\"1200\" w:left=\"1200\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>");
  EXPECT_THAT(doc, HasSubstr("&lt;&amp;&gt;"));
  EXPECT_THAT(doc, HasSubstr("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"));
  EXPECT_EQ(parts->at("_rels/.rels"),
            relationships({rel("document", "officeDocument", "word/document.xml")}));
  EXPECT_EQ(parts->at("word/_rels/document.xml.rels"), relationships({rel("styles", "styles", "styles.xml")}));
  EXPECT_EQ(parts->at("[Content_Types].xml"),
            contentTypes(false, {{"word/document.xml", "wordprocessingml.document.main"},
                                 {"word/styles.xml", "wordprocessingml.styles"}}));
  const std::string& styles = parts->at("word/styles.xml");
  EXPECT_THAT(styles, HasSubstr("<w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Microsoft YaHei\"/><w:sz w:val=\"22\"/>"));
  EXPECT_THAT(styles, HasSubstr("<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:rPr>"
                                "<w:b/><w:color w:val=\"166B50\"/><w:sz w:val=\"36\"/></w:rPr></w:style>"));
  EXPECT_THAT(styles, HasSubstr("w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"));

  // An empty title still gives the title paragraph.
  const zelt::Result<Parts> untitled = wordParts(docSpec());
  ASSERT_TRUE(untitled.ok());
  EXPECT_THAT(untitled->at("word/document.xml"), HasSubstr("<w:body>" + wordParagraph("", "Title") + "<w:sectPr>"));
}

TEST(Word, BodyOrderParagraphsTablesFigureSources) {
  Spec s = docSpec();
  s.Title = "T";
  s.Paragraphs = {"first", "a\nb"};
  s.Tables = {{.Headers = {"h"}, .Rows = {{"c"}}}};
  s.Shapes = {{.Type = "rect", .X = 1, .Y = 1, .Width = 10, .Height = 10}};
  s.Sources = {{"Doc", "https://example.invalid/a?b&c"}};
  const zelt::Result<Parts> parts = wordParts(s);
  ASSERT_TRUE(parts.ok());
  const std::string body = between(parts->at("word/document.xml"), "<w:body>", "</w:body>");
  const std::size_t title = body.find(wordParagraph("T", "Title"));
  const std::size_t first = body.find(wordParagraph("first", ""));
  const std::size_t second = body.find(wordParagraph("a\nb", ""));
  const std::size_t table = body.find("<w:tbl>");
  const std::size_t afterTable = body.find("</w:tbl>" + wordParagraph("", ""));
  const std::size_t figure = body.find("<w:drawing>");
  const std::size_t heading = body.find(wordParagraph("参考来源", "Heading1"));
  const std::size_t source = body.find(wordParagraph("Doc\nhttps://example.invalid/a?b&c", ""));
  const std::size_t section = body.find("<w:sectPr>");
  EXPECT_EQ(title, 0u);
  EXPECT_LT(title, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, table);
  EXPECT_LT(table, afterTable);
  EXPECT_LT(afterTable, figure);
  EXPECT_LT(figure, heading);
  EXPECT_LT(heading, source);
  EXPECT_LT(source, section);
  EXPECT_NE(section, std::string::npos);
  EXPECT_THAT(body, HasSubstr("https://example.invalid/a?b&amp;c"));
}

TEST(Word, TablesWithHeaderShadingAndRaggedOrEmptyRows) {
  Spec s = docSpec();
  s.Tables = {{.Headers = {"名称", "值"}, .Rows = {{"a", "1"}, {}, {"x", "y", "z"}}},
              {.Headers = {}, .Rows = {}}};
  const zelt::Result<Parts> parts = wordParts(s);
  ASSERT_TRUE(parts.ok());
  const std::string& doc = parts->at("word/document.xml");
  EXPECT_EQ(count(doc, "<w:tbl>"), 2u);
  const std::string first = between(doc, "<w:tbl>", "</w:tbl>");
  EXPECT_TRUE(first.starts_with(
      "<w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" "
      "w:color=\"CBD5E1\"/><w:left w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/><w:bottom w:val=\"single\" "
      "w:sz=\"4\" w:color=\"CBD5E1\"/><w:right w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/><w:insideH "
      "w:val=\"single\" w:sz=\"4\" w:color=\"CBD5E1\"/><w:insideV w:val=\"single\" w:sz=\"4\" "
      "w:color=\"CBD5E1\"/></w:tblBorders></w:tblPr>"))
      << first;
  // The grid has a column for each cell of the widest row.
  EXPECT_EQ(between(first, "<w:tblGrid>", "</w:tblGrid>"),
            "<w:gridCol w:w=\"1800\"/><w:gridCol w:w=\"1800\"/><w:gridCol w:w=\"1800\"/>");
  const std::string headerCell = "<w:tc><w:tcPr><w:tcW w:w=\"1800\" w:type=\"dxa\"/><w:shd w:val=\"clear\" "
                                 "w:fill=\"E8F3EF\"/></w:tcPr>";
  const std::string dataCell = "<w:tc><w:tcPr><w:tcW w:w=\"1800\" w:type=\"dxa\"/></w:tcPr>";
  const std::string rows = first.substr(first.find("</w:tblGrid>") + 12);
  EXPECT_EQ(rows, "<w:tr>" + headerCell + wordParagraph("名称", "") + "</w:tc>" + headerCell +
                      wordParagraph("值", "") + "</w:tc></w:tr>" +
                      "<w:tr>" + dataCell + wordParagraph("a", "") + "</w:tc>" + dataCell + wordParagraph("1", "") +
                      "</w:tc></w:tr>" +
                      // A row without cells keeps one empty cell.
                      "<w:tr>" + dataCell + wordParagraph("", "") + "</w:tc></w:tr>" +
                      // Rows keep as many cells as they have.
                      "<w:tr>" + dataCell + wordParagraph("x", "") + "</w:tc>" + dataCell + wordParagraph("y", "") +
                      "</w:tc>" + dataCell + wordParagraph("z", "") + "</w:tc></w:tr>");
  // A table with neither headers nor rows: one header row of one empty cell, a one-column grid.
  const std::string second = between(doc.substr(doc.find("</w:tbl>") + 8), "<w:tbl>", "</w:tbl>");
  EXPECT_EQ(second.substr(second.find("<w:tblGrid>")),
            "<w:tblGrid><w:gridCol w:w=\"1800\"/></w:tblGrid><w:tr>" + headerCell + wordParagraph("", "") +
                "</w:tc></w:tr>");
  EXPECT_EQ(count(doc, "</w:tbl>" + wordParagraph("", "")), 2u) << "each table is followed by an empty paragraph";
}

TEST(Word, FigureOfChartDiagramOrShapes) {
  Spec withChart = docSpec();
  withChart.Chart = barChart();
  Spec withDiagram = docSpec();
  withDiagram.Diagram = Diagram{.Nodes = {"a", "b"}, .Edges = {{0, 1}}};
  Spec withShape = docSpec();
  withShape.Shapes = {{.Type = "text", .X = 10, .Y = 10, .Text = "hi"}};
  for (const Spec* s : {&withChart, &withDiagram, &withShape}) {
    const zelt::Result<Parts> parts = wordParts(*s);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->size(), 6u);
    EXPECT_EQ(parts->at("word/media/figure.png"), *drawingPNG(*s)) << "the picture of the whole spec";
    EXPECT_THAT(parts->at("[Content_Types].xml"), HasSubstr("<Default Extension=\"png\" ContentType=\"image/png\"/>"));
    EXPECT_EQ(parts->at("word/_rels/document.xml.rels"),
              relationships({rel("styles", "styles", "styles.xml"), rel("figure", "image", "media/figure.png")}));
    const std::string& doc = parts->at("word/document.xml");
    EXPECT_THAT(
        doc,
        HasSubstr(
            "<w:p><w:r><w:drawing><wp:inline "
            "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"><wp:extent "
            "cx=\"5486400\" cy=\"3657600\"/><wp:docPr id=\"1\" name=\"图表\"/><a:graphic "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData "
            "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic "
            "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:nvPicPr><pic:cNvPr id=\"1\" "
            "name=\"figure.png\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"figure\"/><a:stretch>"
            "<a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"5486400\" "
            "cy=\"3657600\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
            "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>"));
  }
  const zelt::Result<Parts> none = wordParts(docSpec());
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->at("[Content_Types].xml"), Not(HasSubstr("png")));
  EXPECT_THAT(none->at("word/document.xml"), Not(HasSubstr("<w:drawing>")));
}

TEST(Word, ZipsItsParts) {
  Spec s = docSpec();
  s.Title = "报告";
  s.Paragraphs = {"p"};
  s.Chart = barChart();
  const zelt::Result<std::string> docx = word(s);
  ASSERT_TRUE(docx.ok());
  const test::ZipArchive archive = test::readZip(*docx);
  ASSERT_TRUE(archive.ok) << archive.fault;
  EXPECT_EQ(archive.parts(), *wordParts(s));
  EXPECT_EQ(archive.names().front(), "[Content_Types].xml");
  EXPECT_EQ(archive.names()[1], "_rels/.rels");
  EXPECT_EQ(*word(s), *docx) << "repeatable to the byte";
  const zelt::Result<std::string> generated = Generate(s);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  EXPECT_EQ(*generated, *docx);
}

// ---- PowerPoint ----

TEST(Presentation, SourcesBecomeTheLastSlide) {
  Spec s = deckSpec({{.Title = "一"}, {.Title = "二", .Bullets = {"b"}}});
  s.Sources = {{"A", "https://a.invalid"}, {"B", "https://b.invalid"}, {"C", "u"}};
  const std::vector<Slide> slides = deckSlides(s);
  ASSERT_EQ(slides.size(), 3u);
  EXPECT_EQ(slides[2].Title, "参考来源");
  EXPECT_THAT(slides[2].Bullets, ElementsAre("A  https://a.invalid", "B  https://b.invalid", "C  u"));
  EXPECT_FALSE(slides[2].Chart);

  const zelt::Result<Parts> parts = presentationParts(s);
  ASSERT_TRUE(parts.ok());
  expectXmlForm(*parts);
  EXPECT_THAT(names(*parts),
              ElementsAre("[Content_Types].xml", "_rels/.rels", "ppt/_rels/presentation.xml.rels", "ppt/presentation.xml",
                          "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                          "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                          "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/_rels/slide2.xml.rels",
                          "ppt/slides/_rels/slide3.xml.rels", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml",
                          "ppt/slides/slide3.xml", "ppt/theme/theme1.xml"));
  const std::string& third = parts->at("ppt/slides/slide3.xml");
  EXPECT_EQ(count(third, "<a:p>"), 4u) << "the title and three bullets";
  EXPECT_THAT(third, HasSubstr("<a:t>参考来源</a:t>"));
  EXPECT_THAT(third, HasSubstr("<a:t>C  u</a:t>"));

  EXPECT_EQ(between(parts->at("ppt/presentation.xml"), "<p:sldIdLst>", "</p:sldIdLst>"),
            "<p:sldId id=\"256\" r:id=\"slide1\"/><p:sldId id=\"257\" r:id=\"slide2\"/>"
            "<p:sldId id=\"258\" r:id=\"slide3\"/>");
  EXPECT_EQ(parts->at("ppt/_rels/presentation.xml.rels"),
            relationships({rel("master", "slideMaster", "slideMasters/slideMaster1.xml"),
                           rel("slide1", "slide", "slides/slide1.xml"), rel("slide2", "slide", "slides/slide2.xml"),
                           rel("slide3", "slide", "slides/slide3.xml")}));
  EXPECT_EQ(parts->at("[Content_Types].xml"),
            contentTypes(true, {{"ppt/presentation.xml", "presentationml.presentation.main"},
                                {"ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster"},
                                {"ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout"},
                                {"ppt/theme/theme1.xml", "theme"},
                                {"ppt/slides/slide1.xml", "presentationml.slide"},
                                {"ppt/slides/slide2.xml", "presentationml.slide"},
                                {"ppt/slides/slide3.xml", "presentationml.slide"}}));
}

TEST(Presentation, MasterLayoutAndTheme) {
  const zelt::Result<Parts> parts = presentationParts(deckSpec({{.Title = "t"}}));
  ASSERT_TRUE(parts.ok());
  const std::string& pres = parts->at("ppt/presentation.xml");
  EXPECT_THAT(pres, HasSubstr("<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"master\"/></p:sldMasterIdLst>"));
  EXPECT_THAT(pres, HasSubstr("</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\" type=\"screen16x9\"/>"
                              "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>"));
  const std::string group =
      "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
      "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/>"
      "</a:xfrm></p:grpSpPr>";
  const std::string& master = parts->at("ppt/slideMasters/slideMaster1.xml");
  EXPECT_THAT(master, HasSubstr("<p:cSld>" + group + "</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" "
                                "tx2=\"dk2\" accent1=\"accent1\""));
  EXPECT_THAT(master, HasSubstr("<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"layout\"/>"
                                "</p:sldLayoutIdLst><p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/>"
                                "</p:txStyles></p:sldMaster>"));
  const std::string& layout = parts->at("ppt/slideLayouts/slideLayout1.xml");
  EXPECT_THAT(layout, HasSubstr(" type=\"blank\" preserve=\"1\"><p:cSld name=\"空白\">" + group +
                                "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>"));
  EXPECT_EQ(parts->at("ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
            relationships({rel("master", "slideMaster", "../slideMasters/slideMaster1.xml")}));
  // A slide master needs a theme.
  EXPECT_EQ(parts->at("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
            relationships({rel("layout", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                           rel("theme", "theme", "../theme/theme1.xml")}));
  const std::string& theme = parts->at("ppt/theme/theme1.xml");
  for (std::string_view scheme : {"<a:dk1>", "<a:lt1>", "<a:dk2>", "<a:lt2>", "<a:accent1>", "<a:accent2>",
                                  "<a:accent3>", "<a:accent4>", "<a:accent5>", "<a:accent6>", "<a:hlink>",
                                  "<a:folHlink>", "<a:majorFont>", "<a:minorFont>"}) {
    EXPECT_EQ(count(theme, scheme), 1u) << scheme;
  }
  for (std::string_view list : {"fillStyleLst", "lnStyleLst", "effectStyleLst", "bgFillStyleLst"}) {
    const std::string items = between(theme, "<a:" + std::string(list) + ">", "</a:" + std::string(list) + ">");
    const std::string_view item = list == "lnStyleLst" ? "<a:ln " : list == "effectStyleLst" ? "<a:effectStyle>" : "<a:solidFill>";
    EXPECT_EQ(count(items, item), 3u) << list << " needs three entries";
  }
}

TEST(Presentation, SlideShapes) {
  const Slide plain{.Title = "Plain & simple", .Bullets = {"one", "二"}};
  const zelt::Result<Parts> parts = presentationParts(deckSpec({plain}));
  ASSERT_TRUE(parts.ok());
  const std::string& slide = parts->at("ppt/slides/slide1.xml");
  EXPECT_THAT(slide, HasSubstr("<p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"F7FBF9\"/></a:solidFill>"
                               "<a:effectLst/></p:bgPr></p:bg><p:spTree><p:nvGrpSpPr>"));
  EXPECT_THAT(slide, HasSubstr("</p:grpSpPr>" +
                               slideText(2, "标题", {"Plain & simple"}, 540000, 350000, 11000000, 1000000, 3000) +
                               slideText(3, "正文", {"one", "二"}, 540000, 1550000, 11000000, 4700000, 1800) +
                               "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>"));
  EXPECT_EQ(parts->at("ppt/slides/_rels/slide1.xml.rels"),
            relationships({rel("layout", "slideLayout", "../slideLayouts/slideLayout1.xml")}));
  EXPECT_THAT(slide, Not(HasSubstr("<p:pic>")));
}

TEST(Presentation, ChartSlideHasANarrowBodyAndItsOwnPicture) {
  Slide charted{.Title = "Chart", .Bullets = {"x"}, .Chart = barChart("Quarter")};
  const zelt::Result<Parts> parts = presentationParts(deckSpec({{.Title = "first"}, charted}));
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->count("ppt/media/chart1.png"), 0u);
  ASSERT_EQ(parts->count("ppt/media/chart2.png"), 1u) << "named by its slide's number";
  Spec picture;
  picture.Title = "Quarter";
  picture.Chart = charted.Chart;
  EXPECT_EQ(parts->at("ppt/media/chart2.png"), *drawingPNG(picture)) << "only the chart, titled by the chart";
  EXPECT_EQ(parts->at("ppt/slides/_rels/slide2.xml.rels"),
            relationships({rel("layout", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                           rel("chart", "image", "../media/chart2.png")}));
  const std::string& slide = parts->at("ppt/slides/slide2.xml");
  EXPECT_THAT(slide, HasSubstr(slideText(3, "正文", {"x"}, 540000, 1550000, 4200000, 4700000, 1800) +
                               "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"图表\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
                               "<p:blipFill><a:blip r:embed=\"chart\"/><a:stretch><a:fillRect/></a:stretch>"
                               "</p:blipFill><p:spPr><a:xfrm><a:off x=\"4900000\" y=\"1600000\"/><a:ext "
                               "cx=\"6700000\" cy=\"4466667\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
                               "</a:prstGeom></p:spPr></p:pic></p:spTree>"));
}

TEST(Presentation, SlideText) {
  const std::string run =
      "<a:p><a:pPr marL=\"0\"><a:spcAft><a:spcPts val=\"1000\"/></a:spcAft></a:pPr><a:r><a:rPr lang=\"zh-CN\" "
      "sz=\"1800\"><a:solidFill><a:srgbClr val=\"164B3A\"/></a:solidFill><a:latin typeface=\"Calibri\"/><a:ea "
      "typeface=\"Microsoft YaHei\"/></a:rPr><a:t>";
  const std::string head =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"7\" name=\"a&#34;b\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>"
      "<a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
      "</a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap=\"square\"/><a:lstStyle/>";
  EXPECT_EQ(slideText(7, "a\"b", {"x<y", ""}, 1, 2, 3, 4, 1800),
            head + run + "x&lt;y</a:t></a:r></a:p>" + run + "</a:t></a:r></a:p></p:txBody></p:sp>");
  // A text body needs a paragraph: a box without texts gets one empty paragraph.
  EXPECT_EQ(slideText(7, "a\"b", {}, 1, 2, 3, 4, 1800), head + "<a:p/></p:txBody></p:sp>");
}

TEST(Presentation, ZipsRepeatablyAndThroughGenerate) {
  Spec s = deckSpec({{.Title = "a", .Chart = barChart()}, {.Title = "b", .Bullets = {"1", "2"}}});
  s.Sources = {{"t", "u"}};
  const zelt::Result<std::string> pptx = presentation(s);
  ASSERT_TRUE(pptx.ok());
  const test::ZipArchive archive = test::readZip(*pptx);
  ASSERT_TRUE(archive.ok) << archive.fault;
  EXPECT_EQ(archive.parts(), *presentationParts(s));
  EXPECT_EQ(archive.names().front(), "[Content_Types].xml");
  EXPECT_EQ(*presentation(s), *pptx);
  EXPECT_EQ(*Generate(s), *pptx);
}

TEST(Presentation, LargestDeck) {
  // 30 slides of 15 bullets, each bullet a long text of CJK and the allowed control characters.
  Spec s = deckSpec({});
  for (int i = 0; i < 30; ++i) {
    Slide slide{.Title = "第" + std::to_string(i + 1) + "页\t<标题>"};
    for (int b = 0; b < 15; ++b) slide.Bullets.push_back("要点\r\n" + std::to_string(b) + std::string(20, 'x'));
    s.Slides.push_back(std::move(slide));
  }
  for (int i = 0; i < 12; ++i) s.Sources.push_back({"来源" + std::to_string(i), "https://example.invalid/" + std::to_string(i)});
  ASSERT_FALSE(s.Validate());
  const zelt::Result<std::string> pptx = Generate(s);
  ASSERT_TRUE(pptx.ok()) << pptx.error().message();
  const test::ZipArchive archive = test::readZip(*pptx);
  ASSERT_TRUE(archive.ok) << archive.fault;
  EXPECT_EQ(archive.parts().count("ppt/slides/slide31.xml"), 1u) << "30 slides and the sources slide";
  EXPECT_THAT(archive.parts().at("ppt/slides/slide1.xml"), HasSubstr("<a:t>第1页&#x9;&lt;标题&gt;</a:t>"));
  EXPECT_THAT(archive.parts().at("ppt/slides/slide1.xml"), HasSubstr("<a:t>要点&#xD;&#xA;0xxxx"));
}

}  // namespace
}  // namespace office
