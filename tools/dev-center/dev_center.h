// A development center: the fake account center of the tests, run as a program on this computer
// so that a person can sign the client in and hand it work.
//
// Its folder holds
//   ca.pem, ca.key   its own certificate authority, made on the first start and reused (the key
//                    with mode 0600); the client trusts it through ZELT_DEV_CENTER_CA=ca.pem
//   center.json      {"base", "ca"} of the running center, written once it serves
//   record.jsonl     one JSON line per event, with its time: every call ("call": its name and
//                    device), codes sent, sign-ins, polls carrying work, results, receipts,
//                    revocations, inbox files (with the work as given to the center)
//   inbox/           work dropped in as JSON files (read in name order, then moved to
//                    inbox/done/, or inbox/refused/ with the reason printed; a file that does
//                    not parse is left for two seconds after its last change, a copy that may
//                    still be under way)
//   results/         the files fetched with a "result" command, decoded, and the artifacts
//                    fetched with "artifact_result"
//
// The image path "/api/ai/desktop/image" answers every request with one PNG that the center draws
// itself with the document generator.
//
// An inbox file is one JSON object with one of these members:
//   "request"  a command for the next poll (its "request_id" and "device_id" are filled in when
//              missing; an "id" of "@last-task" becomes the id of the task the last "plan"
//              made, "@last-artifact" the newest artifact of the latest "artifacts" result, and
//              a "data" "app_id" of "@app:NAME" the id that the latest "apps" result gave the
//              application of that name). An "artifact_result" is followed up: the next chunks
//              are asked for until the file is whole, then it is saved under results/ and its
//              SHA-256 compared with the record's.
//   "step"     a chat dispatch offered in every poll until its receipt arrives ("conversation_id",
//              "execution_id", "receipt" and "index" filled in when missing); "chat", beside
//              it, is the conversation to show with it
//   "cancel"   true: the next poll asks the client to stop its chat step
//   "revoke"   true (the newest signed-in device) or a device id: signs it out from here
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "fakes/fake_center.h"

namespace zelt::dev {

struct DevCenterOptions {
  std::filesystem::path dir;
  std::uint16_t port = 0;  // 0: the system picks one
  // Where each line for the person watching goes (called from several threads, one at a time).
  std::function<void(std::string_view line)> print;
};

class DevCenter {
public:
  // Makes its folder and authority (or reuses them) and starts serving on 127.0.0.1.
  static Result<std::unique_ptr<DevCenter>> start(DevCenterOptions options);
  ~DevCenter();
  DevCenter(const DevCenter&) = delete;
  DevCenter& operator=(const DevCenter&) = delete;

  std::string base() const { return center_->base(); }
  std::filesystem::path caPath() const { return options_.dir / "ca.pem"; }
  std::filesystem::path inbox() const { return options_.dir / "inbox"; }
  std::filesystem::path results() const { return options_.dir / "results"; }
  std::filesystem::path recordPath() const { return options_.dir / "record.jsonl"; }
  test::FakeCenter& center() { return *center_; }

  // Takes every "*.json" file now in the inbox, in name order.
  void scanInbox();

private:
  explicit DevCenter(DevCenterOptions options);
  void onEvent(const test::FakeCenter::Event& event);
  void onResult(const Json& body);
  // One piece of an artifact ("artifact_result"): kept, the next one asked for, and the whole
  // file saved under results/ once the last has come (mu_ held).
  void onChunk(const std::string& requestID, const Json& chunk);
  // Turns one inbox document into work: the work as given to the center, or why it was refused.
  Result<Json> take(Json document);
  void record(std::string_view kind, Json detail);
  void print(const std::string& line);

  DevCenterOptions options_;
  std::mutex mu_;  // the fields below, the record file and the printing
  std::map<std::string, std::string, std::less<>> actions_;  // request id → action
  std::string lastTask_;
  std::map<std::string, std::string, std::less<>> lastApps_;  // name → id of the latest "apps" result
  std::string lastDevice_;
  std::string lastArtifact_;  // the newest id of the latest "artifacts" result
  std::map<std::string, std::string, std::less<>> chunkIDs_;   // request id → artifact id
  std::map<std::string, std::string, std::less<>> downloads_;  // artifact id → bytes so far
  std::unique_ptr<test::FakeCenter> center_;  // last: stops serving before the rest goes
};

}  // namespace zelt::dev
