// One round of a "visual" chat step beside the desktop work it cannot avoid. The round is the
// client's whole work: the look through chatCommand ("visual_screen"), the vision request with a
// picture of about 500 KB (480000 to 512000 bytes, desktop control's limit) sent to the fake center (in this process, on loopback) and its answer
// decoded and checked, and the click through chatCommand ("visual_input"). Beside it, bare
// "visual_screen" and "visual_input" on the same frames through the same desktop control. The
// simulated desktop serves the same picture for every capture; the chat step's waits return at
// once.
//
// A round is measured as the difference of two steps: one of 8 click rounds and a final "done",
// and one of the "done" alone, divided by 8 (so the step's own start and end do not count). The
// three are run in turn, paired, and each line gives the median of wall time and of this
// thread's CPU time (the thread that runs the step: the center's own parsing runs on its server
// thread and is not the client's work).
//
//   visual_round_bench [pairs]     (default 40)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/areas.h"
#include "center/cloud.h"
#include "core/json.h"
#include "desktop/control.h"
#include "desktop/jpeg.h"
#include "fakes/fake_center.h"
#include "front/agent.h"
#include "support/simulated_desktop.h"
#include "system/files.h"

namespace {

using namespace zelt;
using namespace std::chrono_literals;

constexpr int kRounds = 8;
// Desktop control refuses pictures over 512000 bytes: the picture is the largest size below that
// which the noise steps reach.
constexpr std::size_t kPictureBytes = 480000;
constexpr std::size_t kPictureLimit = 512000;
constexpr const char* kVisionPath = "/api/ai/desktop/vision";

class Plain final : public SecretProtector {
public:
  Result<std::string> protect(std::string_view secret) const override { return std::string(secret); }
  Result<std::string> unprotect(std::string_view stored) const override { return std::string(stored); }
};

// A screen-like 1280 × 720 picture (bands of text on a gradient) with noise, the noise raised
// until the JPEG is between 480000 and 512000 bytes.
std::string pictureOfAbout500KB() {
  std::mt19937 random(7);
  for (int noise = 1; noise < 128; ++noise) {
    RgbPicture p;
    p.size = {1280, 720};
    p.rgb.resize(1280 * 720 * 3);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        std::uint8_t* px = p.rgb.data() + (y * 1280 + x) * 3;
        const bool text = (y / 14) % 2 == 0 && (x * 7 + y * 3) % 11 < 4 && x > 80 && x < 1200;
        for (int c = 0; c < 3; ++c) {
          const int base = text ? 25 : 200 + (x + y + c * 20) % 40;
          px[c] = static_cast<std::uint8_t>(std::clamp(base + jitter(random), 0, 255));
        }
      }
    }
    std::string jpeg = encodeJpeg(p, 85);
    if (jpeg.size() > kPictureLimit) break;
    if (jpeg.size() >= kPictureBytes) return jpeg;
  }
  std::fprintf(stderr, "visual_round_bench: no noise level gives a picture of 480000 to 512000 bytes\n");
  std::exit(1);
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;
};

template <typename F>
Sample timed(F&& f) {
  const double cpu = threadCpuMs();
  const auto started = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
          threadCpuMs() - cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "visual_round_bench: %s\n", what.c_str());
  std::exit(1);
}

class Bench {
public:
  explicit Bench(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder / "state");
    auto made = newAgent(folder / "workspace");
    if (!made) die(made.error().message());
    agent_ = std::move(*made);
    registerAreas(*agent_);
    auto sim = std::make_unique<test::SimulatedDesktop>();
    sim->setMonitors({{{0, 0, 1920, 1080}, 100}});
    sim->setWindows({{"无标题 - 记事本", "C:\\Windows\\System32\\notepad.exe", {0, 0, 1920, 1080}, {250, 250, 250},
                      0x10010, 41}});
    sim->setPictureOverride(pictureOfAbout500KB());
    agent_->desktop = std::make_unique<DesktopControl>(std::move(sim));
    if (Error e = agent_->desktop->setPermissions(true, false, false)) die(e.message());

    const test::FakeCenter::Device device = center_.addDevice("书房电脑");
    std::string workspace;
    {
      auto lock = agent_->lock();
      workspace = agent_->workspace();
    }
    const CloudConfig config{device.token, device.deviceID, "13800000000", center_.base(), workspace};
    if (Error e = writeFileAtomic(folder / "state" / "cloud.json", encodeJson(config))) die(e.message());
    CloudOptions o;
    o.transport = center_.clientOptions();
    o.protector = &plain_;
    o.chatWait = [](const Context& context, std::chrono::milliseconds) { return !context.done(); };
    auto cloud = newCloudClient(*agent_, folder / "state", center_.base(), std::move(o));
    if (!cloud) die(cloud.error().message());
    cloud_ = std::move(*cloud);
  }
  ~Bench() {
    cloud_->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A visual step of `clicks` click rounds and a final "done".
  void step(int clicks) {
    center_.reset();
    center_.clearCalls();
    std::vector<test::CannedReply> replies;
    const Json click{{"action", Json{{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}}}};
    for (int i = 0; i < clicks; ++i) replies.push_back(test::CannedReply::json(200, encodeJson(click)));
    replies.push_back(test::CannedReply::json(200, R"({"action": {"action": "done", "message": "好了"}})"));
    center_.aiReplies(kVisionPath, std::move(replies));
    ChatDispatch dispatch;
    dispatch.conversationID = "c1";
    dispatch.executionID = "e1";
    dispatch.receipt = "rc-" + std::to_string(++steps_);
    dispatch.index = 0;
    dispatch.step.action = "visual";
    dispatch.step.command = "点击中间";
    const ChatReceipt r = cloud_->executeChatStep(Context(), cloud_->snapshot(), dispatch);
    if (r.state != "done") die("the step ended " + r.state + ": " + r.message);
  }

  // "visual_screen", then "visual_input" on its frame, as the center's own commands.
  void bare() {
    Result<Json> seen = agent_->desktop->executeContext(Context(), R"({"op": "visual_screen"})", "cloud:bench", {});
    if (!seen) die(seen.error().message());
    if ((*seen)["base64"].get<std::string>().size() < kPictureBytes * 4 / 3) die("the picture is smaller than 480000 bytes");
    const Json input{{"op", "visual_input"},
                     {"input", Json{{"type", "click"}, {"button", "left"}, {"x", 5000}, {"y", 5000},
                                    {"frame", (*seen)["frame"]}}}};
    Result<Json> done = agent_->desktop->executeContext(Context(), encodeJson(input), "cloud:bench", {});
    if (!done) die(done.error().message());
  }

private:
  std::filesystem::path folder_;
  std::unique_ptr<Agent> agent_;
  test::FakeCenter center_;
  Plain plain_;
  std::unique_ptr<CloudClient> cloud_;
  int steps_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 40;
  if (pairs < 1) die("usage: visual_round_bench [pairs]");
  char folder[] = "/tmp/zelt-visual-round-XXXXXX";
  if (mkdtemp(folder) == nullptr) die("cannot make a temporary folder");
  Bench bench{std::filesystem::path(folder)};

  // Warm-up: connections, allocations, the picture's first decodes.
  for (int i = 0; i < 3; ++i) {
    bench.bare();
    bench.step(1);
  }
  std::vector<double> bareWall, bareCpu, roundWall, roundCpu;
  for (int i = 0; i < pairs; ++i) {
    const Sample b = timed([&] { bench.bare(); });
    const Sample many = timed([&] { bench.step(kRounds); });
    const Sample none = timed([&] { bench.step(0); });
    bareWall.push_back(b.wallMs);
    bareCpu.push_back(b.cpuMs);
    roundWall.push_back((many.wallMs - none.wallMs) / kRounds);
    roundCpu.push_back((many.cpuMs - none.cpuMs) / kRounds);
  }
  const double bw = median(bareWall), bc = median(bareCpu), rw = median(roundWall), rc = median(roundCpu);
  std::printf("bare visual_screen + visual_input  wall_ms %.3f  cpu_ms %.3f\n", bw, bc);
  std::printf("one round of a visual step         wall_ms %.3f  cpu_ms %.3f\n", rw, rc);
  std::printf("ratio wall %.2f  cpu %.2f  (%d pairs)\n", rw / bw, rc / bc, pairs);
  return 0;
}
