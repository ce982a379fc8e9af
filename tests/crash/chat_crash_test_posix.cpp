// At most once across kills: the real client (zelt-desktop-crashable) against a recording fake
// center takes "生成报告" steps one after another and is killed at every boundary of a step's way
// (by its own hook: SIGKILL on the spot), with the center holding its reply to a receipt post,
// and with kill -9 from outside at random times; after each kill it is started again until it is
// quiet (the step's receipt acknowledged, no stored receipt left). Then, from the center's record
// and the workspace: every dispatch has exactly one receipt content (a repeated delivery of the
// same bytes is allowed and counted), none is missing, no dispatch made two result folders, a
// "done" receipt has its report, and a step killed mid-run reports the receipt of intent.
//
// Each step comes after the last receipt arrived and one file was added to the workspace, so the
// inventory of dispatch k lists exactly the files 1..k: a result folder names its dispatch by its
// inventory, or by its time (the round it was made in) when the kill came before the inventory.
//
// Several lanes (a center, a client, a state folder and a workspace each) run side by side: a
// round mostly waits for the client's 2-second poll. The plan (modes, kill times) comes from a
// seed, printed on failure; ZELT_CRASH_SEED=<seed> replays it (the threads' timing still varies).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "fakes/fake_center.h"
#include "net/http_client.h"
#include "crash/crashable_child_posix.h"
#include "support/sandbox.h"


namespace zelt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIntentMessage = "电脑端在执行中意外退出；请检查电脑，不会自动重复执行";
// The bar: 100 rounds. A sanitizer tree (several times slower to start a client) runs every
// boundary in two lanes and a few kills from outside: the sanitizers then watch the client
// through kills and restarts, while the bar itself is held by the plain tree.
#ifdef ZELT_CRASH_SHORT
constexpr int kLanes = 2;
constexpr int kRoundsPerLane = 12;
#else
constexpr int kLanes = 4;
constexpr int kRoundsPerLane = 25;
#endif
// Long enough for a start, a poll, the step and the next poll, also in a sanitizer tree.
constexpr auto kPatience = 90s;

// How a round's first client ends.
enum class Kill {
  hook,     // its own hook at a named point (ZELT_CRASH_AT)
  held,     // kill -9 once the center holds the receipt post
  outside,  // kill -9 at random times, one to three times
};

struct Mode {
  std::string name;
  Kill kill = Kill::hook;
  std::string crashAt;  // hook: the point (and count)
  // What the receipt must say: the intent (killed mid-run), done, or either (a kill whose moment
  // relative to the step is not known).
  enum class Expect { intent, done, either } expect = Expect::either;
};

std::vector<Mode> boundaryModes() {
  using E = Mode::Expect;
  return {
      {"poll-received", Kill::hook, "poll-received", E::done},  // the step not taken yet
      {"intent-saved", Kill::hook, "intent-saved", E::intent},
      {"task-started", Kill::hook, "task-started", E::intent},
      {"action-ended", Kill::hook, "action-ended", E::intent},  // the receipt not saved
      {"receipt-saved", Kill::hook, "receipt-saved", E::done},  // not posted yet
      {"held-post", Kill::held, "", E::done},                   // post received, reply held
      {"receipt-acknowledged", Kill::hook, "receipt-acknowledged", E::done},
      {"receipt-deleted", Kill::hook, "receipt-deleted", E::done},
      // The second poll: after the receipt went, or (on a slow machine) while the step runs.
      {"poll-received:2", Kill::hook, "poll-received:2", E::either},
  };
}

Mode outsideMode() { return {"kill -9", Kill::outside, "", Mode::Expect::either}; }

struct Round {
  int index = 0;  // k: the dispatch's index, and the number of files it sees
  std::string receiptID;
  Mode mode;
  fs::file_time_type begin, end;  // file clock, for result folders without an inventory
  int outsideKills = 0;
};

std::string seedFile(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "资料-%03d.txt", k);
  return name;
}

// One lane: its own center, state folder and workspace, and the client process of the moment.
class Lane {
public:
  Lane(int number, fs::path dir, std::uint64_t seed) : number_(number), dir_(std::move(dir)), rng_(seed) {
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "workspace");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "ca.pem") << center_.caPem();
  }
  ~Lane() { killChild(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const std::vector<std::string>& failures() const { return failures_; }
  const std::vector<Round>& rounds() const { return rounds_; }
  FakeCenter& center() { return center_; }
  fs::path workspace() const { return dir_ / "workspace"; }
  const fs::path& dir() const { return dir_; }

  void run() {
    if (!signIn()) return;
    std::vector<Mode> plan = boundaryModes();
    while (plan.size() < static_cast<std::size_t>(kRoundsPerLane)) plan.push_back(outsideMode());
    std::shuffle(plan.begin(), plan.end(), rng_);
    for (int k = 1; k <= kRoundsPerLane && failures_.empty(); ++k) round(k, plan[static_cast<std::size_t>(k - 1)]);
  }

private:
  void fail(std::string what) { failures_.push_back("lane " + std::to_string(number_) + ": " + std::move(what)); }

  bool start(const std::string& crashAt) {
    if (child_.start(dir_, center_.base(), workspace(), crashAt)) return true;
    fail(std::string("cannot start ") + ZELT_CRASHABLE_PATH);
    return false;
  }

  // The child's end: its wait status, or nothing while it still runs.
  std::optional<int> reap() { return child_.reap(); }
  void killChild() { child_.kill9(); }

  template <class F>
  bool until(F condition, const std::string& what, bool childMayEnd = false) {
    const auto deadline = Clock::now() + kPatience;
    while (!condition()) {
      if (!childMayEnd && child_.running()) {
        if (std::optional<int> status = reap()) {
          fail(what + ": the client ended on its own (wait status " + std::to_string(*status) + "); see " +
               (dir_ / "client.log").string());
          return false;
        }
      }
      if (Clock::now() > deadline) {
        fail(what + ": not within " + std::to_string(kPatience.count()) + " s");
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Signs in on the console as a person would (the owner cookie, then the two requests with
  // the console's origin), once; the state folder keeps the sign-in for every later start.
  bool signIn() {
    if (!start("")) return false;
    std::string line;
    if (!until([&] {
          line = Sandbox::read(dir_ / "client.out");
          return line.find('\n') != std::string::npos;
        }, "the headless line")) {
      return false;
    }
    const std::string url = Json::parse(line.substr(0, line.find('\n')))["local_url"].get<std::string>();
    const std::string origin = url.substr(0, url.find('/', std::string_view("http://").size()));
    net::HttpClient http;
    const Context context;
    net::ClientRequest get;
    get.url = url;
    if (!http.send(get, context)) {
      fail("the console page did not answer");
      return false;
    }
    const auto post = [&](const std::string& route, const Json& body) {
      net::ClientRequest request;
      request.method = "POST";
      request.url = origin + "/api/local/" + route;
      request.headers.add("Content-Type", "application/json");
      request.headers.add("Origin", origin);
      request.body = encodeJson(body);
      const std::optional<net::ClientReply> reply = http.send(request, context);
      if (!reply || reply->status != 200) fail(route + " answered " + (reply ? reply->body : "nothing"));
      return reply && reply->status == 200;
    };
    if (!post("cloud/sms/send", Json{{"phone", "13800000000"}})) return false;
    if (!post("cloud/login", Json{{"phone", "13800000000"}, {"code", "123456"}, {"allow", true}})) return false;
    if (!until([&] { return !center_.calls("poll").empty(); }, "the first poll after the sign-in")) return false;
    killChild();
    return true;
  }

  bool quiet(const std::string& id) {
    return center_.offeredSteps() == 0 && !center_.receipts(id).empty() &&
           !fs::exists(dir_ / "state" / "chat-receipt.json");
  }

  std::chrono::milliseconds randomWait() {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng_));
  }

  void round(int k, const Mode& mode) {
    Round r;
    r.index = k;
    r.receiptID = "lane" + std::to_string(number_) + "-step" + std::to_string(k);
    r.mode = mode;
    r.begin = fs::file_time_type::clock::now();
    const std::string where = "round " + std::to_string(k) + " (" + mode.name + ")";

    std::ofstream(workspace() / fs::u8path(seedFile(k))) << "第 " << k << " 份资料\n";
    center_.offerStep(Json{{"conversation_id", "conv-" + std::to_string(number_)},
                           {"execution_id", "exec-" + std::to_string(number_)},
                           {"receipt", r.receiptID},
                           {"index", k},
                           {"step", Json{{"action", "files"}, {"command", "生成报告"}}}});

    switch (mode.kill) {
      case Kill::hook: {
        if (!start(mode.crashAt)) return;
        std::optional<int> status;
        if (!until([&] { return (status = reap()).has_value(); }, where + ": the kill by the hook", true)) return;
        if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL) {
          return fail(where + ": the client ended with wait status " + std::to_string(*status) + ", not by SIGKILL");
        }
        break;
      }
      case Kill::held: {
        center_.reply("result", CannedReply::json(200, R"({"ok":true})").after(10min));
        if (!start("")) return;
        if (!until([&] { return !center_.receipts(r.receiptID).empty(); }, where + ": the receipt post")) return;
        killChild();
        center_.reset();
        break;
      }
      case Kill::outside: {
        r.outsideKills = std::uniform_int_distribution<int>(1, 3)(rng_);
        for (int i = 0; i < r.outsideKills; ++i) {
          if (!start("")) return;
          std::this_thread::sleep_for(randomWait());
          if (std::optional<int> status = reap()) {
            return fail(where + ": the client ended on its own (wait status " + std::to_string(*status) + ")");
          }
          killChild();
        }
        break;
      }
    }

    // Started again until quiet: the step's receipt acknowledged and no stored receipt left.
    if (!start("")) return;
    if (!until([&] { return quiet(r.receiptID); }, where + ": quiet after the restart")) return;
    killChild();
    r.end = fs::file_time_type::clock::now();
    rounds_.push_back(std::move(r));
  }

  int number_;
  fs::path dir_;
  std::mt19937_64 rng_;
  FakeCenter center_;
  CrashableChild child_;
  std::vector<std::string> failures_;
  std::vector<Round> rounds_;
};

// The rows of an inventory: the names in its first column; nothing when it is not whole.
std::optional<std::vector<std::string>> inventoryNames(const fs::path& file) {
  const std::string text = Sandbox::read(file);
  const std::string header = "\xEF\xBB\xBF文件名,";
  if (!text.starts_with(header) || !text.ends_with("\n")) return std::nullopt;
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(',')));
  return names;
}

struct Tally {
  int rounds = 0;
  int repeats = 0;
  int done = 0;
  int intent = 0;
  int cutFolders = 0;
  int outsideKills = 0;
  std::map<std::string, int> modes;
};

// Checks a lane's record and workspace; the faults found, each naming its round.
std::vector<std::string> verify(Lane& lane, Tally& tally) {
  std::vector<std::string> faults;
  const auto fault = [&](const Round& r, const std::string& what) {
    faults.push_back(lane.dir().filename().string() + " round " + std::to_string(r.index) + " (" + r.mode.name +
                     "): " + what);
  };

  // Result folders, by dispatch: a whole inventory names it; otherwise the round whose time
  // holds the folder's.
  std::map<int, int> folders;
  std::map<int, bool> reported;
  for (const auto& entry : fs::directory_iterator(lane.workspace())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("AI-结果-")) continue;
    int owner = 0;
    if (std::optional<std::vector<std::string>> names = inventoryNames(entry.path() / "文件清单.csv")) {
      const int k = static_cast<int>(names->size());
      std::vector<std::string> expected;
      for (int i = 1; i <= k; ++i) expected.push_back(seedFile(i));
      std::sort(names->begin(), names->end());
      if (*names == expected) {
        owner = k;
        reported[k] = true;
      }
    }
    if (owner == 0) {
      ++tally.cutFolders;
      const auto made = fs::last_write_time(entry.path());
      for (const Round& r : lane.rounds()) {
        if (made >= r.begin && made <= r.end) owner = r.index;
      }
    }
    if (owner == 0) {
      faults.push_back(lane.dir().filename().string() + ": the result folder " + name + " belongs to no round");
      continue;
    }
    ++folders[owner];
  }

  for (const Round& r : lane.rounds()) {
    ++tally.rounds;
    ++tally.modes[r.mode.name];
    tally.outsideKills += r.outsideKills;
    const std::vector<FakeCenter::ReceiptDelivery> deliveries = lane.center().receipts(r.receiptID);
    if (deliveries.empty()) {
      fault(r, "no receipt");
      continue;
    }
    std::set<std::string> contents;
    for (const auto& d : deliveries) contents.insert(d.body);
    tally.repeats += static_cast<int>(deliveries.size()) - 1;
    if (contents.size() != 1) fault(r, std::to_string(contents.size()) + " different receipt contents");
    const Json& receipt = deliveries.front().receipt;
    const std::string state = receipt.value("state", "");
    const std::string message = receipt.value("message", "");
    const bool intent = state == "failed" && message == kIntentMessage;
    const bool done = state == "done" && message.starts_with("生成报告：") &&
                      message.find("；报告已保存在工作目录") != std::string::npos;
    if (!intent && !done) fault(r, "receipt " + encodeJson(receipt));
    if (r.mode.expect == Mode::Expect::intent && !intent) fault(r, "killed mid-run, but the receipt is " + state);
    if (r.mode.expect == Mode::Expect::done && !done) fault(r, "the receipt is " + state + ", not done");
    tally.done += done ? 1 : 0;
    tally.intent += intent ? 1 : 0;
    if (folders[r.index] > 1) fault(r, std::to_string(folders[r.index]) + " result folders: the step ran again");
    if (done && !reported[r.index]) fault(r, "a done receipt without its report");
    if (receipt.value("receipt", "") != r.receiptID || receipt.value("index", 0) != r.index) {
      fault(r, "the receipt names another dispatch: " + encodeJson(receipt));
    }
  }
  if (lane.center().offeredSteps() != 0) faults.push_back(lane.dir().filename().string() + ": a step still on offer");
  return faults;
}

class ChatCrash : public SandboxTest {};

TEST_F(ChatCrash, NoStepRunsTwiceAndNoReceiptIsLostWhateverTheMomentOfTheKill) {
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("ZELT_CRASH_SEED"); given != nullptr && *given != '\0') {
    seed = std::strtoull(given, nullptr, 10);
  }
  std::cout << "seed " << seed << " (ZELT_CRASH_SEED=" << seed << " replays the plan)\n";

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.push_back(std::make_unique<Lane>(i, sandbox / ("lane" + std::to_string(i)), seed + static_cast<std::uint64_t>(i)));
  }
  {
    std::vector<std::jthread> threads;
    for (auto& lane : lanes) threads.emplace_back([&lane] { lane->run(); });
  }

  Tally tally;
  for (auto& lane : lanes) {
    for (const std::string& f : lane->failures()) ADD_FAILURE() << "seed " << seed << ", " << f;
    for (const std::string& f : verify(*lane, tally)) ADD_FAILURE() << "seed " << seed << ", " << f;
  }
  EXPECT_EQ(tally.rounds, kLanes * kRoundsPerLane) << "seed " << seed;
  std::cout << tally.rounds << " rounds: " << tally.done << " done, " << tally.intent
            << " with the receipt of intent; " << tally.repeats << " repeated deliveries of the same receipt; "
            << tally.outsideKills << " kills from outside; " << tally.cutFolders
            << " result folders cut before their inventory\n";
  for (const auto& [mode, count] : tally.modes) std::cout << "  " << mode << ": " << count << "\n";
}

}  // namespace
}  // namespace zelt::test
