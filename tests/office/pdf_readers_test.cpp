// The PDF writer's files read by programs that nobody here wrote: qpdf checks the structure,
// pdftotext extracts the text, pdffonts lists the fonts and pdftoppm renders the pages.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/process.h"
#include "core/text.h"
#include "pdf.h"
#include "spec.h"
#include "support/sandbox.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

using ::testing::HasSubstr;

Spec pdfSpec(std::string title, std::vector<std::string> paragraphs = {}) {
  Spec s;
  s.Kind = "pdf";
  s.Filename = "doc.pdf";
  s.Title = std::move(title);
  s.Paragraphs = std::move(paragraphs);
  return s;
}

std::string distinctHanzi(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) zelt::appendUtf8(s, static_cast<char32_t>(0x4E00 + i));
  return s;
}

// Mixed Chinese and Latin prose over several pages, characters outside plane 0, a table, sources
// and a chart: everything the writer lays out.
Spec everythingSpec() {
  Spec s = pdfSpec("季度报告 Quarterly Report",
                   {"本季度收入增长了12%，主要来自 Windows 10 和 Windows 11 用户。",
                    "Emoji 😀 and the rare character 𠀀 are drawn as question marks but copy as themselves.",
                    distinctHanzi(300)});
  std::string longer;
  for (int i = 0; i < 40; ++i) longer += "第" + std::to_string(i) + "行：服务器 server-" + std::to_string(i) + " 运行正常。\n";
  s.Paragraphs.push_back(longer);
  s.Tables = {{.Headers = {"名称 Name", "数量 Count"}, .Rows = {{"苹果 apple", "3"}, {"香蕉 banana", "5"}}}};
  s.Sources = {{.Title = "统计局 Bureau", .URL = "https://example.com/stats"}};
  s.Chart = Chart{.Type = "bar", .Title = "收入 Revenue", .Labels = {"一月", "二月"}, .Series = {{.Name = "2024", .Values = {3, 5}}}};
  return s;
}

int pageCount(const std::string& file) {
  static const std::regex count("/Type /Pages /Kids \\[[0-9 R]*\\] /Count ([0-9]+) >>");
  std::smatch m;
  return std::regex_search(file, m, count) ? std::stoi(m[1]) : 0;
}

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

// A PPM (P6) or PGM (P5) picture as pdftoppm writes it.
struct Picture {
  int width = 0, height = 0, channels = 0;
  std::string pixels;

  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(pixels.data()) +
           (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
               static_cast<std::size_t>(channels);
  }
};

Picture readPnm(const std::string& bytes) {
  Picture p;
  static const std::regex header("P([56])\\s+([0-9]+)\\s+([0-9]+)\\s+255\\s");
  std::smatch m;
  if (!std::regex_search(bytes, m, header, std::regex_constants::match_continuous)) return p;
  p.channels = m[1] == "6" ? 3 : 1;
  p.width = std::stoi(m[2]);
  p.height = std::stoi(m[3]);
  p.pixels = bytes.substr(static_cast<std::size_t>(m.length(0)));
  if (p.pixels.size() != static_cast<std::size_t>(p.width * p.height * p.channels)) p = {};
  return p;
}

class PdfReaders : public zelt::test::SandboxTest {
protected:
  // The readers are Linux programs. On Windows (and under Wine) they are usually absent, and the
  // test is skipped there; elsewhere a missing reader fails it (scripts/setup installs them).
  void SetUp() override {
#ifdef _WIN32
    for (std::string_view tool : {"qpdf", "pdftotext", "pdffonts", "pdftoppm"}) {
      if (!zelt::findExecutable(tool)) GTEST_SKIP() << "runs " << tool << ", a Linux program this system does not have";
    }
#endif
  }

  zelt::ProcessResult run(std::string_view tool, std::vector<std::string> args) {
    const auto program = zelt::findExecutable(tool);
    if (!program) {
      ADD_FAILURE() << tool << " is not installed (scripts/setup installs it)";
      return {};
    }
    zelt::ProcessSpec spec{.program = *program, .args = std::move(args)};
    spec.timeLimit = std::chrono::seconds(60);
    spec.outputLimit = 4 * 1024 * 1024;
    zelt::Result<zelt::ProcessResult> r = zelt::runProcess(zelt::Context(), spec);
    if (!r.ok()) {
      ADD_FAILURE() << tool << ": " << r.error().message();
      return {};
    }
    return std::move(r).value();
  }

  // Renders one page (1-based) with pdftoppm at the given resolution; colour or grey.
  Picture render(const std::filesystem::path& file, int page, int dpi, bool colour) {
    const std::string root = (sandbox / ("page" + std::to_string(page))).string();
    std::vector<std::string> args = {"-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
                                     "-singlefile"};
    if (!colour) args.push_back("-gray");
    args.push_back(file.string());
    args.push_back(root);
    const zelt::ProcessResult r = run("pdftoppm", args);
    EXPECT_TRUE(r.succeeded()) << "page " << page << ": " << r.errorOutput;
    EXPECT_EQ(r.errorOutput, "") << "page " << page;
    const Picture p = readPnm(zelt::test::Sandbox::read(root + (colour ? ".ppm" : ".pgm")));
    EXPECT_GT(p.width, 0) << "page " << page << " did not render";
    return p;
  }
};

TEST_F(PdfReaders, QpdfFindsNoFaultInAnyKindOfDocument) {
  Spec empty = pdfSpec("");
  Spec twoFonts = pdfSpec(distinctHanzi(241), {std::string(60, '\n') + "end"});
  Spec figureOnly = pdfSpec("");
  figureOnly.Shapes = {{.Type = "ellipse", .X = 100, .Y = 100, .Width = 300, .Height = 200}};
  Spec everything = everythingSpec();
  int n = 0;
  for (const Spec* s : {&empty, &twoFonts, &figureOnly, &everything}) {
    for (PdfStreams streams : {PdfStreams::flate, PdfStreams::plain}) {
      const std::string name = "doc" + std::to_string(n++) + ".pdf";
      const auto file = sandbox.write(name, pdfDocument(*s, streams));
      const zelt::ProcessResult r = run("qpdf", {"--check", file.string()});
      EXPECT_EQ(r.exitCode, 0) << name << ": " << r.output << r.errorOutput;
      EXPECT_THAT(r.output, HasSubstr("No syntax or stream encoding errors found")) << name;
      EXPECT_THAT(r.output, HasSubstr("PDF Version: 1.4")) << name;
    }
  }
}

// Compressed or plain, the streams are the same once decoded, as qpdf decodes them: every stream
// object of the compressed file (glyph procedures, ToUnicode maps, page contents, the figure)
// decodes to the same bytes as the same object of the plain file.
TEST_F(PdfReaders, QpdfDecodesCompressedAndPlainStreamsAlike) {
  Spec common = pdfSpec("", {distinctHanzi(3500)});
  Spec twoFonts = pdfSpec(distinctHanzi(241), {std::string(60, '\n') + "end"});
  Spec everything = everythingSpec();
  int n = 0;
  for (const Spec* s : {&common, &twoFonts, &everything}) {
    const std::string name = "doc" + std::to_string(n++);
    std::map<std::string, std::map<int, std::string>> decoded;  // by form, stream data by object
    for (const auto& [form, streams] : {std::pair{"flate", PdfStreams::flate}, std::pair{"plain", PdfStreams::plain}}) {
      const auto file = sandbox.write(name + "-" + form + ".pdf", pdfDocument(*s, streams));
      const std::filesystem::path dir = sandbox / (name + "-" + form);
      std::filesystem::create_directories(dir);
      // Each stream's decoded data goes to a file "s-<object number>".
      const zelt::ProcessResult r = run("qpdf", {"--json=2", "--json-stream-data=file",
                                                 "--json-stream-prefix=" + (dir / "s").string(),
                                                 "--decode-level=generalized", file.string()});
      ASSERT_EQ(r.exitCode, 0) << name << " " << form << ": " << r.errorOutput;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string leaf = entry.path().filename().string();
        decoded[form][std::stoi(leaf.substr(2))] = zelt::test::Sandbox::read(entry.path());
      }
    }
    const std::map<int, std::string>& plain = decoded["plain"];
    const std::map<int, std::string>& flate = decoded["flate"];
    ASSERT_EQ(flate.size(), plain.size()) << name;
    EXPECT_GT(flate.size(), 3u) << name;
    for (const auto& [object, data] : flate) {
      ASSERT_TRUE(plain.count(object)) << name << ": object " << object;
      EXPECT_TRUE(data == plain.at(object)) << name << ": object " << object << " decodes differently";
    }
  }
}

std::string joinedText(const Spec& s) {
  std::string text;
  for (const PdfLine& l : pdfLines(s)) text += l.text;
  return text;
}

TEST_F(PdfReaders, PdftotextExtractsTheTextInReadingOrder) {
  const Spec s = everythingSpec();
  const std::string pdf = pdfDocument(s);
  ASSERT_GE(pageCount(pdf), 3);
  const auto file = sandbox.write("doc.pdf", pdf);
  // In content order (-raw) and by position on the page (-layout): every laid-out line in order,
  // CJK included, and the characters outside plane 0 as themselves. The reader decides on its own
  // where words break, so white space is left out of the comparison of the whole text.
  for (const char* mode : {"-raw", "-layout"}) {
    const zelt::ProcessResult r = run("pdftotext", {mode, "-enc", "UTF-8", file.string(), "-"});
    ASSERT_TRUE(r.succeeded()) << mode << ": " << r.errorOutput;
    EXPECT_EQ(withoutSpace(r.output), withoutSpace(joinedText(s))) << mode << ":\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr("季度报告 Quarterly Report\n")) << mode;
    EXPECT_THAT(r.output, HasSubstr("Emoji 😀 and the rare character 𠀀 are drawn")) << mode;
    EXPECT_THAT(r.output, HasSubstr("第39行：服务器 server-39 运行正常。\n")) << mode;
    EXPECT_THAT(r.output, HasSubstr("名称 Name | 数量 Count\n")) << mode;
  }
}

TEST_F(PdfReaders, PdftotextDefaultModeReadsADocumentOfOneFont) {
  // The default mode groups text into blocks by font size, and guesses the size of a Type 3
  // font from the width of its first glyph: a font whose code 1 is half-width (a space or a
  // Latin letter, as in the first font of most documents) looks half as large as one whose
  // code 1 is a Chinese character, so a line that mixes the two can be split into blocks that
  // come out of order. With one font (up to 240 distinct characters) it reads in order.
  Spec s = pdfSpec("季度报告 Quarterly Report",
                   {"本季度收入增长了12%，主要来自 Windows 10 和 Windows 11 用户。", "第二段 second paragraph."});
  s.Tables = {{.Headers = {"名称 Name", "数量 Count"}, .Rows = {{"苹果 apple", "3"}}}};
  const auto file = sandbox.write("doc.pdf", pdfDocument(s));
  const zelt::ProcessResult r = run("pdftotext", {"-enc", "UTF-8", file.string(), "-"});
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  EXPECT_EQ(withoutSpace(r.output), withoutSpace(joinedText(s))) << r.output;
  EXPECT_THAT(r.output, HasSubstr("本季度收入增长了12%，主要来自 Windows 10 和 Windows 11 用户。\n"));
}

TEST_F(PdfReaders, PdffontsListsEmbeddedType3FontsWithUnicodeMaps) {
  const auto file = sandbox.write("doc.pdf", pdfDocument(pdfSpec(distinctHanzi(241), {"Latin text"})));
  const zelt::ProcessResult r = run("pdffonts", {file.string()});
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  // name, type, encoding, embedded, subset, unicode map, object number: one line per font.
  static const std::regex font("\\[none\\] +Type 3 +Custom +yes +no +yes +[0-9]+ +0\n");
  const auto begin = std::sregex_iterator(r.output.begin(), r.output.end(), font);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << r.output;
}

TEST_F(PdfReaders, PdftoppmRendersEveryPageAndTextPagesAreNotBlank) {
  const std::string pdf = pdfDocument(everythingSpec());
  const int pages = pageCount(pdf);
  ASSERT_GE(pages, 3);
  const auto file = sandbox.write("doc.pdf", pdf);
  for (int page = 1; page <= pages; ++page) {
    const Picture p = render(file, page, 30, false);
    ASSERT_EQ(p.channels, 1);
    EXPECT_EQ(p.width, 248) << "A4 at 30 dpi";  // 595 points
    EXPECT_EQ(p.height, 351);                    // 842 points
    std::size_t dark = 0;
    for (unsigned char v : p.pixels) dark += v < 160 ? 1 : 0;
    EXPECT_GT(dark, 50u) << "page " << page << " is blank";
  }
}

TEST_F(PdfReaders, FigurePageShowsTheDrawing) {
  // A red rectangle over the middle of the canvas and a blue one in its top left corner.
  Spec s = pdfSpec("");
  s.Shapes = {{.Type = "rect", .X = 250, .Y = 250, .Width = 500, .Height = 500, .Color = "#E01010"},
              {.Type = "rect", .X = 0, .Y = 0, .Width = 100, .Height = 100, .Color = "#1020E0"}};
  const std::string pdf = pdfDocument(s);
  ASSERT_EQ(pageCount(pdf), 2);
  const auto file = sandbox.write("figure.pdf", pdf);
  const Picture p = render(file, 2, 72, true);  // one pixel per point
  ASSERT_EQ(p.channels, 3);
  ASSERT_EQ(p.width, 595);
  ASSERT_EQ(p.height, 842);
  // The picture spans x 48 to 547 and, from the top of the page, 89.3 to 422 (1200 x 800 canvas
  // pixels at 0.4158 points each). Canvas (600, 400) is at (297.5, 255.7); canvas (60, 40), in the
  // blue rectangle, at (73, 106); below the picture the page is white.
  struct Probe {
    int x, y;
    unsigned char r, g, b;
  };
  for (const Probe& probe : {Probe{297, 255, 0xE0, 0x10, 0x10}, Probe{73, 106, 0x10, 0x20, 0xE0},
                             Probe{297, 600, 0xFF, 0xFF, 0xFF}, Probe{20, 255, 0xFF, 0xFF, 0xFF}}) {
    const unsigned char* px = p.at(probe.x, probe.y);
    EXPECT_NEAR(px[0], probe.r, 8) << probe.x << "," << probe.y;
    EXPECT_NEAR(px[1], probe.g, 8) << probe.x << "," << probe.y;
    EXPECT_NEAR(px[2], probe.b, 8) << probe.x << "," << probe.y;
  }
}

}  // namespace
}  // namespace office
