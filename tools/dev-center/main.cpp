// zelt-dev-center: the development center as a program (see dev_center.h and the README's
// section on it). Serves until Ctrl+C, reading its inbox four times a second.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text.h"
#include "dev-center/dev_center.h"
#include "system/interrupt.h"

namespace {

constexpr const char* kUsage =
    "usage: zelt-dev-center [--dir FOLDER] [--port PORT]\n"
    "  --dir   its folder: authority, record, inbox, fetched results (default: dev-center)\n"
    "  --port  the port on 127.0.0.1 (default: one the system picks; see center.json)\n";

int usage(int status) {
  (status == 0 ? std::cout : std::cerr) << kUsage;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  zelt::dev::DevCenterOptions options;
  options.dir = "dev-center";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(0);
    if (i + 1 >= argc) return usage(2);
    if (arg == "--dir") {
      options.dir = zelt::pathFromUtf8(argv[++i]);
    } else if (arg == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage(2);
      options.port = static_cast<std::uint16_t>(port);
    } else {
      return usage(2);
    }
  }
  std::mutex printing;
  options.print = [&printing](std::string_view line) {
    std::lock_guard lock(printing);
    std::cout << line << std::endl;
  };

  std::mutex mu;
  std::condition_variable wake;
  bool interrupted = false;
  auto subscription = zelt::subscribeInterrupt([&] {
    std::lock_guard lock(mu);
    interrupted = true;
    wake.notify_all();
  });
  if (!subscription) {
    std::cerr << "zelt-dev-center: " << subscription.error().message() << "\n";
    return 1;
  }
  auto center = zelt::dev::DevCenter::start(std::move(options));
  if (!center) {
    std::cerr << "zelt-dev-center: " << center.error().message() << "\n";
    return 1;
  }
  std::unique_lock lock(mu);
  while (!interrupted) {
    lock.unlock();
    (*center)->scanInbox();
    lock.lock();
    wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return interrupted; });
  }
  return 0;
}
