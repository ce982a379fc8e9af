#include "notices.h"

#include <string>

#include "font_licences.h"

namespace office {

std::string_view Notices() {
  static const std::string text = [] {
    std::string out;
    for (std::string_view part : {font_licences::notice(), font_licences::source(), font_licences::ofl(),
                                  font_licences::copying()}) {
      out.append(part);
      out.append("\n\n");
    }
    return out;
  }();
  return text;
}

}  // namespace office
