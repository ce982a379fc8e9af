#include "app/run.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/areas.h"
#include "app/options.h"
#include "front/agent.h"
#include "phone/certificate.h"
#include "center/cloud.h"
#include "schedule/area.h"
#include "system/files.h"
#include "system/interrupt.h"
#include "core/json.h"
#include "system/paths.h"
#include "core/text.h"
#include "system/diagnostics.h"
#include "front/serve.h"
#include "net/address.h"
#include "system/thread.h"
#include "net/http_server.h"
#include "system/shell.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

constexpr std::string_view kProgram = "zelt-desktop";

// Why the main thread stopped waiting: a server ended, the user interrupted, or the quit route
// (or the window) asked to quit. Room for both servers' results, so a server thread never
// blocks on it.
class Wakeup {
public:
  void serverEnded(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    serverErrors_.push_back(std::move(error));
    cv_.notify_all();
  }
  void interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void quit() {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  // The first server error, or none when an interrupt or quit came first (or a server ended
  // without an error, which only a shutdown causes).
  Error wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return interrupted_ || quit_ || !serverErrors_.empty(); });
    if (serverErrors_.empty()) return {};
    return serverErrors_.front();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> serverErrors_;
  bool interrupted_ = false;
  bool quit_ = false;
};

// One server serving on its own thread. stop() shuts it down under the shared deadline and
// joins the thread; the destructor does the same at once if nobody did, so that no path out of
// run() leaves the thread running.
class Serving {
public:
  Serving(std::unique_ptr<net::Server> server, net::Listener& listener, Wakeup& wakeup)
      : server_(std::move(server)),
        thread_(startThread([this, &listener, &wakeup] { wakeup.serverEnded(server_->serve(listener)); })) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { stop(std::chrono::steady_clock::now()); }

  void stop(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return;
    // A deadline that passes with requests still running cuts them; that is the intended end.
    (void)server_->shutdown(deadline);
    thread_.join();
  }

private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

bool validPort(std::int64_t port) { return port >= 0 && port <= 65535; }

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

net::ServerOptions serverOptions(std::chrono::milliseconds writeTimeout, std::size_t waitingPerPeer) {
  net::ServerOptions options;
  // A new connection that neither finishes its handshake nor sends a byte soon holds a slot for
  // nothing; these are far above what a browser on the local network needs.
  options.handshakeTimeout = std::chrono::seconds(3);
  options.firstByteTimeout = std::chrono::seconds(2);
  options.headerTimeout = std::chrono::seconds(5);
  options.requestTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(30);
  options.headerLimit = 16384;
  // No route reads a longer body, so no request needs more room than that.
  options.bodyLimit = kMaxBodyBytes;
  options.writeTimeout = writeTimeout;
  options.maxWaitingPerPeer = waitingPerPeer;
  return options;
}

struct Options {
  std::string workspace;
  std::string stateDir;
  std::int64_t localPort = 0;
  std::int64_t phonePort = 0;
  std::string center;
  bool headless = false;
  bool version = false;
};

// The client after the command line, for one call of run(): steps 3 onwards. Any error is
// returned at once; every object made so far is released in reverse order on the way out.
Error serve(const Options& options, const RunHooks& hooks, std::ostream& out) {
  const std::filesystem::path stateDir = pathFromUtf8(options.stateDir);
  if (Error e = ensurePrivateDirectory(stateDir)) return e;
  if (Error e = enableCrashLog(stateDir)) return Error::wrap("无法创建本机异常日志：", e);

  if (!validPort(options.localPort)) return Error("电脑控制台端口无效：" + std::to_string(options.localPort));
  if (!validPort(options.phonePort)) return Error("手机 HTTPS 端口无效：" + std::to_string(options.phonePort));
  auto consoleListener = net::Listener::listen("127.0.0.1", static_cast<std::uint16_t>(options.localPort));
  if (!consoleListener) return consoleListener.error();
  auto phoneListener = net::Listener::listen("0.0.0.0", static_cast<std::uint16_t>(options.phonePort));
  if (!phoneListener) return phoneListener.error();

  NetworkInterfaces& interfaces = hooks.interfaces ? *hooks.interfaces : systemNetworkInterfaces();
  auto lan = lanAddresses(interfaces);
  if (!lan) return lan.error();
  const Clock& clock = hooks.clock ? *hooks.clock : realClock();
  auto certificate = loadCertificate(stateDir, lan->addresses, clock);
  if (!certificate) return certificate.error();

  Wakeup wakeup;
  AgentOptions agentOptions;
  agentOptions.clock = &clock;
  agentOptions.onQuit = [&wakeup] { wakeup.quit(); };
  auto made = newAgent(pathFromUtf8(options.workspace), std::move(agentOptions));
  if (!made) return made.error();
  std::unique_ptr<Agent> agent = std::move(made.value());
  registerAreas(*agent);

  const auto getEnvironment = hooks.getEnv ? hooks.getEnv : [](std::string_view name) { return getEnv(name); };

  // The account connection and its command loop (stopped and joined by agent->close()).
  CloudOptions cloudOptions;
  cloudOptions.dialer = CenterDialer::forDefaultCenter(build::kDefaultCenter);
  cloudOptions.dialer.fallbackAddress = [getEnvironment] { return getEnvironment("ZELT_CENTER_DIAL_ADDR"); };
  Result<std::string> devTrust = devCenterTrust(options.center, getEnvironment("ZELT_DEV_CENTER_CA"));
  if (!devTrust) return devTrust.error();
  cloudOptions.transport.extraCaPem = std::move(*devTrust);
  auto cloud = newCloudClient(*agent, stateDir, options.center, std::move(cloudOptions));
  if (!cloud) return cloud.error();
  CloudClient& account = *cloud.value();
  agent->cloud = std::move(cloud.value());
  account.start();

  // The scheduler of scheduled prompts: its list loaded, its timer started (stopped and joined by
  // agent->close()).
  SchedulerOptions schedulerOptions;
  schedulerOptions.clock = &clock;
  auto scheduler = newDesktopScheduler(*agent, &account, stateDir, std::move(schedulerOptions));
  (void)scheduler->load();
  DesktopScheduler& schedules = *scheduler;
  agent->scheduler = std::move(scheduler);
  schedules.start();

  // The updater takes these sources once it is built into the client; the list is made here so
  // that the environment override is honoured from the first start.
  const std::vector<std::string> sources = updateSources(options.center, getEnvironment("ZELT_UPDATE_URL"));
  (void)sources;

  agent->localOrigin = "http://" + consoleListener->hostPort();
  agent->fingerprint = certificate->fingerprint;
  agent->allowedNetworks = lan->allowedNetworks;
  const std::uint16_t phonePort = phoneListener->port();
  PhoneAddressing addressing = phoneAddressing(lan->addresses, phonePort);
  agent->phoneHosts.insert(addressing.hosts.begin(), addressing.hosts.end());
  agent->urls = addressing.urls;

  // Requests that need not wait (refusals, pages, the console state while the agent's lock is
  // free) are answered on the I/O thread; the rest go to handler threads.
  // Every console peer is a program on this computer, the console's browser among them; the
  // phone port is open to the network, where one phone needs a handful of connections.
  net::ServerOptions consoleOptions = serverOptions(std::chrono::seconds(120), 128);
  // The console's AI route carries a conversation: its body may be longer than any other.
  consoleOptions.bodyLimit = kAIRequestLimit;
  consoleOptions.fastHandler = fastHandler(*agent, true);
  auto consoleServer = net::Server::create(localHandler(*agent), std::move(consoleOptions));
  if (!consoleServer) return consoleServer.error();
  net::ServerOptions phoneOptions = serverOptions(std::chrono::seconds(30), 16);
  // Every connection admitted to the phone port costs a TLS handshake: an address that keeps
  // opening connections gets one more in only as its oldest has waited a second.
  phoneOptions.evictionGrace = std::chrono::seconds(1);
  phoneOptions.fastHandler = fastHandler(*agent, false);
  phoneOptions.tls = true;
  phoneOptions.identity = certificate->identity;
  auto phoneServer = net::Server::create(phoneHandler(*agent), std::move(phoneOptions));
  if (!phoneServer) return phoneServer.error();

  // Declared after the agent, so destroyed (shut down and joined) before it.
  Serving console(std::move(consoleServer.value()), *consoleListener, wakeup);
  Serving phone(std::move(phoneServer.value()), *phoneListener, wakeup);

  // Interrupts are taken over before the console address goes out: whoever reads the headless
  // line may press Ctrl+C at once, and that must tear down, not kill the process half-way.
  auto subscription = subscribeInterrupt([&wakeup] { wakeup.interrupt(); });
  if (!subscription) return subscription.error();

  const std::string consoleAddress = agent->localOrigin + "/?key=" + agent->localKey();
  if (options.headless) {
    out << headlessLine(consoleAddress, phonePort, agent->urls) << std::flush;
  } else {
    const auto show = hooks.startDesktopUI ? hooks.startDesktopUI : startDesktopUI;
    if (Error e = show(consoleAddress)) return e;
  }

  if (hooks.onStarted) hooks.onStarted(*agent);
  const Error ended = wakeup.wait();

  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  console.stop(deadline);
  phone.stop(deadline);
  agent->close();
  return ended;
}

}  // namespace

Result<std::string> devCenterTrust(std::string_view center, const std::optional<std::string>& variable) {
  if (!variable || variable->empty()) return std::string();
  // A development authority must never vouch for a center elsewhere: only this computer's own
  // dev center, reached by its loopback address.
  const std::optional<Url> address = parseUrl(center);
  if (!centerBase(center) || !address || (address->host != "127.0.0.1" && address->host != "::1")) {
    return Error("ZELT_DEV_CENTER_CA 只能用于本机开发中心（https://127.0.0.1 或 https://[::1]），当前中心为 " +
                 std::string(center));
  }
  constexpr std::size_t kLimit = 64 * 1024;
  FileResult<std::string> pem = readRegularFile(pathFromUtf8(*variable), kLimit);
  if (!pem) return Error("无法读取 ZELT_DEV_CENTER_CA 指定的证书：" + pem.error().message());
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error("ZELT_DEV_CENTER_CA 指定的文件不是 PEM 证书");
  }
  return std::move(*pem);
}

std::vector<std::string> updateSources(std::string_view center, const std::optional<std::string>& updateURL) {
  std::vector<std::string> sources;
  if (updateURL) {
    std::string custom = trimTrailingSlashes(trimSpace(*updateURL));
    if (!trimSpace(*updateURL).empty()) sources.push_back(std::move(custom));
  }
  sources.push_back(trimTrailingSlashes(std::string(center)) + "/client/desktop");
  return sources;
}

PhoneAddressing phoneAddressing(const std::vector<std::string>& addresses, std::uint16_t port) {
  PhoneAddressing result;
  for (const std::string& address : addresses) {
    std::string hostPort = joinHostPort(address, port);
    if (address != "127.0.0.1") result.urls.push_back("https://" + hostPort + "/phone");
    result.hosts.push_back(std::move(hostPort));
  }
  return result;
}

std::string headlessLine(const std::string& consoleAddress, std::uint16_t phonePort,
                         const std::vector<std::string>& urls) {
  Json line = Json::object();
  line["commit"] = build::kCommit;
  line["local_url"] = consoleAddress;
  line["phone_port"] = phonePort;
  line["phone_urls"] = urls.empty() ? Json(nullptr) : Json(urls);
  line["version"] = build::kVersion;
  return encodeJson(line) + "\n";
}

Error startDesktopUI(const std::string& consoleAddress) {
  if (openURL(consoleAddress)) {
    std::cout << "请在浏览器中打开电脑控制台：" << consoleAddress << "\n" << std::flush;
  }
  return {};
}

int run(const std::vector<std::string>& args, const RunHooks& hooks) {
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;
  const auto show = hooks.showError ? hooks.showError : [](std::string_view message) { showError(message); };
  const auto failed = [&](const Error& e) {
    show(e.message());
    return 1;
  };

  auto home = hooks.homeDirectory ? hooks.homeDirectory() : homeDirectory();
  if (!home) return failed(home.error());
  auto config = hooks.configDirectory ? hooks.configDirectory() : configDirectory();
  if (!config) return failed(config.error());

  Options options;
  OptionSet set{std::string(kProgram)};
  set.text("workspace", &options.workspace, pathToUtf8(*home / pathFromUtf8(kWorkspaceFolderName)), "允许手机操作的工作目录");
  set.text("state-dir", &options.stateDir, pathToUtf8(*config / pathFromUtf8(kStateFolderName)), "证书与本机状态目录");
  set.integer("local-port", &options.localPort, 0, "电脑控制台端口，0 自动选择");
  set.integer("phone-port", &options.phonePort, 0, "手机 HTTPS 端口，0 自动选择");
  set.text("center", &options.center, build::kDefaultCenter, "账号连接中心 HTTPS 地址");
  set.boolean("headless", &options.headless, false, "不自动打开电脑控制台");
  set.boolean("version", &options.version, false, "显示版本");
  switch (set.parse(args)) {
    case OptionSet::Outcome::ok:
      break;
    case OptionSet::Outcome::help:
      err << set.usage() << std::flush;
      return 0;
    case OptionSet::Outcome::error:
      err << set.error() << "\n" << set.usage() << std::flush;
      return 2;
  }

  if (options.version) {
    out << build::kVersion << " " << build::kCommit << "\n" << std::flush;
    return 0;
  }
  if (Error e = serve(options, hooks, out)) return failed(e);
  return 0;
}

int clientMain(const std::vector<std::string>& args, const RunHooks& hooks) {
  // The helper processes of desktop control, recognised only as the sole argument.
  if (args.size() == 1 && args[0] == kControlLabelsSwitch) return runControlLabelsHelper();
  if (args.size() == 1 && args[0] == kLaunchHelperSwitch) return serveLaunchHelper();
  return run(args, hooks);
}

}  // namespace zelt
