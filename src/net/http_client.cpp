#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

namespace zelt::net {
namespace {

using namespace std::chrono_literals;

// Idle transfers (with their open connections) kept per client.
constexpr std::size_t kIdleHandles = 4;
// How long a kept connection may be reused. Below the usual 30 s idle limit of servers, so a
// connection the server is about to close is not picked for a request.
constexpr long kConnectionMaxAgeSeconds = 25;
// How often a running call looks at its context when nothing else wakes it (a context may run
// on a clock of its own, whose deadline no timer here can see).
constexpr auto kContextPoll = 100ms;

void initCurl() {
  // curl_global_init is not safe to run twice at once; the static runs it once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

long toMillis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 1) ms = 1;
  if (ms > static_cast<decltype(ms)>(std::numeric_limits<long>::max())) {
    return std::numeric_limits<long>::max();
  }
  return static_cast<long>(ms);
}

TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::tls;
    default:
      return TransportFailure::other;
  }
}

// "no_proxy" from the environment, with loopback always exempt: a call to this machine never
// goes through a proxy, whatever the environment says.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

// The state one call's callbacks write into.
struct CallState {
  const Context* context = nullptr;
  std::size_t keep = 0;  // bodyLimit + 1, saturated
  std::size_t limit = 0;
  ClientReply reply;
  bool headerDone = false;  // the blank line after a final (non-1xx) status was seen
  int parsedStatus = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  const size_t total = size * count;
  std::string& body = state->reply.body;
  const size_t room = state->keep > body.size() ? state->keep - body.size() : 0;
  body.append(data, std::min(total, room));
  if (body.size() > state->limit) {
    // One byte past the limit is all we need to know; stop reading.
    state->reply.bodyTooLarge = true;
    return 0;
  }
  return total;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a 1xx or a proxy's answer): only the last one counts.
    state->reply.headers = Headers();
    state->headerDone = false;
    state->parsedStatus = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      state->parsedStatus = status;
    }
    return total;
  }
  std::string text = trim(line);
  if (text.empty()) {
    if (state->parsedStatus >= 200) state->headerDone = true;
    return total;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded continuation of the previous field.
    auto fields = state->reply.headers.fields();
    if (!fields.empty()) {
      fields.back().second += " " + text;
      Headers rebuilt;
      for (auto& [name, value] : fields) rebuilt.add(std::move(name), std::move(value));
      state->reply.headers = std::move(rebuilt);
    }
    return total;
  }
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return total;
  state->reply.headers.add(text.substr(0, colon), trim(std::string_view(text).substr(colon + 1)));
  return total;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<CallState*>(user);
  return state->context->done() ? 1 : 0;
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The trust settings of the client that made the jar. TLS sessions are resumed only by clients
  // that trust the same authorities: a resumed session skips certificate verification, and the
  // extra CA is added where libcurl cannot compare it.
  std::string trust;

  explicit Shared(std::string trustKey) : trust(std::move(trustKey)) {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Shared*>(user);
    self->locks[static_cast<std::size_t>(data) % self->locks.size()].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Shared*>(user);
    self->locks[static_cast<std::size_t>(data) % self->locks.size()].unlock();
  }
};

namespace {

std::string trustKey(const ClientOptions& options) {
  return std::string(options.useSystemCa ? "system\n" : "none\n") + options.extraCaPem;
}

// A call runs its easy handle in a multi handle of its own, so that it can wait with
// curl_multi_poll and be woken at once by a stop request. The multi handle outlives the call and
// keeps its connections open for later calls. The easy handle is made fresh for every call:
// curl_easy_reset would leak the cookie engine's file list in the libcurl we build against.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Transfer() : multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

}  // namespace

struct HttpClient::Impl {
  std::vector<X509*> extraCa;  // parsed once; added to every TLS context
  bool extraCaInvalid = false;
  bool reuseSessions = true;
  std::string noProxy;

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;

  Impl(const ClientOptions& options, const Shared& shared) {
    reuseSessions = trustKey(options) == shared.trust;
    noProxy = noProxyList();
    if (options.extraCaPem.empty()) return;
    BIO* bio = BIO_new_mem_buf(options.extraCaPem.data(), static_cast<int>(std::min<std::size_t>(
                                                              options.extraCaPem.size(), INT_MAX)));
    if (bio == nullptr) {
      extraCaInvalid = true;
      return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extraCa.push_back(cert);
    // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a broken block.
    unsigned long last = ERR_peek_last_error();
    if (extraCa.empty() ||
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      extraCaInvalid = true;
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  ~Impl() {
    for (X509* cert : extraCa) X509_free(cert);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::unique_ptr<Transfer> take() {
    std::unique_ptr<Transfer> t;
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        t = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!t) t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    return t;
  }
  // Takes back a transfer whose easy handle is no longer in its multi handle.
  void give(std::unique_ptr<Transfer> t) {
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);  // with every pointer into the call
    t->easy = nullptr;
    if (t->multi == nullptr) return;
    std::lock_guard lock(mu);
    if (idle.size() < kIdleHandles) idle.push_back(std::move(t));
  }
};

namespace {

struct TlsSetup {
  const HttpClient::Impl* impl;
  bool useSystemCa;
};

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* setup = static_cast<const TlsSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (!setup->useSystemCa) {
    X509_STORE* empty = X509_STORE_new();
    if (empty == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, empty);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : setup->impl->extraCa) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      ERR_clear_error();  // already present
    }
  }
  return CURLE_OK;
}

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// "urlhost:urlport:host:port" for CURLOPT_CONNECT_TO, or empty when the URL cannot be read.
std::string connectTo(const std::string& url, const DialOverride& dial) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string out;
  CurlText host, port;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host.text, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string target = dial.host;
    if (target.find(':') != std::string::npos && target.front() != '[') target = "[" + target + "]";
    const std::string targetPort =
        dial.port != 0 ? std::to_string(dial.port) : std::string(port.text);
    out = std::string(host.text) + ":" + port.text + ":" + target + ":" + targetPort;
  }
  curl_url_cleanup(parsed);
  return out;
}

std::optional<ClientReply> fail(ClientError* error, TransportFailure kind, std::string detail) {
  if (error != nullptr) *error = ClientError{kind, std::move(detail)};
  return std::nullopt;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : HttpClient(options, (initCurl(), std::make_shared<Shared>(trustKey(options)))) {}

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {
  initCurl();
  impl_ = std::make_unique<Impl>(options_, *shared_);
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient> HttpClient::copyWith(ClientOptions options) const {
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), shared_));
}

const ClientOptions& HttpClient::options() const noexcept { return options_; }

std::optional<ClientReply> HttpClient::send(const ClientRequest& request, const Context& context,
                                            ClientError* error) const {
  if (error != nullptr) *error = ClientError{};
  if (context.stopped()) return fail(error, TransportFailure::cancelled, "stopped before the call");
  if (shared_->share == nullptr)
    return fail(error, TransportFailure::other, "cannot set up the cookie jar");
  if (impl_->extraCaInvalid)
    return fail(error, TransportFailure::tls, "the extra CA certificate cannot be read");

  // Time limits: the call's own, capped by what is left of the context.
  std::optional<std::chrono::steady_clock::duration> total;
  const auto own = request.timeout.value_or(options_.timeout);
  if (own > own.zero()) total = own;
  if (auto left = context.remaining()) {
    if (*left <= left->zero())
      return fail(error, TransportFailure::timedOut, "deadline passed before the call");
    if (!total || *left < *total) total = *left;
  }
  std::optional<std::chrono::steady_clock::duration> connect;
  const auto ownConnect = request.connectTimeout.value_or(options_.connectTimeout);
  if (ownConnect > ownConnect.zero()) connect = ownConnect;
  if (total && (!connect || *total < *connect)) connect = total;

  // The request line and header fields.
  if (!isToken(request.method)) return fail(error, TransportFailure::other, "invalid method");
  Slist headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name) || !isFieldValue(value)) {
      return fail(error, TransportFailure::other, "invalid header field " + name);
    }
    // libcurl's syntax for a field with an empty value is "Name;".
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(error, TransportFailure::other, "out of memory");
    }
  }
  // libcurl would add "Expect: 100-continue" to large bodies and a form type to every body.
  if (!request.headers.has("Expect")) addHeader("Expect:");
  if (!request.headers.has("Content-Type")) addHeader("Content-Type:");

  auto transfer = impl_->take();
  if (!transfer->ok()) return fail(error, TransportFailure::other, "cannot set up the call");
  CURL* easy = transfer->easy;

  CallState state;
  state.context = &context;
  state.limit = request.bodyLimit;
  state.keep = request.bodyLimit == std::numeric_limits<std::size_t>::max() ? request.bodyLimit
                                                                            : request.bodyLimit + 1;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  const TlsSetup tls{impl_.get(), options_.useSystemCa};
  std::string connectToLine;
  Slist connectToList;

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, option, value);
  };
  opt(CURLOPT_SHARE, shared_->share);
  opt(CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errorText.data());
  opt(CURLOPT_WRITEFUNCTION, &onBody);
  opt(CURLOPT_WRITEDATA, &state);
  opt(CURLOPT_HEADERFUNCTION, &onHeader);
  opt(CURLOPT_HEADERDATA, &state);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &onProgress);
  opt(CURLOPT_XFERINFODATA, &state);
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_NOPROXY, impl_->noProxy.c_str());
  opt(CURLOPT_TCP_KEEPALIVE, 1L);
  opt(CURLOPT_TCP_KEEPIDLE, 30L);
  opt(CURLOPT_TCP_KEEPINTVL, 30L);
  opt(CURLOPT_MAXAGE_CONN, kConnectionMaxAgeSeconds);
  opt(CURLOPT_TIMEOUT_MS, total ? toMillis(*total) : 0L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, connect ? toMillis(*connect) : 0L);
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->reuseSessions) opt(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!options_.useSystemCa) {
    opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!options_.useSystemCa || !impl_->extraCa.empty()) {
    // A cached store would be shared with other TLS contexts; the extra CA must stay in this one.
    opt(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    opt(CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    opt(CURLOPT_SSL_CTX_DATA, &tls);
  }
  if (request.dial) {
    connectToLine = connectTo(request.url, *request.dial);
    if (connectToLine.empty()) {
      impl_->give(std::move(transfer));
      return fail(error, TransportFailure::other, "invalid URL");
    }
    connectToList.reset(curl_slist_append(nullptr, connectToLine.c_str()));
    opt(CURLOPT_CONNECT_TO, connectToList.get());
  }

  const std::string& method = request.method;
  const bool sendsBody =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      opt(CURLOPT_POSTFIELDS, request.body.data());
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  opt(CURLOPT_HTTPHEADER, headers.get());

  if (set != CURLE_OK) {
    std::string detail = curl_easy_strerror(set);
    impl_->give(std::move(transfer));
    return fail(error, TransportFailure::other, "cannot set up the call: " + detail);
  }

  // Run the transfer, waking at once when the context is stopped.
  CURLM* multi = transfer->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    impl_->give(std::move(transfer));
    return fail(error, TransportFailure::other, "cannot start the call");
  }
  enum class EndedBy { curl, stop, deadline } endedBy = EndedBy::curl;
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(context.stopToken(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode m = curl_multi_perform(multi, &running);
      if (m != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int queued = 0;
        result = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (context.stopped()) {
        endedBy = EndedBy::stop;
        break;
      }
      if (context.expired()) {
        endedBy = EndedBy::deadline;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kContextPoll.count()), nullptr);
    }
  }
  // Removing a handle in the middle of a transfer closes its connection.
  curl_multi_remove_handle(multi, easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connectedAfter = 0;  // microseconds to the TCP connection; 0 when there was none
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  std::string detail = errorText[0] != '\0' ? std::string(errorText.data())
                                            : std::string(curl_easy_strerror(result));
  impl_->give(std::move(transfer));

  ClientReply reply = std::move(state.reply);
  reply.status = static_cast<int>(status);
  if (endedBy == EndedBy::curl && result == CURLE_OK) return reply;
  if (endedBy == EndedBy::curl && result == CURLE_WRITE_ERROR && reply.bodyTooLarge) return reply;

  TransportFailure kind;
  if (endedBy == EndedBy::stop) {
    kind = TransportFailure::cancelled;
    detail = "stopped";
  } else if (endedBy == EndedBy::deadline) {
    kind = TransportFailure::timedOut;
    detail = "deadline passed";
  } else if (result == CURLE_ABORTED_BY_CALLBACK) {
    kind = context.stopped() ? TransportFailure::cancelled : TransportFailure::timedOut;
  } else {
    kind = classify(result);
    // libcurl reports its connect limit as a time-out too. When that limit (not the call's)
    // ran out before any connection was made, nothing was sent: that is a connect failure, which
    // a caller may safely retry elsewhere.
    const bool connectLimitShorter = connect && (!total || *connect < *total);
    if (kind == TransportFailure::timedOut && connectedAfter == 0 && connectLimitShorter &&
        !context.expired()) {
      kind = TransportFailure::connect;
    }
  }
  if (state.headerDone && reply.status >= 200) {
    reply.bodyIncomplete = true;
    if (error != nullptr) *error = ClientError{kind, std::move(detail)};
    return reply;
  }
  return fail(error, kind, std::move(detail));
}

std::vector<std::string> HttpClient::cookies() const {
  std::vector<std::string> out;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return out;
  curl_slist* list = nullptr;
  if (curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share) == CURLE_OK &&
      curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    // Netscape format: domain, subdomains, path, secure, expiry, name, value (tab-separated).
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      std::string_view line(item->data);
      std::vector<std::string_view> parts;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        parts.push_back(line.substr(
            start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      if (parts.size() >= 7) out.push_back(std::string(parts[5]) + "=" + std::string(parts[6]));
    }
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace zelt::net
