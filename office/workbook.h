// The Excel workbook ("xlsx") of a spec's sheets, and its native chart.
//
// Cells are written as inline strings, numbers or formulas with one of five fixed styles, every
// sheet has a frozen header row, and a spec with a chart gets one more sheet, "图表数据", with the
// chart's data and a native chart on its first sheet. Formulas carry no cached values: the
// workbook asks the spreadsheet program to compute everything when it opens the file.
//
// Two things that validation lets through would make Excel repair the file, and are mended here:
//   - sheet names (sheetNames): Excel refuses a leading or trailing apostrophe, the characters
//     [ ] : * ? / \ and control characters, and more than 31 UTF-16 code units;
//   - formulas (excelFormula, formula.h): the whitelist checks only characters and names, so "SUM(A1" or
//     "IF(A1)" pass it; a formula that Excel could not read is written as the text "=" and the
//     formula instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "spec.h"
#include "zip.h"

namespace office {

// Column letters of the 1-based column k: 1 is A, 26 is Z, 27 is AA, 64 is BL.
std::string columnLetters(std::size_t k);

// The text of a number in a sheet or a chart cache: shortest round-trip digits, exponent form
// (1e+06, 1.5e-05) from a decimal exponent below -4 or of 6 and above.
std::string numberText(double v);

// The names under which the spec's sheets are written, in order. A name that Excel accepts is
// kept; another one has its refused characters (control characters and [ ] : * ? / \) replaced
// by "_", is cut to 31 UTF-16 code units (never inside a character) and loses its leading and
// trailing apostrophes; an empty result becomes "Sheet" and the sheet's number. A changed name
// that then equals another sheet's name or "图表数据", ignoring case (zelt::foldedCase, the same
// folding as validation's), gets "(2)", "(3)", ... added.
std::vector<std::string> sheetNames(const Spec& spec);

// The chart part of a chart whose data lies on the sheet "图表数据".
std::string chartXML(const Chart& chart);

// The parts of the workbook of a validated spec.
Parts workbookParts(const Spec& spec);

// The zipped workbook.
zelt::Result<std::string> spreadsheet(const Spec& spec);

}  // namespace office
