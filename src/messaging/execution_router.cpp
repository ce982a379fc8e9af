#include "messaging/execution_router.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

#include "core/text.h"
#include "core/timefmt.h"
#include "core/token.h"
#include "system/files.h"
#include "system/state_file.h"

namespace zelt {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAttempting = "attempting";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kUncertain = "uncertain";

bool isLedgerKey(std::string_view key) {
  if (key.size() != 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool knownState(std::string_view state) { return state == kAttempting || state == kAccepted || state == kUncertain; }

bool validRecipientID(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return id.find_first_of(std::string_view("|@\r\n\0", 5)) == std::string_view::npos;
}

// Waits for the duration or until the context has ended; false when it has.
bool realWait(const Context& context, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mu);
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!context.done() && std::chrono::steady_clock::now() < until) {
    auto slice = until - std::chrono::steady_clock::now();
    // The context's deadline may be on another clock: looked at every 50 ms.
    if (context.deadline()) slice = std::min<std::chrono::steady_clock::duration>(slice, 50ms);
    wake.wait_for(lock, context.stopToken(), slice, [] { return false; });
  }
  return !context.done();
}

Error durableWrite(const std::filesystem::path& path, std::string_view bytes) {
  if (FileError e = writeFileAtomic(path, bytes, ".execution-", RenameDurability::required)) return e;
  return Error();
}

}  // namespace

// ---- Keys and validation ----

std::string messageKey(const std::vector<std::string>& parts) {
  Json list = Json::array();
  for (const std::string& part : parts) list.push_back(part);
  return sha256Hex(encodeJson(list));
}

Error validateExecutionConfig(const ExecutionConfig& config) {
  if (config.fallback != "desktop" && config.fallback != "browser") return Error(std::string(kFallbackInvalid));
  if (config.intervalSeconds < 3 || config.intervalSeconds > 300) return Error(std::string(kIntervalInvalid));
  if (config.corpID.size() > 256 || config.secret.size() > 512 || config.recipients.size() > 100 ||
      config.browserPath.size() > 2048) {
    return Error(std::string(kConfigTooLong));
  }
  if (!config.browserPath.empty() && !pathFromUtf8(config.browserPath).is_absolute()) {
    return Error(std::string(kBrowserPathRelative));
  }
  for (std::size_t i = 0; i < config.recipients.size(); ++i) {
    const OfficialRecipient& r = config.recipients[i];
    const bool repeated = std::any_of(config.recipients.begin(), config.recipients.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const OfficialRecipient& earlier) { return earlier.name == r.name; });
    if (trimSpace(r.name).empty() || r.name.size() > 120 || repeated || !validRecipientID(r.id) ||
        r.service.size() > 256) {
      return Error(std::string(kRecipientInvalid));
    }
    if (r.provider != "wecom" && r.provider != "wechat_kf") return Error(std::string(kProviderInvalid));
    if (config.corpID.empty() || config.secret.empty() || (r.provider == "wecom" && config.agentID < 1) ||
        (r.provider == "wechat_kf" && r.service.empty())) {
      return Error(std::string(kOfficialIncomplete));
    }
  }
  return Error();
}

// ---- Construction and disk ----

ExecutionRouter::ExecutionRouter(RouterOptions options)
    : options_(std::move(options)),
      protector_(options_.protector != nullptr ? *options_.protector : userSecretProtector()) {
  net::ClientOptions settings = options_.transport;
  settings.timeout = options_.officialTimeout;
  client_ = std::make_unique<net::HttpClient>(settings);
}

ExecutionRouter::~ExecutionRouter() { close(); }

Result<std::unique_ptr<ExecutionRouter>> newExecutionRouter(const std::filesystem::path& stateDir,
                                                            RouterOptions options) {
  std::unique_ptr<ExecutionRouter> router(new ExecutionRouter(std::move(options)));
  router->path_ = stateDir / "execution.json";
  if (Error e = router->load()) return e;
  return router;
}

Error ExecutionRouter::load() {
  Result<std::optional<std::string>> text = readStateFile(path_, kExecutionFileLimit, kExecutionFileInvalid);
  if (!text) return text.error();
  if (!*text) return Error();
  ExecutionDisk stored;
  if (decodeJson(**text, stored, kExecutionFileLimit)) return Error(std::string(kExecutionFileDamaged));
  for (const auto& [key, record] : stored.records) {
    if (!isLedgerKey(key) || !knownState(record.state)) return Error(std::string(kExecutionFileDamaged));
  }

  // A value without the seal's marker is a plain secret of an older file (sealed at the next
  // save). A sealed one that cannot be opened here (the profile moved to another machine, the
  // password was reset) leaves the router without a usable secret; its stored form is kept.
  std::string unusable;
  std::string& secret = stored.config.secret;
  if (secret.starts_with(kSealedSecretPrefix)) {
    Result<std::string> opened = protector_.unprotect(std::string_view(secret).substr(kSealedSecretPrefix.size()));
    if (opened && !opened->empty()) {
      secret = std::move(*opened);
    } else {
      unusable = secret;
      secret.clear();
    }
  }
  ExecutionConfig checked = stored.config;
  if (!unusable.empty()) checked.secret = unusable;  // present, as far as the start is concerned
  if (Error e = validateExecutionConfig(checked)) return e;

  const bool interrupted = std::any_of(stored.records.begin(), stored.records.end(),
                                       [](const auto& entry) { return entry.second.state == kAttempting; });
  std::lock_guard<std::mutex> lock(mu_);
  disk_ = std::move(stored);
  sealedUnusable_ = std::move(unusable);
  if (interrupted) disk_.blocked = kInterruptedSend;
  return Error();
}

Error privateJSON(const std::filesystem::path& path, const Json& value) { return durableWrite(path, encodeJson(value)); }

Error ExecutionRouter::save() {
  ExecutionConfig config = disk_.config;
  if (!disk_.config.secret.empty()) {
    Result<std::string> sealed = protector_.protect(disk_.config.secret);
    if (!sealed) return sealed.error();
    config.secret = std::string(kSealedSecretPrefix) + *sealed;
  } else {
    config.secret = sealedUnusable_;
  }
  const std::string bytes = encodeLedger(config);
  if (options_.write) return options_.write(path_, bytes);
  return durableWrite(path_, bytes);
}

std::string ExecutionRouter::encodeLedger(const ExecutionConfig& config) {
  // The text encodeJson(toJson(disk_)) would be, written member by member: a document object
  // looks up every key it adds among those before it (10000 records would cost seconds), and the
  // local time of every record would be worked out again at every save. Each record's text is
  // kept with the record it was made from and made again only when that changed.
  std::string out;
  out.reserve(disk_.records.size() * 140 + 4096);
  out += "{\"config\":";
  appendJson(out, toJson(config));
  out += ",\"records\":{";
  auto cached = recordText_.begin();
  bool first = true;
  for (const auto& [key, record] : disk_.records) {
    while (cached != recordText_.end() && cached->first < key) cached = recordText_.erase(cached);
    if (cached == recordText_.end() || cached->first != key) {
      cached = recordText_.emplace_hint(cached, key, std::make_pair(record, encodeJson(toJson(record))));
    } else if (!(cached->second.first == record)) {
      cached->second = std::make_pair(record, encodeJson(toJson(record)));
    }
    if (!first) out.push_back(',');
    first = false;
    // Keys are hexadecimal digests (checked at load): nothing in them needs escaping.
    out.push_back('"');
    out += key;
    out += "\":";
    out += cached->second.second;
    ++cached;
  }
  recordText_.erase(cached, recordText_.end());
  out += "},\"blocked\":";
  appendJson(out, Json(disk_.blocked));
  out += ",\"last_attempt\":";
  Json last;
  JsonCodec<SystemTime>::write(last, disk_.lastAttempt);
  appendJson(out, last);
  out.push_back('}');
  return out;
}

// ---- State ----

Json ExecutionRouter::publicState() {
  std::lock_guard<std::mutex> lock(mu_);
  Json config = toJson(disk_.config);
  config.erase("secret");
  Json state = Json::object();
  state["config"] = std::move(config);
  state["secret_configured"] = !disk_.config.secret.empty();
  state["blocked"] = disk_.blocked;
  state["order"] = Json::array({"official", "browser_or_desktop"});
  return state;
}

std::string ExecutionRouter::blocked() {
  std::lock_guard<std::mutex> lock(mu_);
  return disk_.blocked;
}

ExecutionConfig ExecutionRouter::config() {
  std::lock_guard<std::mutex> lock(mu_);
  return disk_.config;
}

std::unique_lock<std::mutex> ExecutionRouter::agentLock() {
  return options_.agentLock ? options_.agentLock() : std::unique_lock<std::mutex>();
}

Error ExecutionRouter::configure(ExecutionConfig config) {
  bool pathChanged = false;
  {
    auto outer = agentLock();
    std::lock_guard<std::mutex> lock(mu_);
    const bool newSecret = !config.secret.empty();
    if (!newSecret) config.secret = disk_.config.secret;
    if (Error e = validateExecutionConfig(config)) return e;
    ExecutionConfig previous = std::move(disk_.config);
    std::string previousSealed = sealedUnusable_;
    pathChanged = previous.browserPath != config.browserPath;
    disk_.config = std::move(config);
    if (newSecret) sealedUnusable_.clear();
    if (Error e = save()) {
      disk_.config = std::move(previous);
      sealedUnusable_ = std::move(previousSealed);
      return e;
    }
    // A token fetched for the old settings is never used again, also one still on its way.
    ++configVersion_;
    token_.clear();
    tokenUntil_ = SteadyTime{};
  }
  if (pathChanged && options_.browser) {
    std::lock_guard<std::mutex> browser(browserMu_);
    options_.browser->close();
  }
  return Error();
}

Error ExecutionRouter::resume() {
  auto outer = agentLock();
  std::lock_guard<std::mutex> lock(mu_);
  const std::string previousReason = disk_.blocked;
  const std::map<std::string, SendRecord> previousRecords = disk_.records;
  disk_.blocked.clear();
  for (auto& [key, record] : disk_.records) {
    if (record.state == kAttempting) record.state = kUncertain;
  }
  if (Error e = save()) {
    disk_.blocked = previousReason;
    disk_.records = previousRecords;
    return e;
  }
  return Error();
}

void ExecutionRouter::block(const std::string& reason) {
  auto outer = agentLock();
  std::lock_guard<std::mutex> lock(mu_);
  disk_.blocked = reason;
  (void)save();
}

void ExecutionRouter::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (options_.browser) {
    std::lock_guard<std::mutex> browser(browserMu_);
    options_.browser->close();
  }
}

Error ExecutionRouter::restartBrowser(const Context& context) {
  std::lock_guard<std::mutex> browser(browserMu_);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error(std::string(kRouterClosing));
    path = disk_.config.browserPath;
  }
  if (!options_.browser) return Error(std::string(kNoBrowser));
  options_.browser->close();
  return options_.browser->start(context.withTimeout(options_.browserLimit), path);
}

// ---- Channels ----

ExecutionRouter::Route ExecutionRouter::route(const MessageStep& step) {
  std::lock_guard<std::mutex> lock(mu_);
  if (step.recipientKind != "group") {
    for (const OfficialRecipient& r : disk_.config.recipients) {
      if (r.name == step.recipient) return Route{r.provider, r};
    }
  }
  const bool web = step.target == "网页微信" || disk_.config.fallback == "browser";
  return Route{web ? "browser" : "desktop", std::nullopt};
}

// ---- Reservations ----

Result<ExecutionRouter::Completion> ExecutionRouter::reserve(const Context& context, const std::string& account,
                                                             const std::string& receipt, const MessageStep& step) {
  const std::string taskKey = messageKey({account, receipt});
  const std::string contentKey =
      messageKey({account, step.recipientKind.empty() ? "person" : step.recipientKind, step.recipient, step.text});
  const Clock& clock = *options_.clock;

  std::unique_lock<std::mutex> outer = agentLock();
  std::unique_lock<std::mutex> lock(mu_);
  const auto check = [&](std::string_view sameText) -> Error {
    if (closed_) return Error(std::string(kRouterClosing));
    if (!disk_.blocked.empty()) return Error(std::string(kSendPaused) + disk_.blocked);
    if (disk_.records.contains(taskKey)) return Error(std::string(kTaskAlreadyTried));
    if (auto it = disk_.records.find(contentKey);
        it != disk_.records.end() && it->second.at > clock.now() - kSameTextWindow) {
      return Error(std::string(sameText));
    }
    return Error();
  };
  if (Error e = check(kSameTextRecently)) return e;

  // The pause since the last attempt, checked again after every wait: another send may have gone
  // meanwhile. The wall clock says how long is left; a last attempt that lies in the future (the
  // clock was set back) is waited for at most one interval, measured on the monotonic clock from
  // when this reservation first saw it.
  std::optional<SystemTime> seen;
  SteadyTime seenAt{};
  for (;;) {
    if (!seen || *seen != disk_.lastAttempt) {
      seen = disk_.lastAttempt;
      seenAt = clock.steadyNow();
    }
    std::chrono::nanoseconds left{0};
    const SystemTime now = clock.now();
    const std::chrono::nanoseconds interval = std::chrono::seconds(disk_.config.intervalSeconds);
    // Compared before anything is subtracted: a time from the file may lie centuries away.
    if (disk_.lastAttempt > now - interval) {
      const auto wall = disk_.lastAttempt > now
                            ? interval
                            : interval - std::chrono::duration_cast<std::chrono::nanoseconds>(now - disk_.lastAttempt);
      const auto steady = interval - std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steadyNow() - seenAt);
      left = std::min(wall, steady);
    }
    if (left <= left.zero()) {
      if (context.done()) return Error(std::string(kReserveStopped));
      break;
    }
    lock.unlock();
    if (outer.owns_lock()) outer.unlock();
    const bool waited = options_.wait ? options_.wait(context, left) : realWait(context, left);
    outer = agentLock();
    lock.lock();
    if (!waited) return Error(std::string(kReserveStopped));
    if (Error e = check(kDuplicateBlocked)) return e;
  }

  const SystemTime now = clock.now();
  std::erase_if(disk_.records, [&](const auto& entry) { return entry.second.at < now - kRecordLifetime; });
  if (disk_.records.size() > kMaxRecords) return Error(std::string(kLedgerFull));
  disk_.lastAttempt = now;
  disk_.records[taskKey] = SendRecord{now, std::string(kAttempting)};
  disk_.records[contentKey] = SendRecord{now, std::string(kAttempting)};
  if (Error e = save()) {
    disk_.blocked = kLedgerSaveFailed;
    return Error(std::string(kLedgerUnsaved));
  }

  auto called = std::make_shared<std::atomic<bool>>(false);
  return Completion([this, now, taskKey, contentKey, called](bool confirmed) -> Error {
    if (called->exchange(true)) return Error();
    return finish(now, taskKey, contentKey, confirmed);
  });
}

Error ExecutionRouter::finish(SystemTime at, const std::string& taskKey, const std::string& contentKey,
                              bool confirmed) {
  auto outer = agentLock();
  std::lock_guard<std::mutex> lock(mu_);
  const std::string state(confirmed ? kAccepted : kUncertain);
  disk_.records[taskKey] = SendRecord{at, state};
  disk_.records[contentKey] = SendRecord{at, state};
  if (!confirmed) disk_.blocked = kSendUnverified;
  if (save()) {
    disk_.blocked = kReceiptSaveFailed;
    return Error(std::string(kReceiptUnsaved));
  }
  return Error();
}

}  // namespace zelt
