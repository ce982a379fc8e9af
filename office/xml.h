// XML text shared by every writer of XML (the Office Open XML parts and SVG).
#pragma once

#include <string>
#include <string_view>

namespace office {

// The declaration that starts every XML part and SVG file.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// text escaped for XML content and attribute values: "&", "<", ">", the double quote and the
// apostrophe as entities, TAB, LF and CR as character references (so that attribute values keep
// them); characters that XML 1.0 does not allow and invalid UTF-8 become U+FFFD.
std::string esc(std::string_view text);

}  // namespace office
