// zelt-desktop-crashable: the desktop client with its crash points armed, for the tests only (it
// is never installed). It runs the same client main as zelt-desktop; when the point named by
// ZELT_CRASH_AT is reached, the process kills itself on the spot with SIGKILL, leaving its files
// exactly as a power cut or kill -9 would.
//
//   ZELT_CRASH_AT=intent-saved      the first time the point is reached
//   ZELT_CRASH_AT=poll-received:3   the third time
//
// A value that names no point (or a count that is not a positive number) ends the program with
// status 2 before anything starts, so that a misspelt point cannot pass for one never reached.
//
// ZELT_HOLD_CLASSIFY=<file>: a classify task waits after each file it copied for as long as that
// file exists, so that a test can act while a classify is surely under way (stop it, say) and
// then let it go on by removing the file.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/run.h"
#include "center/crash_points.h"
#include "front/agent.h"
#include "system/arguments.h"
#include "workspace/tasks.h"

namespace {

std::string_view armedPoint;
long long armedCount = 0;
std::atomic<long long> reached{0};

void killAtArmedPoint(std::string_view point) {
  if (point != armedPoint) return;
  if (reached.fetch_add(1, std::memory_order_relaxed) + 1 == armedCount) raise(SIGKILL);
}

// Arms the hook from the variable's value; false when the value names no point.
bool arm(std::string_view spec) {
  std::string_view name = spec;
  long long count = 1;
  if (const auto colon = spec.find(':'); colon != std::string_view::npos) {
    name = spec.substr(0, colon);
    const std::string_view digits = spec.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || count < 1) return false;
  }
  const auto& points = zelt::crash::kPoints;
  const auto known = std::find(points.begin(), points.end(), name);
  if (known == points.end()) return false;
  armedPoint = *known;
  armedCount = count;
  zelt::crash::setHook(killAtArmedPoint);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* spec = std::getenv("ZELT_CRASH_AT"); spec != nullptr && *spec != '\0') {
    if (!arm(spec)) {
      std::fprintf(stderr, "ZELT_CRASH_AT=%s names no crash point\n", spec);
      return 2;
    }
  }
  zelt::RunHooks hooks;
  if (const char* hold = std::getenv("ZELT_HOLD_CLASSIFY"); hold != nullptr && *hold != '\0') {
    hooks.onStarted = [file = std::filesystem::path(hold)](zelt::Agent& agent) {
      auto lock = agent.lock();
      zelt::fileTasks(agent).settings.afterCopy = [file](std::size_t) {
        std::error_code ignored;
        while (std::filesystem::exists(file, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
    };
  }
  return zelt::clientMain(zelt::processArguments(argc, argv), hooks);
}
