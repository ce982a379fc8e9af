// The pages the program carries and the static routes of both servers.
#pragma once

#include <optional>
#include <string_view>

#include "net/http_types.h"

namespace zelt {

// A page the program carries.
struct StaticFile {
  std::string_view body;
  std::string_view contentType;
};
// The embedded file "ui/<name>", or nullopt. The content type follows from the extension.
std::optional<StaticFile> embeddedFile(std::string_view name);

// A GET for a page of the console (local) or the phone page: the page, the phone's redirect
// from "/" to "/phone", or 404.
void servePage(const net::Request& request, net::Response& response, bool local);

}  // namespace zelt
