// HTTP client on libcurl: an in-memory cookie jar shared by copies of the client, redirects
// never followed (the redirect reply is returned as the reply), a time limit per call, a body
// limit read as limit + 1, an optional dial override, the system's certificate store plus an
// optional extra CA, TLS 1.2 minimum.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_types.h"

namespace zelt::net {

// Dial a different host and port than the URL names, while TLS still names and verifies the
// URL's host (libcurl's CURLOPT_CONNECT_TO).
struct DialOverride {
  std::string host;  // IP literal or host name
  std::uint16_t port = 0;  // 0: the URL's port
};

// A zero time limit means no limit of its own (the context's deadline still applies).
struct ClientOptions {
  std::chrono::milliseconds timeout{15000};        // whole call
  std::chrono::milliseconds connectTimeout{6000};  // TCP and TLS connect
  std::string extraCaPem;  // trusted in addition to the system store (tests: the test CA)
  bool useSystemCa = true;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::size_t bodyLimit = 1 << 20;  // reply bytes kept; one more is read to detect excess
  std::optional<std::chrono::milliseconds> timeout;         // replaces the client's limit
  std::optional<std::chrono::milliseconds> connectTimeout;  // replaces the client's limit
  std::optional<DialOverride> dial;
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;           // at most bodyLimit + 1 bytes
  bool bodyTooLarge = false;  // more than bodyLimit bytes arrived
  // The status and header arrived but the body did not end well (connection lost, time limit,
  // stop); `body` holds what arrived and send()'s ClientError says why.
  bool bodyIncomplete = false;
};

// Why a call produced no reply. The caller chooses the user-facing message.
enum class TransportFailure { none, cancelled, timedOut, connect, tls, other };

struct ClientError {
  TransportFailure kind = TransportFailure::none;
  std::string detail;  // libcurl's text, for diagnostics only
};

class HttpClient {
public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A client with other options that shares this client's cookie jar.
  std::unique_ptr<HttpClient> copyWith(ClientOptions options) const;
  const ClientOptions& options() const noexcept;

  // Performs one call. A reply of any status is a reply; only a failure to get one is an error.
  // The context's stop and deadline end the call early. Thread-safe. Idle connections are kept
  // for later calls of the same client (not shared with copies).
  std::optional<ClientReply> send(const ClientRequest& request, const Context& context,
                                  ClientError* error = nullptr) const;

  // Cookies currently in the jar, for tests and diagnostics ("name=value" per cookie).
  std::vector<std::string> cookies() const;

  struct Shared;
  struct Impl;

private:
  HttpClient(ClientOptions options, std::shared_ptr<Shared> shared);
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Impl> impl_;  // declared last: its handles go before the shared jar
};

}  // namespace zelt::net
