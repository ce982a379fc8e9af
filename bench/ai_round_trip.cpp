// The console's AI route beside the same call made straight to the center. Two libcurl handles,
// each keeping its one connection alive:
//   proxied  POST CONSOLE_ORIGIN/api/local/cloud/ai with the owner cookie (fetched from
//            CONSOLE_URL first) and the console's Origin; the client then makes the "ai" call
//   direct   POST BASE/api/ai/desktop/native/ai with a token of its own (first line of stdin)
// Both send the same body; rounds are interleaved (which one goes first alternates) after a warm-up,
// and both replies must be 200 with the same bytes. bench/center_loop_bench.py runs it.
//
//   ai_round_trip CONSOLE_URL BASE CA_PEM [rounds] [body]
//
// Prints one line per kind, "proxied|direct median_us M p90_us P mean_us A connections C", then
// "ratio R" (median of proxied over median of direct).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Caller {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string reply;
  std::vector<double> micros;
  long connections = 0;

  Caller() {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~Caller() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }

  // One call; false (with a message) unless it answered 200 (or, for a page, any status below 400).
  bool perform(const char* what, bool timed, long highest = 200) {
    reply.clear();
    const auto started = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    const auto ended = std::chrono::steady_clock::now();
    long status = 0;
    long made = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
    connections += made;
    if (rc != CURLE_OK || status < 200 || status > highest) {
      std::cerr << "ai_round_trip: " << what << ": " << (rc != CURLE_OK ? curl_easy_strerror(rc) : "status") << " "
                << status << " " << reply << "\n";
      return false;
    }
    if (timed) micros.push_back(std::chrono::duration<double, std::micro>(ended - started).count());
    return true;
  }
};

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

void print(const char* name, const Caller& caller) {
  double sum = 0;
  for (double v : caller.micros) sum += v;
  std::printf("%s median_us %.0f p90_us %.0f mean_us %.0f connections %ld\n", name, quantile(caller.micros, 0.5),
              quantile(caller.micros, 0.9), sum / static_cast<double>(caller.micros.size()), caller.connections);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << "usage: ai_round_trip CONSOLE_URL BASE CA_PEM [rounds] [body]   (token on stdin)\n";
    return 2;
  }
  const std::string consoleURL = argv[1];
  const std::string base = argv[2];
  const long rounds = argc >= 5 ? std::strtol(argv[4], nullptr, 10) : 500;
  const std::string body = argc >= 6 ? argv[5] : R"({"path":"/api/ai/conversations"})";
  if (rounds <= 0) {
    std::cerr << "ai_round_trip: bad rounds\n";
    return 2;
  }
  // The console's origin: scheme, host and port of its address.
  const std::size_t hostStart = consoleURL.find("://");
  const std::size_t pathStart = hostStart == std::string::npos ? hostStart : consoleURL.find('/', hostStart + 3);
  const std::string origin = consoleURL.substr(0, pathStart);
  std::string token;
  if (!std::getline(std::cin, token) || token.empty()) {
    std::cerr << "ai_round_trip: no token on stdin\n";
    return 2;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    Caller proxied;
    // The console address sets the owner cookie; libcurl's cookie engine keeps it for the route.
    curl_easy_setopt(proxied.curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(proxied.curl, CURLOPT_URL, consoleURL.c_str());
    if (!proxied.perform("console page", false, 399)) return 1;
    const std::string route = origin + "/api/local/cloud/ai";
    proxied.header("Content-Type: application/json");
    proxied.header("Origin: " + origin);
    curl_easy_setopt(proxied.curl, CURLOPT_URL, route.c_str());
    curl_easy_setopt(proxied.curl, CURLOPT_HTTPHEADER, proxied.headers);
    curl_easy_setopt(proxied.curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(proxied.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));

    Caller direct;
    const std::string call = base + "/api/ai/desktop/native/ai";
    direct.header("Content-Type: application/json");
    direct.header("Origin: " + base);
    direct.header("Authorization: Bearer " + token);
    curl_easy_setopt(direct.curl, CURLOPT_URL, call.c_str());
    curl_easy_setopt(direct.curl, CURLOPT_HTTPHEADER, direct.headers);
    curl_easy_setopt(direct.curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(direct.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(direct.curl, CURLOPT_CAINFO, argv[3]);

    constexpr long kWarmUp = 20;
    for (long i = 0; i < kWarmUp + rounds && status == 0; ++i) {
      const bool timed = i >= kWarmUp;
      Caller* order[2] = {&proxied, &direct};
      if (i % 2 == 1) std::swap(order[0], order[1]);
      for (Caller* caller : order) {
        if (!caller->perform(caller == &proxied ? "proxied" : "direct", timed)) status = 1;
      }
      if (status == 0 && proxied.reply != direct.reply) {
        std::cerr << "ai_round_trip: the replies differ:\n  " << proxied.reply << "\n  " << direct.reply << "\n";
        status = 1;
      }
    }
    if (status == 0) {
      print("proxied", proxied);
      print("direct", direct);
      std::printf("ratio %.2f\n", quantile(proxied.micros, 0.5) / quantile(direct.micros, 0.5));
    }
  }
  curl_global_cleanup();
  return status;
}
