#include "center/cloud.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "net/address.h"
#include "system/files.h"
#include "system/paths.h"
#include "system/state_file.h"
#include "system/thread.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/token.h"
#include "front/console_state.h"
#include "front/reply.h"
#include "workspace/tasks.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

using namespace std::chrono_literals;

// ---- Addresses ----

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" or "[v6]:port" from ZELT_CENTER_DIAL_ADDR; a port is required.
std::optional<net::DialOverride> parseDialAddress(std::string_view text) {
  std::optional<HostPort> address = splitHostPort(text);
  if (!address || !address->port) return std::nullopt;
  return net::DialOverride{address->host, *address->port};
}

// The error text of a reply other than 200: the center's "message", or the fixed text.
std::string centerMessage(const std::string& body) {
  Result<Json> doc = parseJson(body, body.size());
  if (doc && doc->is_object()) {
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(kCenterRequestFailed);
}

// The "ai" call for the image path may bring a picture back.
bool wantsImage(std::string_view name, const Json& body) {
  if (name != "ai" || !body.is_object()) return false;
  auto it = body.find("path");
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == kCenterImagePath;
}

bool sameToken(std::string_view a, std::string_view b) { return (a.empty() && b.empty()) || equal(a, b); }

}  // namespace

// ---- Center address ----

Result<std::string> centerBase(std::string_view center) {
  const std::optional<Url> address = parseUrl(center);
  if (!address || address->scheme != "https" || address->userInfo || address->host.empty() || address->query ||
      address->fragment || !(address->path.empty() || address->path == "/")) {
    return Error(std::string(kCenterAddressInvalid));
  }
  std::string base(center);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// ---- Dialling ----

CenterDialer CenterDialer::forDefaultCenter(std::string_view defaultCenter) {
  CenterDialer dialer;
  if (!centerBase(defaultCenter)) return dialer;
  const std::optional<Url> address = parseUrl(defaultCenter);
  dialer.host = lowerAscii(address->host);
  dialer.port = address->port.value_or(443);
  return dialer;
}

std::optional<net::ClientReply> CenterDialer::send(const net::HttpClient& client, net::ClientRequest request,
                                                   const Context& context, net::ClientError* error) const {
  // One time limit for the call, whichever attempts it takes: it becomes the context's deadline
  // and the attempts have none of their own.
  const std::chrono::milliseconds own = request.timeout.value_or(client.options().timeout);
  const Context bounded = own > own.zero() ? context.withTimeout(own) : context;
  request.timeout = 0ms;

  bool toDefault = false;
  if (!host.empty()) {
    if (const std::optional<Url> target = parseUrl(request.url)) {
      const std::uint16_t targetPort = target->port.value_or(target->scheme == "http" ? 80 : 443);
      toDefault = lowerAscii(target->host) == host && targetPort == port;
    }
  }
  if (!toDefault) {
    request.connectTimeout = connectLimit;
    return client.send(request, bounded, error);
  }

  request.connectTimeout = defaultLimit;
  net::ClientError first;
  std::optional<net::ClientReply> reply = client.send(request, bounded, &first);
  // Only when no connection was made is it safe to try elsewhere: nothing has been sent.
  if (!reply && first.kind == net::TransportFailure::connect) {
    const std::optional<std::string> configured =
        fallbackAddress ? fallbackAddress() : getEnv(kCenterDialAddressVariable);
    const std::string text = configured ? trimSpace(*configured) : std::string();
    if (std::optional<net::DialOverride> dial = text.empty() ? std::nullopt : parseDialAddress(text)) {
      request.dial = std::move(dial);
      request.connectTimeout = fallbackLimit;
      net::ClientError second;
      std::optional<net::ClientReply> again = client.send(request, bounded, &second);
      if (again) {
        if (error != nullptr) *error = second;
        return again;
      }
    }
  }
  if (error != nullptr) *error = first;
  return reply;
}

// ---- Construction ----

CloudClient::CloudClient(Agent& agent, CloudOptions options)
    : agent_(agent),
      options_(std::move(options)),
      protector_(options_.protector != nullptr ? *options_.protector : userSecretProtector()),
      dialer_(options_.dialer),
      message_(kCloudSignInHint) {
  if (options_.client != nullptr) {
    // A copy of the given client's settings; the jar is this client's own.
    client_ = std::make_unique<net::HttpClient>(options_.client->options());
    dialPlainly_ = true;
  } else {
    net::ClientOptions settings = options_.transport;
    settings.timeout = options_.callTimeout;
    settings.connectTimeout = dialer_.connectLimit;
    client_ = std::make_unique<net::HttpClient>(settings);
  }
}

CloudClient::~CloudClient() { close(); }

Result<std::unique_ptr<CloudClient>> newCloudClient(Agent& agent, const std::filesystem::path& stateDir,
                                                    std::string_view center, CloudOptions options) {
  Result<std::string> base = centerBase(center);
  if (!base) return base.error();
  std::unique_ptr<CloudClient> cloud(new CloudClient(agent, std::move(options)));
  cloud->base_ = std::move(*base);
  cloud->path_ = stateDir / "cloud.json";
  if (agent.desktop) {
    agent.desktop->setComponentBase(cloud->base_);
    agent.desktop->setActivityListener([c = cloud.get()] { c->wakeLoop(); });
  }

  std::string workspace;
  {
    auto lock = agent.lock();
    workspace = agent.workspace();
  }
  if (Error e = cloud->load(workspace)) return e;
  if (Error e = cloud->loadChatReceipt()) return e;
  if (Error e = cloud->enableDefaultControl()) return e;
  if (!agent.execution) {
    RouterOptions routerOptions = cloud->options_.execution;
    routerOptions.gate = cloud.get();
    routerOptions.agentLock = [&agent] { return agent.lock(); };
    if (routerOptions.officialBase.empty()) routerOptions.officialBase = build::kOfficialApiBase;
    Result<std::unique_ptr<ExecutionRouter>> router = newExecutionRouter(stateDir, std::move(routerOptions));
    if (!router) return router.error();
    agent.execution = std::move(*router);
  }
  return cloud;
}

Error CloudClient::load(const std::string& workspace) {
  Result<std::optional<std::string>> text = readStateFile(path_, kCloudFileLimit, kCloudFileInvalid);
  if (!text) return text.error();
  if (!*text) return Error();
  CloudConfig stored;
  if (decodeJson(**text, stored, kCloudFileLimit)) return Error(std::string(kCloudFileUnreadable));

  if (stored.center != base_ || stored.workspace != workspace) {
    // A sign-in made for another center or workspace is forgotten. A file that holds no sign-in
    // at all (written by a sign-out) has nothing to forget and is left alone.
    if (stored.empty()) return Error();
    // The token is revoked at the center that issued it when that is still our center: nobody
    // will use it again, and a live token left behind (in a backup of the old file, say) could
    // still drive this computer. A token of another center is never sent here, and that other
    // center is not called: its address comes only from the file.
    std::string dropped;
    if (stored.center == base_ && !stored.token.empty()) {
      if (Result<std::string> token = protector_.unprotect(stored.token)) dropped = std::move(*token);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      config_ = CloudConfig{};
      if (Error e = save()) return e;
    }
    if (!dropped.empty()) revokeInBackground(std::move(dropped));
    return Error();
  }

  // A token sealed for another user or machine (a copied file) cannot be opened: the client is
  // signed out. The file stays as it is until the next save replaces it.
  Result<std::string> token = protector_.unprotect(stored.token);
  if (!token) return Error();
  stored.token = std::move(*token);
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(stored);
  if (!config_.token.empty()) message_ = kCloudConnecting;
  return Error();
}

// ---- Seams of the parts built on this client ----

Error CloudClient::enableDefaultControl() {
  std::lock_guard<std::mutex> lock(mu_);
  if (config_.token.empty() || chatStopped_ || !agent_.desktop) return Error();
  if (!agent_.desktop->available()) return Error();
  return agent_.desktop->setPermissions(true, true, true);
}

// ---- Saving ----

Error CloudClient::save() {
  CloudConfig stored = config_;
  Result<std::string> sealed = protector_.protect(stored.token);
  if (!sealed) return sealed.error();
  stored.token = std::move(*sealed);
  if (FileError e = writeFileAtomic(path_, encodeJson(stored))) return e;
  return Error();
}

// ---- Center calls ----

CallOutcome CloudClient::call(const Context& context, std::string_view name, std::string_view token,
                              const Json& body) const {
  std::string ignored;
  return callRaw(context, name, token, body, ignored);
}

CallOutcome CloudClient::callRaw(const Context& context, std::string_view name, std::string_view token,
                                 const Json& body, std::string& reply) const {
  reply.clear();
  net::ClientRequest request;
  request.method = "POST";
  request.url = base_ + std::string(kCenterCallPrefix) + std::string(name);
  request.headers.set("Content-Type", "application/json");
  // The center accepts calls only from its own origin.
  request.headers.set("Origin", base_);
  if (!token.empty()) request.headers.set("Authorization", "Bearer " + std::string(token));
  request.body = encodeJson(body);
  // AI answers may take long; every other call has the client's own limit.
  if (name == "ai") request.timeout = options_.aiTimeout;
  request.bodyLimit = wantsImage(name, body) ? kCenterImageReplyLimit : kCenterReplyLimit;

  net::ClientError failure;
  std::optional<net::ClientReply> answer =
      dialPlainly_ ? client_->send(request, context, &failure) : dialer_.send(*client_, request, context, &failure);
  if (!answer) return CallOutcome{0, Error(std::string(kCenterUnreachable))};
  if (answer->bodyIncomplete || answer->bodyTooLarge) {
    return CallOutcome{answer->status, Error(std::string(kCenterReplyInvalid))};
  }
  if (answer->status == 200) {
    reply = std::move(answer->body);
    return CallOutcome{200, Error()};
  }
  // Any other status, redirects included (they are never followed).
  return CallOutcome{answer->status, Error(centerMessage(answer->body))};
}

// ---- Sign-in state ----

CloudClient::SignIn CloudClient::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return SignIn{config_, generation_};
}

bool CloudClient::current(const SignIn& taken) const {
  return generation_ == taken.generation && sameToken(config_.token, taken.config.token);
}

Json CloudClient::publicState() {
  std::lock_guard<std::mutex> lock(mu_);
  Json state = Json::object();
  state["enabled"] = !config_.token.empty();
  state["device_id"] = config_.deviceID;
  state["online"] = online_;
  state["phone"] = config_.phone;
  state["device_name"] = deviceName_;
  state["message"] = message_;
  state["chat"] = chatView_ ? toJson(*chatView_) : Json(nullptr);
  state["chat_running"] = !chatActive_.empty();
  state["progress"] = toJson(progress_);
  return state;
}

void CloudClient::writeState(std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  out.append(config_.token.empty() ? R"({"enabled":false,"device_id":)" : R"({"enabled":true,"device_id":)");
  appendStateText(out, config_.deviceID);
  out.append(online_ ? R"(,"online":true,"phone":)" : R"(,"online":false,"phone":)");
  appendStateText(out, config_.phone);
  out.append(R"(,"device_name":)");
  appendStateText(out, deviceName_);
  out.append(R"(,"message":)");
  appendStateText(out, message_);
  out.append(R"(,"chat":)");
  if (chatView_) {
    appendJson(out, toJson(*chatView_));  // only while a conversation is shown
  } else {
    out.append("null");
  }
  out.append(chatActive_.empty() ? R"(,"chat_running":false,"progress":{"phase":)"
                                 : R"(,"chat_running":true,"progress":{"phase":)");
  appendStateText(out, progress_.phase);
  out.append(R"(,"message":)");
  appendStateText(out, progress_.message);
  if (progress_.round != 0) {
    out.append(R"(,"round":)");
    appendInteger(out, progress_.round);
  }
  out.append(R"(,"updated":)");
  appendInteger(out, progress_.updated);
  out.append("}}");
}

bool CloudClient::signedIn() {
  std::lock_guard<std::mutex> lock(mu_);
  return !config_.token.empty();
}

bool CloudClient::chatBusy() {
  std::lock_guard<std::mutex> lock(mu_);
  return !chatActive_.empty() || chatPending_.has_value();
}

void CloudClient::setChatEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  chatStopped_ = !enabled;
  if (!enabled && chatCancel_) chatCancel_();
}

// ---- The execution settings gate ----

Error CloudClient::beginSettingsChange() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!chatActive_.empty()) return Error("请等待当前任务结束或停止后再修改执行设置");
  settingsChange_ = true;
  return Error();
}

void CloudClient::endSettingsChange() {
  std::lock_guard<std::mutex> lock(mu_);
  settingsChange_ = false;
}

// ---- Sign-out ----

Error CloudClient::disconnect(const std::string& reason) {
  CloudConfig old;
  Error saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = config_;
    if (chatCancel_) chatCancel_();
    chatView_.reset();
    progress_ = ChatProgress{};
    chatStopped_ = false;
    chatPending_.reset();
    config_ = CloudConfig{};
    ++generation_;
    online_ = false;
    message_ = reason;
    saved = save();
  }
  // The agent's lock is held by our caller.
  if (FileTasks* tasks = agent_.findPart<FileTasks>(); tasks && !old.deviceID.empty()) {
    tasks->cancelOwner("cloud:" + old.deviceID);
  }
  if (agent_.desktop) agent_.desktop->revoke();
  if (!old.token.empty()) revokeInBackground(std::move(old.token));
  return saved;
}

void CloudClient::revokeInBackground(std::string token) {
  callInBackground("revoke", std::move(token), Json::object(), options_.revokeTimeout);
}

void CloudClient::callInBackground(std::string name, std::string token, Json body, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(backgroundMu_);
  if (backgroundClosed_) return;
  // Threads that have ended only need joining.
  std::erase_if(background_, [](Background& b) { return *b.finished; });
  auto finished = std::make_shared<bool>(false);
  background_.push_back(Background{
      startJThread([this, name = std::move(name), token = std::move(token), body = std::move(body), limit,
                    finished](std::stop_token stop) {
        const Context context = Context(std::move(stop)).withTimeout(limit);
        (void)call(context, name, token, body);
        std::lock_guard<std::mutex> done(backgroundMu_);
        *finished = true;
        backgroundDone_.notify_all();
      }),
      finished});
}

// ---- Shutdown ----

void CloudClient::close() {
  std::call_once(closeOnce_, [this] {
    if (agent_.desktop) agent_.desktop->setActivityListener({});
    std::function<void()> cancel;
    std::shared_ptr<OneShot> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel = cancel_;
      done = done_;
    }
    if (cancel) {
      cancel();
      {
        // The loop may already hold a reply with a step: taken now, it would run beside the
        // close to its own end, which close would have to wait for.
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        if (chatCancel_) chatCancel_();
      }
      if (done) done->wait();
      if (loop_.joinable()) loop_.join();
      chatWorkers_.wait();
    }

    std::vector<Background> running;
    {
      std::unique_lock<std::mutex> lock(backgroundMu_);
      backgroundClosed_ = true;
      backgroundDone_.wait_for(lock, options_.revokeGraceOnClose, [this] {
        return std::all_of(background_.begin(), background_.end(), [](const Background& b) { return *b.finished; });
      });
      running.swap(background_);
    }
    for (Background& b : running) b.thread.request_stop();
    running.clear();  // joins
  });
}

}  // namespace zelt
