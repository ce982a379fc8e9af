// Licence texts of the embedded bitmap font, served to the user at "/licenses".
#pragma once

#include <string_view>

namespace office {

// font/NOTICE.txt, font/SOURCE.txt, font/OFL-1.1.txt and font/COPYING, in this order, each
// followed by two line feeds. Built once; the view stays valid for the life of the program.
std::string_view Notices();

}  // namespace office
