#include "plain_text.h"

#include <vector>

namespace office {

std::string plainText(const Spec& spec) {
  std::string out = spec.Title;
  out.push_back('\n');
  for (const std::string& p : spec.Paragraphs) {
    out.push_back('\n');
    out.append(p);
    out.push_back('\n');
  }
  const auto appendRecord = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back('\t');
      out.append(fields[i]);
    }
    out.push_back('\n');
  };
  for (const Table& table : spec.Tables) {
    appendRecord(table.Headers);
    for (const auto& row : table.Rows) appendRecord(row);
  }
  if (!spec.Sources.empty()) {
    out.append("\n参考来源\n");
    for (const Source& source : spec.Sources) {
      out.append(source.Title);
      out.push_back(' ');
      out.append(source.URL);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace office
