#include "dev-center/dev_center.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "core/timefmt.h"
#include "core/token.h"
#include "fakes/test_ca.h"
#include "generate.h"
#include "net/x509.h"
#include "system/files.h"

namespace zelt::dev {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInboxFileLimit = 1u << 20;
constexpr std::size_t kPemLimit = 64u << 10;
constexpr std::size_t kShownLimit = 300;

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string text(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON value for one line: cut at kShownLimit bytes, on a character boundary.
std::string shown(const Json& value) {
  std::string out = value.is_string() ? value.get<std::string>() : encodeJson(value);
  if (out.size() <= kShownLimit) return out;
  std::size_t cut = kShownLimit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

// The authority in dir: the stored one while it is valid for another day, else a new one,
// stored (the key first, mode 0600). The bool says whether it was made now.
Result<std::pair<test::TestCa, bool>> authority(const std::filesystem::path& dir) {
  const std::filesystem::path certPath = dir / "ca.pem";
  const std::filesystem::path keyPath = dir / "ca.key";
  FileResult<std::string> cert = readRegularFile(certPath, kPemLimit);
  FileResult<std::string> key = readPrivateFile(keyPath, kPemLimit);
  if (cert && key) {
    Result<x509::CertificateInfo> info = x509::parseCertificate(*cert);
    if (info && info->notAfter > std::chrono::system_clock::now() + 24h) {
      try {
        return std::pair{test::TestCa(std::move(*cert), std::move(*key)), false};
      } catch (const std::exception&) {
        // A pair that does not belong together is replaced below, like an expired one.
      }
    }
  } else if (cert.kind() != FileErrorKind::notFound && cert.kind() != FileErrorKind::none) {
    return Error("cannot read " + pathToUtf8(certPath) + ": " + cert.error().detail());
  } else if (key.kind() != FileErrorKind::notFound && key.kind() != FileErrorKind::none) {
    return Error("cannot read " + pathToUtf8(keyPath) + ": " + key.error().detail());
  }
  test::TestCa made("Zelt Development Center CA", std::chrono::hours(24 * 365));
  if (FileError e = writeFileAtomic(keyPath, made.keyPem())) return Error("cannot write " + pathToUtf8(keyPath) + ": " + e.detail());
  if (FileError e = writeFileAtomic(certPath, made.caPem())) return Error("cannot write " + pathToUtf8(certPath) + ": " + e.detail());
  return std::pair{std::move(made), true};
}

// Moves a handled inbox file into the folder, under a new name when the name is taken.
void moveInto(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path target = folder / file.filename();
  for (int n = 2; std::filesystem::exists(target, ec); ++n) {
    target = folder / (file.stem().string() + "-" + std::to_string(n) + file.extension().string());
  }
  std::filesystem::rename(file, target, ec);
  if (ec) std::filesystem::remove(file, ec);
}

// The center's picture for "/api/ai/desktop/image": a PNG drawn by the client's own document
// generator, since this center has no image model (the same picture for every request).
std::string picture() {
  office::Spec spec;
  spec.Kind = "png";
  spec.Filename = "dev-center.png";
  spec.Title = "开发中心图片";
  spec.Diagram = office::Diagram{{"开发中心", "图片"}, {office::Edge{0, 1}}};
  Result<std::string> bytes = office::Generate(spec);
  return bytes ? *bytes : std::string();
}

}  // namespace

DevCenter::DevCenter(DevCenterOptions options) : options_(std::move(options)) {}

DevCenter::~DevCenter() {
  if (center_) center_->stop();
}

Result<std::unique_ptr<DevCenter>> DevCenter::start(DevCenterOptions options) {
  if (options.dir.empty()) return Error("the development center needs a folder");
  if (FileError e = ensurePrivateDirectory(options.dir)) return Error("cannot make " + pathToUtf8(options.dir) + ": " + e.detail());
  for (const char* sub : {"inbox", "results"}) {
    if (FileError e = createDirectories(options.dir / sub)) return Error("cannot make " + pathToUtf8(options.dir / sub) + ": " + e.detail());
  }
  auto made = authority(options.dir);
  if (!made) return made.error();
  auto& [ca, fresh] = *made;

  std::unique_ptr<DevCenter> dev(new DevCenter(std::move(options)));
  test::FakeCenter::Options centerOptions;
  centerOptions.randomCodes = true;
  centerOptions.port = dev->options_.port;
  try {
    const auto now = std::chrono::system_clock::now();
    centerOptions.identity = ca.issue({"127.0.0.1", "::1", "localhost"}, now - 1h, now + 24h * 30);
    dev->center_ = std::make_unique<test::FakeCenter>(centerOptions);
  } catch (const std::exception& e) {
    return Error(std::string("cannot serve: ") + e.what());
  }
  dev->center_->onEvent([d = dev.get()](const test::FakeCenter::Event& event) { d->onEvent(event); });
  dev->center_->aiReply("/api/ai/desktop/image",
                        test::CannedReply::json(200, encodeJson(Json{{"base64", base64Encode(picture())}})));

  const Json info = Json{{"base", dev->base()}, {"ca", pathToUtf8(dev->caPath())}};
  if (FileError e = writeFileAtomic(dev->options_.dir / "center.json", encodeJson(info) + "\n")) {
    return Error("cannot write center.json: " + e.detail());
  }
  dev->print(std::string("center   ") + dev->base() + (fresh ? " (new authority " : " (authority ") +
             pathToUtf8(dev->caPath()) + ")");
  dev->print("inbox    " + pathToUtf8(dev->inbox()));
  return dev;
}

void DevCenter::print(const std::string& line) {
  if (options_.print) options_.print(line);
}

void DevCenter::record(std::string_view kind, Json detail) {
  Json line = Json{{"time", formatRFC3339Local(std::chrono::system_clock::now())}, {"kind", std::string(kind)}};
  if (detail.is_object()) {
    for (auto& [key, value] : detail.items()) line[key] = value;
  }
  FileResult<File> file = openAppendRegular(recordPath());
  if (!file) {
    print("record   cannot append to " + pathToUtf8(recordPath()) + ": " + file.error().detail());
    return;
  }
  if (FileError e = file->write(encodeJson(line) + "\n")) print("record   cannot write: " + e.detail());
}

void DevCenter::onEvent(const test::FakeCenter::Event& event) {
  std::lock_guard lock(mu_);
  record(event.kind, event.detail);
  // Every call is in the record; the lines show what it carried.
  if (event.kind == "call") return;
  const Json& d = event.detail;
  const std::string device = shortID(text(d, "device_id"));
  if (event.kind == "sms") {
    print("sms      " + text(d, "phone") + " code " + text(d, "code"));
  } else if (event.kind == "verify") {
    print("verify   " + text(d, "phone") + (d.value("ok", false) ? " accepted" : " refused"));
  } else if (event.kind == "register") {
    lastDevice_ = text(d, "device_id");
    print("sign-in  device " + device + " \"" + text(d, "name") + "\"");
  } else if (event.kind == "revoke") {
    print("revoke   device " + device + " by the " + text(d, "by"));
  } else if (event.kind == "poll") {
    std::string line = "poll     device " + device + " took";
    if (d.contains("request")) line += " request " + text(d["request"], "action") + " (" + text(d["request"], "request_id") + ")";
    if (d.contains("step")) line += " step " + text(d["step"].value("step", Json::object()), "action") + " (receipt " + text(d["step"], "receipt") + ")";
    if (d.contains("cancel")) line += " cancel";
    print(line);
  } else if (event.kind == "result") {
    onResult(d.value("body", Json()));
  } else if (event.kind == "receipt") {
    const Json& r = d["receipt"];
    print("receipt  " + text(r, "receipt") + " " + text(r, "state") + " " + shown(r.value("message", Json(""))));
  } else if (event.kind == "ai") {
    print("ai       device " + device + " " + text(d, "path"));
  }
}

void DevCenter::onResult(const Json& body) {
  const std::string requestID = text(body, "request_id");
  auto it = actions_.find(requestID);
  const std::string action = it != actions_.end() ? it->second : std::string("?");
  const int status = body.is_object() && body.value("status", Json()).is_number_integer() ? body["status"].get<int>() : 0;
  const Json result = body.is_object() ? body.value("result", Json()) : Json();
  print("result   " + requestID + " " + action + " " + std::to_string(status) + " " + shown(result));
  if (status != 200) return;
  if (action == "plan") {
    lastTask_ = text(result, "id");
  } else if (action == "control" && result.is_object() && result.value("apps", Json()).is_array()) {
    // The ids of the latest application list, for "@app:NAME" in a launch.
    lastApps_.clear();
    for (const Json& app : result["apps"]) {
      if (app.is_object()) lastApps_.emplace(text(app, "name"), text(app, "id"));
    }
  } else if (action == "artifacts" && result.is_object() && result.value("artifacts", Json()).is_array()) {
    // The newest artifact, for "@last-artifact" in a download.
    const Json& list = result["artifacts"];
    lastArtifact_ = list.empty() ? std::string() : text(list[0], "id");
  } else if (action == "artifact_result") {
    onChunk(requestID, result);
  } else if (action == "result") {
    const std::optional<std::string> bytes = base64Decode(text(result, "base64"));
    std::string name = text(result, "filename");
    if (!bytes || name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
      print("result   " + requestID + ": not a file this center can save");
      return;
    }
    const std::filesystem::path path = results() / pathFromUtf8(requestID + "-" + name);
    if (FileError e = writeFileAtomic(path, *bytes)) {
      print("result   cannot save " + pathToUtf8(path) + ": " + e.detail());
      return;
    }
    print("result   saved " + pathToUtf8(path) + " (" + std::to_string(bytes->size()) + " bytes)");
  }
}

namespace {

constexpr auto kInboxSettle = std::chrono::seconds(2);

bool stillBeingWritten(const std::filesystem::path& file) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  return !ec && std::filesystem::file_time_type::clock::now() - written < kInboxSettle;
}

}  // namespace

void DevCenter::onChunk(const std::string& requestID, const Json& chunk) {
  const auto asked = chunkIDs_.find(requestID);
  const std::string id = asked != chunkIDs_.end() ? asked->second : std::string();
  const std::optional<std::string> bytes = base64Decode(text(chunk, "base64"));
  const Json offset = chunk.value("offset", Json());
  const Json next = chunk.value("next", Json());
  const Json size = chunk.value("size", Json());
  const std::string name = text(chunk, "filename");
  if (id.empty() || !bytes || !offset.is_number_integer() || !next.is_number_integer() || !size.is_number_integer() ||
      name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    print("result   " + requestID + ": not a chunk this center can save");
    return;
  }
  std::string& joined = downloads_[id];
  if (offset.get<std::int64_t>() == 0) joined.clear();
  if (offset.get<std::int64_t>() != static_cast<std::int64_t>(joined.size())) {
    print("result   " + requestID + ": a chunk out of order, download dropped");
    downloads_.erase(id);
    return;
  }
  joined += *bytes;
  if (next.get<std::int64_t>() < size.get<std::int64_t>()) {
    // The next piece, asked for at once.
    Json command{{"request_id", token().substr(0, 16)}, {"action", "artifact_result"}, {"id", id},
                 {"data", Json{{"offset", next}}}};
    if (!lastDevice_.empty()) command["device_id"] = lastDevice_;
    actions_.insert_or_assign(text(command, "request_id"), "artifact_result");
    chunkIDs_.insert_or_assign(text(command, "request_id"), id);
    center_->queueCommand(command);
    return;
  }
  const std::string whole = std::move(joined);
  downloads_.erase(id);
  const bool same = sha256Hex(whole) == text(chunk, "sha256");
  const std::filesystem::path path = results() / pathFromUtf8(id + "-" + name);
  if (FileError e = writeFileAtomic(path, whole)) {
    print("result   cannot save " + pathToUtf8(path) + ": " + e.detail());
    return;
  }
  print("result   saved " + pathToUtf8(path) + " (" + std::to_string(whole.size()) + " bytes, SHA-256 " +
        (same ? "as recorded)" : "NOT as recorded)"));
}

void DevCenter::scanInbox() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inbox(), ec)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    FileResult<std::string> bytes = readRegularFile(file, kInboxFileLimit);
    Error refused;
    Json work;
    if (!bytes) {
      refused = Error(bytes.error().detail().empty() ? bytes.error().message() : bytes.error().detail());
    } else if (Result<Json> document = parseJson(*bytes, kInboxFileLimit); !document) {
      // A file being copied in (`cp` writes it in place) is empty or cut short for a moment:
      // it is read again at the next scans until it has been left alone for a while.
      if (stillBeingWritten(file)) continue;
      refused = Error("not JSON: " + document.error().message());
    } else if (Result<Json> taken = take(std::move(*document)); !taken) {
      refused = taken.error();
    } else {
      work = std::move(*taken);
    }
    const std::string name = pathToUtf8(file.filename());
    std::lock_guard lock(mu_);
    if (refused) {
      print("inbox    " + name + " refused: " + refused.message());
      record("inbox", Json{{"file", name}, {"refused", refused.message()}});
      moveInto(file, inbox() / "refused");
    } else {
      record("inbox", Json{{"file", name}, {"work", std::move(work)}});
      moveInto(file, inbox() / "done");
    }
  }
}

Result<Json> DevCenter::take(Json document) {
  if (!document.is_object() || document.size() != 1 + (document.contains("chat") ? 1u : 0u)) {
    return Error("an inbox file is an object with one of \"request\", \"step\" (with \"chat\"), \"cancel\", \"revoke\"");
  }
  if (document.contains("request")) {
    Json command = document["request"];
    if (!command.is_object() || text(command, "action").empty()) return Error("\"request\" needs an object with an \"action\"");
    std::lock_guard lock(mu_);
    if (text(command, "request_id").empty()) command["request_id"] = token().substr(0, 16);
    if (text(command, "id") == "@last-task") {
      if (lastTask_.empty()) return Error("\"@last-task\": no \"plan\" has made a task yet");
      command["id"] = lastTask_;
    }
    if (text(command, "id") == "@last-artifact") {
      if (lastArtifact_.empty()) return Error("\"@last-artifact\": no \"artifacts\" result has listed one yet");
      command["id"] = lastArtifact_;
    }
    if (Json& data = command["data"]; data.is_object() && text(data, "app_id").starts_with("@app:")) {
      const std::string name = text(data, "app_id").substr(5);
      const auto app = lastApps_.find(name);
      if (app == lastApps_.end()) return Error("\"@app:" + name + "\": no \"apps\" result has listed that name");
      data["app_id"] = app->second;
    } else if (data.is_null()) {
      command.erase("data");
    }
    actions_.insert_or_assign(text(command, "request_id"), text(command, "action"));
    if (text(command, "action") == "artifact_result") chunkIDs_.insert_or_assign(text(command, "request_id"), text(command, "id"));
    print("inbox    request " + text(command, "action") + " (" + text(command, "request_id") + ") waits for a poll");
    center_->queueCommand(command);
    return Json{{"request", std::move(command)}};
  }
  if (document.contains("step")) {
    Json dispatch = document["step"];
    if (!dispatch.is_object() || !dispatch.value("step", Json()).is_object()) return Error("\"step\" needs an object with a \"step\" object");
    if (!dispatch.contains("conversation_id")) dispatch["conversation_id"] = "dev-conversation";
    if (!dispatch.contains("execution_id")) dispatch["execution_id"] = token().substr(0, 16);
    // 32 hexadecimal digits, as the center's receipts are: a "create_file" step names its
    // artifact by its receipt.
    if (!dispatch.contains("receipt")) dispatch["receipt"] = token().substr(0, 32);
    if (!dispatch.contains("index")) dispatch["index"] = 0;
    std::lock_guard lock(mu_);
    print("inbox    step " + text(dispatch["step"], "action") + " (receipt " + text(dispatch, "receipt") + ") offered until its receipt");
    center_->offerStep(dispatch, document.value("chat", Json()));
    return Json{{"step", std::move(dispatch)}};
  }
  if (document.contains("cancel")) {
    if (document["cancel"] != true) return Error("\"cancel\" is true");
    center_->requestCancel();
    std::lock_guard lock(mu_);
    print("inbox    cancel waits for a poll");
    return Json{{"cancel", true}};
  }
  if (document.contains("revoke")) {
    const Json& which = document["revoke"];
    std::string device;
    if (which == true) {
      std::lock_guard lock(mu_);
      device = lastDevice_;
    } else if (which.is_string()) {
      device = which.get<std::string>();
    } else {
      return Error("\"revoke\" is true or a device id");
    }
    if (!center_->revokeDevice(device)) return Error("no signed-in device " + (device.empty() ? std::string("yet") : device));
    return Json{{"revoke", device}};
  }
  return Error("an inbox file is an object with one of \"request\", \"step\" (with \"chat\"), \"cancel\", \"revoke\"");
}

}  // namespace zelt::dev
