#include "front/pages.h"
#include "net/http_server.h"

#include <string>

#include "ui_files.h"

namespace zelt {

namespace {

std::string_view contentTypeFor(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<StaticFile> embeddedFile(std::string_view name) {
  std::optional<std::string_view> bytes = ui::file(name);
  if (!bytes) return std::nullopt;
  return StaticFile{*bytes, contentTypeFor(name)};
}

void servePage(const net::Request& r, net::Response& w, bool local) {
  std::string_view name;
  if (r.path == "/") {
    if (!local) {
      w.status = 302;
      w.headers.set("Location", "/phone");
      w.body.clear();
      return;
    }
    name = "desktop.html";
  } else if (r.path == "/style.css") {
    name = "style.css";
  } else if (local) {
    if (r.path == "/desktop.js") name = "desktop.js";
    if (r.path == "/artifacts") name = "artifacts.html";
    if (r.path == "/artifacts.js") name = "artifacts.js";
  } else {
    if (r.path == "/phone") name = "phone.html";
    if (r.path == "/phone.js") name = "phone.js";
  }
  std::optional<StaticFile> file = name.empty() ? std::nullopt : embeddedFile(name);
  if (!file) return net::notFound(w);
  w.status = 200;
  w.headers.set("Content-Type", std::string(file->contentType));
  w.body.assign(file->body);
}

}  // namespace zelt
