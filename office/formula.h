// Spreadsheet formulas of a spec's cells (written without the leading "="): the whitelist that
// validation applies (validFormula) and Excel's grammar, which the workbook writer applies
// (excelFormula), over one table of the functions a formula may call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace office {

// A function a formula may call, with the number of arguments Excel takes.
struct SheetFunction {
  std::string_view name;  // upper case
  std::size_t minArgs;
  std::size_t maxArgs;
  // Arguments (0-based) that must be references, -1 for none: the ranges of SUMIF and COUNTIF.
  std::array<int, 2> references;
};

// SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, ROUND, ABS, IF, SUMIF, COUNTIF.
std::span<const SheetFunction> sheetFunctions() noexcept;

// The function named name (upper case), or nullptr.
const SheetFunction* findSheetFunction(std::string_view name) noexcept;

// True when formula uses only the allowed characters (letters, digits, space and
// _ . $ : + * / ( ) , % < > = ^ -; 1 to 500 of them) and every name in it, upper-cased and
// without "$", is a cell reference (one to three letters, a row of one to seven digits without a
// leading zero) or a function of sheetFunctions(). Nothing else of the grammar is checked.
bool validFormula(std::string_view formula);

// True when formula is one that Excel reads: the grammar of its operators, references within its
// grid (XFD1048576), parentheses nested at most 64 deep, and calls of sheetFunctions() with their
// argument counts (SUMIF and COUNTIF over references).
bool excelFormula(std::string_view formula);

}  // namespace office
