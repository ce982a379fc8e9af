#include "csv.h"

#include <vector>

#include "core/numbers.h"
#include "core/text.h"

namespace office {
namespace {

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A plain loop: find_first_of would search the set once for every character of the field.
  for (const char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return zelt::isSpace(zelt::decodeRune(field).value);
}

bool needsGuard(std::string_view field) {
  const std::size_t start = field.find_first_not_of(" \t\r\n");
  const bool formulaLike = start != std::string_view::npos && std::string_view("=+-@").find(field[start]) != std::string_view::npos;
  const bool controlFirst = !field.empty() && (field[0] == '\t' || field[0] == '\r' || field[0] == '\n');
  return formulaLike || controlFirst;
}

void appendRecord(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendGuardedCsvField(out, fields[i]);
  }
  out += '\n';
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string csvGuard(std::string_view field) {
  if (needsGuard(field)) return "'" + std::string(field);
  return std::string(field);
}

void appendGuardedCsvField(std::string& out, std::string_view field) {
  if (needsGuard(field)) return appendCsvField(out, "'" + std::string(field));
  appendCsvField(out, field);
}

zelt::Result<std::string> csvDocument(const Spec& spec) {
  std::string out = "\xEF\xBB\xBF";
  for (const Table& t : spec.Tables) {
    appendRecord(out, t.Headers);
    for (const std::vector<std::string>& row : t.Rows) appendRecord(out, row);
  }
  if (!spec.Sheets.empty()) {
    std::vector<std::string> record;
    for (const std::vector<Cell>& row : spec.Sheets.front().Rows) {
      record.clear();
      for (const Cell& cell : row) {
        if (!cell.Formula.empty()) {
          record.push_back("=" + cell.Formula);
        } else if (cell.Number) {
          record.push_back(zelt::formatPlain(*cell.Number));
        } else {
          record.push_back(cell.Text);
        }
      }
      appendRecord(out, record);
    }
  }
  return out;
}

}  // namespace office
