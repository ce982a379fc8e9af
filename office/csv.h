// CSV: the writer of kind "csv", and the field pieces that other CSV files of the client (the
// file tasks' inventory) share with it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "spec.h"

namespace office {

// The CSV bytes of a spec: a UTF-8 byte-order mark, then each table (header row, then its rows)
// and the first sheet's rows (a number in plain decimal, a formula as "=" and the formula);
// comma separated, LF line ends, quoted where needed, and every field guarded (csvGuard).
zelt::Result<std::string> csvDocument(const Spec& spec);

// field, prefixed with "'" when after leading spaces, tabs, CR and LF it begins with "=", "+", "-"
// or "@", or when it begins with TAB, CR or LF itself: a spreadsheet would otherwise read it as
// a formula (formula injection).
std::string csvGuard(std::string_view field);

// Appends field as one CSV field: enclosed in double quotes, inner quotes doubled, when it holds a
// comma, a double quote, CR or LF or begins with white space; as it is otherwise. No guard.
void appendCsvField(std::string& out, std::string_view field);

// appendCsvField(out, csvGuard(field)), without copying a field that needs no guard.
void appendGuardedCsvField(std::string& out, std::string_view field);

}  // namespace office
