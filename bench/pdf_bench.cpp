// The PDF writer: time and size of
//   - a 100-page document of mixed Chinese and Latin prose (more text than one spec may carry,
//     written by pdfDocument directly),
//   - the largest spec of such prose that validation allows, through Generate,
//   - the most distinct full-width characters that fit in one spec (the largest file a valid
//     spec can ask for), through Generate,
//   - N distinct common characters, each once, for the size per distinct character,
// each with plain and with Flate-compressed streams, and next to libharu writing the same lines
// with a standard font (Helvetica, characters outside ASCII as "?") as a speed reference.
//
// Counters: MiB = file size, of_limit = size / 8 MiB (above 1 Generate refuses the file), pages,
// distinct = distinct code points of the text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef ZELT_HAVE_HPDF
#include <hpdf.h>
#endif

#include "common_hanzi.h"
#include "core/text.h"
#include "font.h"
#include "generate.h"
#include "pdf.h"
#include "spec.h"

namespace {

using office::PdfLine;
using office::PdfStreams;
using office::Spec;

// A fixed pseudo-random sequence (64-bit linear congruential, top bits), so every run writes the
// same documents.
class Rng {
public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  double uniform() { return next() / 2147483648.0; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * static_cast<double>(n)); }

private:
  std::uint64_t state_ = 20240601;
};

std::vector<std::string> commonHanzi() {
  std::vector<std::string> out;
  std::string_view s = bench::kCommonHanzi;
  while (!s.empty()) {
    const zelt::Rune r = zelt::decodeRune(s);
    out.emplace_back(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// Prose of mixed Chinese and Latin: characters drawn by a Zipf law (weight 1 / rank) from the
// 3500 common characters, with a Latin word or number in about one token of eight, and Chinese
// punctuation. 30,000 characters of it hold about 3,000 distinct ones: the upper end of real
// text (technical Chinese of that length holds 700-800, narrative prose 2,000-2,500).
class Prose {
public:
  Prose() : hanzi_(commonHanzi()) {
    double total = 0;
    for (std::size_t k = 0; k < hanzi_.size(); ++k) cumulative_.push_back(total += 1.0 / static_cast<double>(k + 1));
  }

  std::string sentence() {
    static const std::vector<std::string> latin = {
        "API",  "server",    "version 2.1", "PDF",    "Excel", "WeChat", "ID",        "2024",    "OK",
        "CPU",  "report",    "Windows 10",  "HTTP",   "data",  "v3.5.1", "user@example.com", "100%", "GPU",
        "Beta", "RFC 3339", "A4",          "Unicode"};
    std::string out;
    const std::size_t tokens = 8 + rng_.below(20);
    for (std::size_t t = 0; t < tokens; ++t) {
      if (rng_.below(8) == 0) {
        out += ' ';
        out += latin[rng_.below(latin.size())];
        out += ' ';
      } else {
        for (std::size_t n = 1 + rng_.below(3); n > 0; --n) out += hanzi();
      }
      if (t + 1 < tokens && rng_.below(6) == 0) out += "，";
    }
    out += rng_.below(5) == 0 ? "？" : "。";
    return out;
  }

  // A paragraph of about the given number of bytes.
  std::string paragraph(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += sentence();
    return out;
  }

  // A short cell text: a few characters or a number.
  std::string cell() {
    if (rng_.below(3) == 0) return std::to_string(rng_.next() % 100000);
    std::string out;
    for (std::size_t n = 2 + rng_.below(4); n > 0; --n) out += hanzi();
    return out;
  }

private:
  const std::string& hanzi() {
    const double u = rng_.uniform() * cumulative_.back();
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
    return hanzi_[std::min(static_cast<std::size_t>(it - cumulative_.begin()), hanzi_.size() - 1)];
  }

  Rng rng_;
  std::vector<std::string> hanzi_;
  std::vector<double> cumulative_;
};

// Pages of the text of a spec: the writer's rule (a line of size s takes 1.6 s; a baseline below
// 50 starts a new page), plus the figure page.
int pageCount(const Spec& s) {
  int pages = 1;
  double y = office::kPdfTop;
  for (const PdfLine& l : office::pdfLines(s)) {
    const double d = 1.6 * l.size;
    if (y - d < office::kPdfBottom) {
      ++pages;
      y = office::kPdfTop;
    }
    y -= d;
  }
  return pages + (s.Chart || s.Diagram || !s.Shapes.empty() ? 1 : 0);
}

std::size_t distinctCodePoints(const Spec& s) {
  std::vector<char32_t> points;
  for (const PdfLine& l : office::pdfLines(s)) {
    std::string_view t = l.text;
    while (!t.empty()) {
      const zelt::Rune r = zelt::decodeRune(t);
      points.push_back(r.value);
      t.remove_prefix(r.size);
    }
  }
  std::sort(points.begin(), points.end());
  return static_cast<std::size_t>(std::unique(points.begin(), points.end()) - points.begin());
}

Spec pdfSpec(std::string title) {
  Spec s;
  s.Kind = "pdf";
  s.Filename = "document.pdf";
  s.Title = std::move(title);
  return s;
}

office::Table proseTable(Prose& p, int rows) {
  office::Table t{.Headers = {"项目 Item", "负责人 Owner", "状态 Status", "数量 Count"}, .Rows = {}};
  for (int r = 0; r < rows; ++r) t.Rows.push_back({p.cell(), p.cell(), p.cell(), p.cell()});
  return t;
}

// A report of 100 pages: prose paragraphs, two tables and sources. About five times the text a
// spec may carry, so it is written by pdfDocument directly.
Spec hundredPages() {
  Prose p;
  Spec s = pdfSpec("年度技术报告 Annual Technical Report 2024");
  s.Tables.push_back(proseTable(p, 40));
  s.Tables.push_back(proseTable(p, 40));
  s.Sources = {{.Title = "参考资料 Reference", .URL = "https://example.com/report"}};
  while (pageCount(s) < 100) s.Paragraphs.push_back(p.paragraph(600 + s.Paragraphs.size() % 7 * 150));
  return s;
}

// The same kind of report filled up to the spec's size limit (about 20 dense pages).
Spec largestProse() {
  Prose p;
  Spec s = pdfSpec("年度技术报告 Annual Technical Report 2024");
  s.Tables.push_back(proseTable(p, 40));
  s.Sources = {{.Title = "参考资料 Reference", .URL = "https://example.com/report"}};
  while (s.Paragraphs.size() < 100) {
    std::string para = p.paragraph(900);
    s.Paragraphs.push_back(para);
    if (office::canonicalJSON(s).size() > office::kMaxSpecJSON) {
      s.Paragraphs.pop_back();
      break;
    }
  }
  return s;
}

int setPixels(const office::Glyph& g) {
  int n = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < g.width; ++c) n += g.pixel(r, c) ? 1 : 0;
  }
  return n;
}

// The largest file a valid spec can ask for: as many distinct ideographs and Hangul syllables as
// the spec's 96 KiB of JSON holds (three bytes each), those with the most set pixels first.
Spec worstDistinct() {
  std::vector<std::pair<int, char32_t>> glyphs;
  const auto range = [&](char32_t from, char32_t to) {
    for (char32_t c = from; c <= to; ++c) {
      if (const office::Glyph* g = office::fontTable().find(c)) glyphs.emplace_back(-setPixels(*g), c);
    }
  };
  range(0x3400, 0x4DBF);  // CJK extension A
  range(0x4E00, 0x9FFF);  // CJK unified ideographs
  range(0xAC00, 0xD7A3);  // Hangul syllables
  range(0xF900, 0xFAFF);  // CJK compatibility ideographs
  std::sort(glyphs.begin(), glyphs.end());
  Spec s = pdfSpec("");
  std::size_t next = 0;
  while (s.Paragraphs.size() < 100 && next < glyphs.size()) {
    std::string para;
    while (para.size() + 3 <= 12000 && next < glyphs.size()) zelt::appendUtf8(para, glyphs[next++].second);
    s.Paragraphs.push_back(std::move(para));
    const std::size_t over = office::canonicalJSON(s).size();
    if (over > office::kMaxSpecJSON) {
      std::string& last = s.Paragraphs.back();
      const std::size_t cut = (over - office::kMaxSpecJSON + 2) / 3 * 3;
      last.resize(last.size() - std::min(cut, last.size()));
      break;
    }
  }
  return s;
}

// The first n characters of: the common characters, then the rest of the unified ideographs.
Spec distinct(std::size_t n) {
  std::vector<std::string> chars = commonHanzi();
  for (char32_t c = 0x4E00; c <= 0x9FFF && chars.size() < n + 3500; ++c) {
    std::string u;
    zelt::appendUtf8(u, c);
    if (bench::kCommonHanzi.find(u) == std::string_view::npos) chars.push_back(std::move(u));
  }
  Spec s = pdfSpec("");
  std::string para;
  for (std::size_t i = 0; i < n && i < chars.size(); ++i) para += chars[i];
  s.Paragraphs.push_back(std::move(para));
  return s;
}

void report(benchmark::State& state, const Spec& s, std::size_t size) {
  state.counters["MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["of_limit"] = static_cast<double>(size) / static_cast<double>(office::kMaxOutput);
  state.counters["pages"] = pageCount(s);
  state.counters["distinct"] = static_cast<double>(distinctCodePoints(s));
}

void BM_PdfDocument(benchmark::State& state, const Spec& s, PdfStreams streams) {
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string out = office::pdfDocument(s, streams);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, s, size);
}

// Generate: validation (with the canonical JSON size check), the writer and the 8 MiB check.
void BM_Generate(benchmark::State& state, const Spec& s) {
  if (office::Error e = s.Validate()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    const zelt::Result<std::string> out = office::Generate(s);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  report(state, s, size);
  state.counters["spec_KiB"] = static_cast<double>(office::canonicalJSON(s).size()) / 1024.0;
}

#ifdef ZELT_HAVE_HPDF
void ignoreHaruError(HPDF_STATUS, HPDF_STATUS, void*) {}

// The same lines at the same places with Helvetica: one text object per line, as an application
// would use the library. Characters outside printable ASCII become "?".
std::size_t haruDocument(const std::vector<PdfLine>& lines, bool compress) {
  HPDF_Doc pdf = HPDF_New(ignoreHaruError, nullptr);
  if (pdf == nullptr) return 0;
  if (compress) HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  HPDF_Font font = HPDF_GetFont(pdf, "Helvetica", nullptr);
  HPDF_Page page = nullptr;
  double y = office::kPdfTop;
  std::string ascii;
  for (const PdfLine& l : lines) {
    const double d = 1.6 * l.size;
    if (page == nullptr || y - d < office::kPdfBottom) {
      page = HPDF_AddPage(pdf);
      HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
      y = office::kPdfTop;
    }
    if (!l.text.empty()) {
      ascii.clear();
      std::string_view t = l.text;
      while (!t.empty()) {
        const zelt::Rune r = zelt::decodeRune(t);
        ascii += r.value >= 0x20 && r.value < 0x7F ? static_cast<char>(r.value) : '?';
        t.remove_prefix(r.size);
      }
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(l.size));
      HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(office::kPdfLeft), static_cast<HPDF_REAL>(y), ascii.c_str());
      HPDF_Page_EndText(page);
    }
    y -= d;
  }
  HPDF_SaveToStream(pdf);
  const std::size_t size = HPDF_GetStreamSize(pdf);
  HPDF_Free(pdf);
  return size;
}

void BM_Libharu(benchmark::State& state, const Spec& s, bool compress) {
  const std::vector<PdfLine> lines = office::pdfLines(s);
  std::size_t size = 0;
  for (auto _ : state) {
    size = haruDocument(lines, compress);
    benchmark::DoNotOptimize(size);
  }
  report(state, s, size);
}
#endif

const Spec& hundred() {
  static const Spec s = hundredPages();
  return s;
}
const Spec& largest() {
  static const Spec s = largestProse();
  return s;
}
const Spec& worst() {
  static const Spec s = worstDistinct();
  return s;
}

BENCHMARK_CAPTURE(BM_PdfDocument, hundred_pages_flate, hundred(), PdfStreams::flate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfDocument, hundred_pages_plain, hundred(), PdfStreams::plain)->Unit(benchmark::kMillisecond);
#ifdef ZELT_HAVE_HPDF
BENCHMARK_CAPTURE(BM_Libharu, hundred_pages_plain, hundred(), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libharu, hundred_pages_flate, hundred(), true)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(BM_Generate, largest_prose, largest())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfDocument, largest_prose_plain, largest(), PdfStreams::plain)->Unit(benchmark::kMillisecond);
#ifdef ZELT_HAVE_HPDF
BENCHMARK_CAPTURE(BM_Libharu, largest_prose_plain, largest(), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libharu, largest_prose_flate, largest(), true)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(BM_Generate, worst_distinct, worst())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfDocument, worst_distinct_flate, worst(), PdfStreams::flate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PdfDocument, worst_distinct_plain, worst(), PdfStreams::plain)->Unit(benchmark::kMillisecond);
#ifdef ZELT_HAVE_HPDF
BENCHMARK_CAPTURE(BM_Libharu, worst_distinct_plain, worst(), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libharu, worst_distinct_flate, worst(), true)->Unit(benchmark::kMillisecond);
#endif

void BM_Distinct(benchmark::State& state, PdfStreams streams) {
  const Spec s = distinct(static_cast<std::size_t>(state.range(0)));
  BM_PdfDocument(state, s, streams);
}
BENCHMARK_CAPTURE(BM_Distinct, flate, PdfStreams::flate)
    ->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Arg(3500)->Arg(5000)->Arg(10000)->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Distinct, plain, PdfStreams::plain)
    ->Arg(500)->Arg(1000)->Arg(2000)->Arg(3000)->Arg(3500)->Arg(5000)->Arg(10000)->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
