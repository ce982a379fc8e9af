// The yardstick of the idle loop: the least a program can do to ask a center for work every two
// seconds. One libcurl handle, so one kept-alive TLS connection; the same poll body and header
// fields as the client's loop; nothing else. bench/center_loop_bench.py runs it beside the client.
//
//   curl_poll BASE CA_PEM [interval-ms [wake-ms]]     the device's token on the first line of stdin
//
// Polls BASE + "/api/ai/desktop/native/poll" until SIGINT or SIGTERM, then prints
// "polls N failed F connections C" (C: connections libcurl had to open) and exits 0. With wake-ms
// it also wakes up every wake-ms between polls and does nothing else: the cost of a ticker alone.
#include <curl/curl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Sleeps until the absolute monotonic time; false when a signal asked to stop.
bool sleepUntil(const timespec& when) {
  while (!stopping) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
    if (rc == 0) return !stopping;
    if (rc != EINTR) return false;
  }
  return false;
}

void advance(timespec& t, long millis) {
  t.tv_sec += millis / 1000;
  t.tv_nsec += (millis % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::cerr << "usage: curl_poll BASE CA_PEM [interval-ms [wake-ms]]   (token on stdin)\n";
    return 2;
  }
  const std::string base = argv[1];
  const long interval = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 2000;
  const long wake = argc == 5 ? std::strtol(argv[4], nullptr, 10) : interval;
  if (interval <= 0 || wake <= 0 || interval % wake != 0) {
    std::cerr << "curl_poll: bad interval (wake-ms must divide interval-ms)\n";
    return 2;
  }
  std::string token;
  if (!std::getline(std::cin, token) || token.empty()) {
    std::cerr << "curl_poll: no token on stdin\n";
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: the sleep ends at once
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  const std::string url = base + "/api/ai/desktop/native/poll";
  static const char body[] = R"({"chat":true,"office":true,"busy":false,"active":""})";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Origin: " + base).c_str());
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);

  long polls = 0;
  long failed = 0;
  long connections = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    long made = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
    ++polls;
    connections += made;
    if (rc != CURLE_OK || status != 200) {
      ++failed;
      std::cerr << "curl_poll: " << (rc != CURLE_OK ? curl_easy_strerror(rc) : "status") << " " << status << "\n";
    }
    bool going = true;
    for (long waited = 0; going && waited < interval; waited += wake) {
      advance(next, wake);
      going = sleepUntil(next);
    }
    if (!going) break;
  }

  std::printf("polls %ld failed %ld connections %ld\n", polls, failed, connections);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
