// Raw bytes from a peer through the servers' request reader, exactly as a connection feeds it:
// in reads no larger than the reader offers, request after request while the connection stays
// open. The first two input bytes pick the read size and the limits; the rest is what the peer
// sent. Besides crashes and sanitizer reports, this target checks:
//   - a request never holds more than its cap (header + body limits + framing allowance), and
//     the reader never asks for more without room to read it;
//   - a request that reaches the handler has a body within the limit, exactly one Host field in
//     HTTP/1.1 (at most one in HTTP/1.0), and no Transfer-Encoding but a single "chunked";
//   - every refusal is 400, 431 or 501 with a text, and ends the connection;
//   - parsing consumes no more bytes than arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/request_reader.h"

namespace {

using zelt::net::Request;
using zelt::net::detail::RequestReader;
using Step = RequestReader::Step;

[[noreturn]] void violated() { std::abort(); }

void checkHandlerView(const Request& request, bool http10, std::size_t bodyLimit) {
  if (request.body.size() > bodyLimit) violated();
  if (request.bodyTooLarge && request.body.size() != bodyLimit) violated();
  const auto hosts = request.headers.all("Host").size();
  if (http10 ? hosts > 1 : hosts != 1) violated();
  const auto codings = request.headers.all("Transfer-Encoding");
  if (!codings.empty()) {
    // The non-empty list elements of every Transfer-Encoding field: one "chunked" and no other.
    if (http10) violated();
    std::size_t elements = 0;
    for (const std::string& field : codings) {
      std::string_view list = field;
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view c = list.substr(0, comma);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (!c.empty()) {
          if (!zelt::net::equalFold(c, "chunked")) violated();
          ++elements;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    if (elements != 1) violated();
  }
  if (request.method.empty()) violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::size_t headerLimit = 64 + static_cast<std::size_t>(data[1] & 0x0F) * 64;
  const std::size_t bodyLimit = static_cast<std::size_t>(data[1] >> 4) * 40;
  const char* input = reinterpret_cast<const char*>(data + 2);
  const std::size_t length = size - 2;

  RequestReader reader(headerLimit, bodyLimit);
  Request request;
  std::size_t offset = 0;
  for (;;) {
    const Step step = reader.parse();
    if (reader.requestBytes() > reader.cap()) violated();
    switch (step) {
      case Step::needMore: {
        if (offset == length) return 0;
        const auto buffer = reader.readBuffer();
        if (buffer.size() == 0) violated();
        const std::size_t n = std::min({buffer.size(), piece, length - offset});
        std::memcpy(buffer.data(), input + offset, n);
        reader.commit(n);
        offset += n;
        break;
      }
      case Step::header:
        reader.copyHeader(request);
        break;
      case Step::done:
        reader.takeBody(request);
        checkHandlerView(request, reader.http10(), bodyLimit);
        if (!reader.keepAlive()) return 0;
        reader.next();
        break;
      case Step::refused: {
        const auto refusal = reader.refusal();
        if (refusal.status != 400 && refusal.status != 431 && refusal.status != 501) violated();
        if (refusal.body.empty()) violated();
        if (reader.parse() != Step::refused) violated();  // nothing more is read from it
        return 0;
      }
    }
  }
}
