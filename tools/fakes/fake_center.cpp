#include "fakes/fake_center.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "core/token.h"
#include "fakes/test_ca.h"

namespace zelt::test {
namespace {

constexpr std::string_view kCallPrefix = "/api/ai/desktop/native/";
constexpr const char* kNames[] = {"sms/send", "sms/verify", "register", "revoke", "poll", "result", "ai"};

TestHttpsServer::Options serverOptions(const FakeCenter::Options& options) {
  TestHttpsServer::Options out;
  out.names = options.names;
  out.identity = options.identity;
  out.port = options.port;
  return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string textMember(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void jsonReply(net::Response& response, int status, const Json& value) {
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = encodeJson(value);
}

// Four decimal digits, leading zeros kept: the length of the codes the sign-in forms take.
std::string fourDigits() {
  std::string code = std::to_string(randomUint32Below(10000));
  return std::string(4 - code.size(), '0') + code;
}

}  // namespace

// ---- FakeCenter ----

FakeCenter::FakeCenter() : FakeCenter(Options{}) {}

FakeCenter::FakeCenter(Options options) : options_(std::move(options)), server_(serverOptions(options_)) {
  for (const char* name : kNames) {
    const std::string callName = name;
    server_.route("*", std::string(kCallPrefix) + callName,
                  [this, callName](const net::Request& request, net::Response& response) {
                    handle(callName, request, response);
                  });
  }
}

net::ClientOptions FakeCenter::clientOptions() const {
  net::ClientOptions options;
  options.extraCaPem = caPem();
  return options;
}

void FakeCenter::reply(std::string_view name, CannedReply canned) {
  replies(name, std::vector<CannedReply>{std::move(canned)});
}

void FakeCenter::replies(std::string_view name, std::vector<CannedReply> list) {
  if (list.empty()) throw std::invalid_argument("replies needs at least one reply");
  std::lock_guard lock(mu_);
  scripts_.insert_or_assign(std::string(name), Script{std::move(list), 0});
}

void FakeCenter::aiReply(std::string_view path, CannedReply canned) {
  aiReplies(path, std::vector<CannedReply>{std::move(canned)});
}

void FakeCenter::aiReplies(std::string_view path, std::vector<CannedReply> list) {
  if (list.empty()) throw std::invalid_argument("aiReplies needs at least one reply");
  std::lock_guard lock(mu_);
  aiScripts_.insert_or_assign(std::string(path), Script{std::move(list), 0});
}

void FakeCenter::reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  aiScripts_.clear();
}

void FakeCenter::file(std::string path, CannedReply canned) { server_.reply("GET", std::move(path), std::move(canned)); }

CannedReply FakeCenter::message(int status, std::string text) {
  return CannedReply::json(status, encodeJson(Json{{"message", std::move(text)}}));
}

CannedReply FakeCenter::jsonOfSize(std::size_t size) {
  if (size < 10) throw std::invalid_argument("jsonOfSize needs at least 10 bytes");
  std::string body = "{\"pad\":\"";
  body.append(size - 10, 'x');
  body += "\"}";
  return CannedReply::json(200, std::move(body));
}

FakeCenter::Device FakeCenter::makeDevice(std::string name) {
  Device device;
  device.token = (token() + token() + token()).substr(0, 162);
  device.deviceID = token().substr(0, 32);
  device.name = std::move(name);
  devices_.push_back(device);
  return device;
}

FakeCenter::Device FakeCenter::addDevice(std::string name) {
  std::lock_guard lock(mu_);
  return makeDevice(std::move(name));
}

std::vector<FakeCenter::Device> FakeCenter::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

void FakeCenter::queueCommand(Json command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void FakeCenter::offerStep(Json dispatch, Json conversation) {
  if (conversation.is_null()) {
    Json execution = Json::object();
    if (dispatch.is_object() && dispatch.contains("execution_id")) execution["id"] = dispatch["execution_id"];
    execution["state"] = "running";
    conversation = Json{{"id", dispatch.is_object() && dispatch.contains("conversation_id") ? dispatch["conversation_id"] : Json("")},
                        {"title", "测试对话"},
                        {"messages", Json::array()},
                        {"execution", std::move(execution)}};
  }
  std::lock_guard lock(mu_);
  steps_.push_back(Offer{std::move(dispatch), std::move(conversation)});
}

void FakeCenter::requestCancel() {
  std::lock_guard lock(mu_);
  cancel_ = true;
}

bool FakeCenter::revokeDevice(std::string_view deviceID) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (Device& device : devices_) {
      if (device.deviceID == deviceID && !device.revoked) {
        device.revoked = true;
        found = true;
      }
    }
  }
  if (found) emit("revoke", Json{{"device_id", std::string(deviceID)}, {"by", "center"}});
  return found;
}

std::size_t FakeCenter::queuedCommands() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

std::size_t FakeCenter::offeredSteps() const {
  std::lock_guard lock(mu_);
  return steps_.size();
}

std::vector<FakeCenter::ReceiptDelivery> FakeCenter::receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

std::vector<FakeCenter::ReceiptDelivery> FakeCenter::receipts(std::string_view receiptID) const {
  std::lock_guard lock(mu_);
  std::vector<ReceiptDelivery> out;
  for (const ReceiptDelivery& r : receipts_) {
    if (r.receiptID == receiptID) out.push_back(r);
  }
  return out;
}

void FakeCenter::onEvent(EventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void FakeCenter::emit(std::string kind, Json detail) {
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink(Event{std::move(kind), std::move(detail)});
}

Json FakeCenter::pollReply(const Device& device) {
  Json reply = Json{{"device_name", device.name}};
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    const std::string named = textMember(*it, "device_id");
    const bool forAnyone = !it->is_object() || !it->contains("device_id");
    if (!forAnyone && named != device.deviceID) continue;
    Json command = std::move(*it);
    commands_.erase(it);
    if (forAnyone && command.is_object()) command["device_id"] = device.deviceID;
    reply["request"] = std::move(command);
    break;
  }
  if (!steps_.empty()) {
    reply["step"] = steps_.front().dispatch;
    reply["chat"] = steps_.front().conversation;
  }
  if (cancel_) {
    reply["cancel"] = true;
    cancel_ = false;
  }
  return reply;
}

void FakeCenter::recordReceipt(const Call& call) {
  const Json& receipt = call.json["chat"];
  ReceiptDelivery delivery;
  delivery.receiptID = textMember(receipt, "receipt");
  for (const Device& d : devices_) {
    if (!call.token.empty() && d.token == call.token) delivery.deviceID = d.deviceID;
  }
  delivery.body = call.body;
  delivery.receipt = receipt;
  receipts_.push_back(std::move(delivery));
}

void FakeCenter::endOffer(const Call& call) {
  if (!steps_.empty() && textMember(steps_.front().dispatch, "receipt") == textMember(call.json["chat"], "receipt")) {
    steps_.erase(steps_.begin());
  }
}

std::string FakeCenter::deviceOf(std::string_view tokenText) const {
  if (tokenText.empty()) return {};
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.token == tokenText) return d.deviceID;
  }
  return {};
}

bool FakeCenter::isRevoked(std::string_view tokenText) const {
  std::lock_guard lock(mu_);
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const Device& d) { return d.token == tokenText && d.revoked; });
}

std::vector<FakeCenter::Call> FakeCenter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCenter::Call> FakeCenter::calls(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

bool FakeCenter::waitForCalls(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const Call& c) { return c.name == name; })) >= count;
  });
}

void FakeCenter::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<CannedReply> FakeCenter::scripted(std::map<std::string, Script, std::less<>>& scripts,
                                                std::string_view key) {
  auto it = scripts.find(key);
  if (it == scripts.end()) return std::nullopt;
  Script& script = it->second;
  CannedReply canned = script.replies[std::min(script.next, script.replies.size() - 1)];
  ++script.next;
  return canned;
}

void FakeCenter::answer(const CannedReply& canned, net::Response& response) {
  if (canned.delay.count() > 0) server_.pause(canned.delay);
  response.status = canned.status;
  response.headers = canned.headers;
  response.body = canned.body;
}

void FakeCenter::handle(const std::string& name, const net::Request& request, net::Response& response) {
  Call call;
  call.name = name;
  call.method = request.method;
  call.headers = request.headers;
  call.body = request.body;
  if (Result<Json> parsed = parseJson(request.body, request.body.size() + 1)) call.json = std::move(*parsed);
  const std::string authorization = request.headers.get("Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) call.token = authorization.substr(7);
  if (name == "ai") call.aiPath = textMember(call.json, "path");

  std::optional<CannedReply> canned;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (!call.aiPath.empty()) canned = scripted(aiScripts_, call.aiPath);
    if (!canned) canned = scripted(scripts_, name);
    // Every delivery of a receipt is recorded, whatever the answer; one answered 200 ends its
    // step's offer (the default answer does so below, once the token is checked).
    if (name == "result" && call.json.is_object() && call.json.contains("chat")) {
      recordReceipt(call);
      if (canned && canned->status == 200) endOffer(call);
    }
  }
  changed_.notify_all();
  emit("call", Json{{"name", name}, {"device_id", deviceOf(call.token)}});
  if (canned) return answer(*canned, response);
  defaultReply(call, response);
}

void FakeCenter::defaultReply(const Call& call, net::Response& response) {
  const Json ok = Json{{"ok", true}};
  if (call.method != "POST") return jsonReply(response, 405, Json{{"message", "需要 POST 请求"}});
  const std::string& name = call.name;
  if (name == "sms/send") {
    const std::string phone = textMember(call.json, "phone");
    if (phone.empty()) return jsonReply(response, 400, Json{{"message", "手机号格式错误"}});
    std::string code = options_.smsCode;
    if (options_.randomCodes) {
      code = fourDigits();
      std::lock_guard lock(mu_);
      codes_.insert_or_assign(phone, code);
    }
    emit("sms", Json{{"phone", phone}, {"code", code}});
    return jsonReply(response, 200, ok);
  }
  if (name == "sms/verify") {
    const std::string phone = textMember(call.json, "phone");
    std::string expected = options_.smsCode;
    if (options_.randomCodes) {
      std::lock_guard lock(mu_);
      auto it = codes_.find(phone);
      expected = it != codes_.end() ? it->second : std::string();
    }
    const bool accepted = !phone.empty() && !expected.empty() && textMember(call.json, "code") == expected;
    emit("verify", Json{{"phone", phone}, {"ok", accepted}});
    if (!accepted) return jsonReply(response, 400, Json{{"message", "验证码错误"}});
    if (options_.randomCodes) {
      std::lock_guard lock(mu_);
      codes_.erase(phone);
    }
    return jsonReply(response, 200, Json{{"phone", phone}, {"identity_verified", true}});
  }
  if (name == "register") {
    Device device;
    {
      std::lock_guard lock(mu_);
      device = makeDevice(textMember(call.json, "name"));
    }
    emit("register", Json{{"device_id", device.deviceID}, {"name", device.name}});
    return jsonReply(response, 200, Json{{"token", device.token}, {"device_id", device.deviceID}});
  }

  // Every other call needs the token of a device that is still signed in.
  Device device;
  Json reply = ok;
  bool work = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) {
      return !call.token.empty() && d.token == call.token && !d.revoked;
    });
    if (it == devices_.end()) return jsonReply(response, 401, Json{{"message", "设备登录已失效"}});
    if (name == "revoke") it->revoked = true;
    device = *it;
    if (name == "poll") {
      reply = pollReply(device);
      work = reply.contains("request") || reply.contains("step") || reply.contains("cancel");
    }
    if (name == "result" && call.json.is_object() && call.json.contains("chat")) endOffer(call);
  }
  if (name == "revoke") {
    emit("revoke", Json{{"device_id", device.deviceID}, {"by", "client"}});
    return jsonReply(response, 200, ok);
  }
  if (name == "result") {
    if (call.json.is_object() && call.json.contains("chat")) {
      emit("receipt", Json{{"device_id", device.deviceID}, {"receipt", call.json["chat"]}});
    } else {
      emit("result", Json{{"device_id", device.deviceID}, {"body", call.json.is_null() ? Json(call.body) : call.json}});
    }
    return jsonReply(response, 200, ok);
  }
  if (name == "poll") {
    if (work) {
      Json detail = reply;
      detail.erase("device_name");
      detail["device_id"] = device.deviceID;
      emit("poll", std::move(detail));
    }
    return jsonReply(response, 200, reply);
  }
  // "ai"
  emit("ai", Json{{"device_id", device.deviceID}, {"path", call.aiPath}});
  const std::string& path = call.aiPath;
  if (path == "/api/ai/chat" || path == "/api/ai/desktop/chat/action" ||
      (path.rfind("/api/ai/conversations/", 0) == 0 && endsWith(path, "/delete"))) {
    return jsonReply(response, 200, ok);
  }
  if (path == "/api/ai/conversations") return jsonReply(response, 200, Json{{"conversations", Json::array()}});
  jsonReply(response, 404, Json{{"message", "测试中心没有这个 AI 接口的回复"}});
}

// ---- RawTlsServer ----

namespace asio = boost::asio;
using asio::ip::tcp;

struct RawTlsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string response;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::thread thread;

  void serve() {
    while (!stopping.load()) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping.load()) break;
      if (ec) continue;
      asio::ssl::stream<tcp::socket&> stream(socket, tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buffer;
      const std::size_t headerEnd = asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      buffer.consume(buffer.size());
      // Read the body the header announces, so the client is not cut off while still sending.
      std::size_t length = 0;
      std::string lower = data.substr(0, headerEnd);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (auto at = lower.find("content-length:"); at != std::string::npos) {
        length = static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 15, nullptr, 10));
      }
      const std::size_t have = data.size() - headerEnd;
      if (length > have) {
        std::string rest(length - have, '\0');
        asio::read(stream, asio::buffer(rest), ec);
        data += rest;
      }
      {
        std::lock_guard lock(mu);
        requests.push_back(data);
      }
      asio::write(stream, asio::buffer(response), ec);
      // Dropped without a TLS close: the reply ends where the bytes end.
      socket.close(ec);
    }
  }
};

RawTlsServer::RawTlsServer(std::string response) : impl_(std::make_unique<Impl>()) {
  impl_->response = std::move(response);
  const net::TlsIdentity identity = TestCa::instance().issue({"127.0.0.1", "localhost"});
  impl_->tls.use_certificate_chain(asio::buffer(identity.certificatePem));
  impl_->tls.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawTlsServer::~RawTlsServer() {
  impl_->stopping.store(true);
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
}

std::vector<std::string> RawTlsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace zelt::test
