/*
 * Runs a cluster of real Alertmanager processes on loopback for tests. The constructor makes a
 * temporary directory and picks ports; Start writes one shared configuration, spawns the peers and
 * waits until they all see each other; the destructor kills them and removes the directory. The
 * methods share peers_, which holds the ports and pid of each peer, and a pid of 0 or less means
 * it is not running. Start and Restart return false on failure and leave the reason in error_.
 */
#include "alertmanager_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/net_util.h"

namespace vantrel::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The answer of GET `path` on 127.0.0.1:`port`: status and body, status -1
// when there was none.
std::pair<int, std::string> Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto res = client.Get(path);
  if (!res) return {-1, ""};
  return {res->status, res->body};
}

// Binds and closes at once, so the answer holds only for that moment; another process can still
// take the port before a peer does.
bool Bindable(int port, int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port of 127.0.0.1 free for TCP and UDP a moment ago, below the range the
// kernel hands out to outgoing connections: the peers connect to each other
// all the time, and such a connection could take an ephemeral port before the
// peer meant to listen on it has bound it.
int ListenPort() {
  // Stays in force if the file cannot be opened; otherwise the first number in it, the low end of
  // the range, replaces it.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Tests may pick ports from several threads, and the generator is not safe for concurrent use,
  // so the lock is held for the whole search.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  // The lower bound must not exceed the upper one. A low of 32768 gives 10000 to 32767; a low of
  // 9000 gives 10000 to 10001.
  std::uniform_int_distribution<int> pick(10000, std::max(10001, low - 1));
  for (int i = 0; i < 100; ++i) {
    const int port = pick(rng);
    if (Bindable(port, SOCK_STREAM) && Bindable(port, SOCK_DGRAM)) return port;
  }
  return testsupport::FreePort();
}

}  // namespace

std::string AlertmanagerPeers::Binary(std::string* error) {
  // Installed by scripts/install-deps, which keeps the packaged daemon from
  // starting: the program reads its notification templates from the
  // package's fixed directory, so an unpacked copy cannot run.
  const std::string path = "/usr/bin/prometheus-alertmanager";
  if (::access(path.c_str(), X_OK) == 0) return path;
  if (error != nullptr) *error = path + " is missing: scripts/install-deps installs prometheus-alertmanager";
  return "";
}

// The ports are chosen here, so url() has an answer before Start. WaitReady may replace them after
// a clash, so read the URLs again once Start or Restart has returned. Fewer than one peer is
// raised to one, and a failed mkdtemp leaves dir_ empty for Start to report.
AlertmanagerPeers::AlertmanagerPeers(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vantrel-alertmanager-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  peers_.resize(static_cast<size_t>(std::max(1, options_.peers)));
  for (auto& p : peers_) {
    p.web_port = ListenPort();
    p.cluster_port = ListenPort();
  }
}

// The peers must be gone before the directory, since they write their logs and storage there. The
// error_code overload keeps remove_all from throwing out of a destructor.
AlertmanagerPeers::~AlertmanagerPeers() {
  for (int i = 0; i < size(); ++i) Stop(i, SIGKILL);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string AlertmanagerPeers::url(int i) const { return "http://127.0.0.1:" + std::to_string(web_port(i)); }

std::vector<std::string> AlertmanagerPeers::urls() const {
  std::vector<std::string> out;
  for (int i = 0; i < size(); ++i) out.push_back(url(i));
  return out;
}

// A peer waits its position in the cluster times the peer timeout before it notifies, so the last
// of three with a 5 s timeout waits 10 s, and the result is 13 s.
std::chrono::milliseconds AlertmanagerPeers::QuietPeriod() const {
  // The slack covers gossip and an alert reaching the peers a little apart.
  return (size() - 1) * options_.peer_timeout + std::chrono::seconds(3);
}

bool AlertmanagerPeers::Start(milliseconds timeout) {
  if (dir_.empty()) {
    error_ = "cannot make a temporary directory";
    return false;
  }
  binary_ = Binary(&error_);
  if (binary_.empty()) return false;
  // The binary sits at <root>/usr/bin/prometheus-alertmanager.
  root_ = dir_;
  // Grouping by '...' means by all labels, so alerts with different labels are not combined into
  // one notification. The stream closes with the statement, before any peer reads the file.
  std::ofstream(dir_ + "/alertmanager.yml")
      << "route:\n"
         "  receiver: webhook\n"
         "  group_by: ['...']\n"
         "  group_wait: " << Seconds(options_.group_wait) << "\n"
         "  group_interval: " << Seconds(options_.group_interval) << "\n"
         "  repeat_interval: " << Seconds(options_.repeat_interval) << "\n"
         "receivers:\n"
         "  - name: webhook\n"
         "    webhook_configs:\n"
         "      - url: \"" << options_.webhook_url << "\"\n"
         "        send_resolved: true\n";
  for (int i = 0; i < size(); ++i) {
    // Peers already spawned keep running after a failure here, until Stop or the destructor ends
    // them.
    if (!Spawn(i)) return false;
  }
  return WaitReady(timeout);
}

// The peer returns with the same storage directory and, unless its port was taken meanwhile, the
// same URL. The timeout covers only the wait for readiness; stopping can take some 10 s more.
bool AlertmanagerPeers::Restart(int i, milliseconds timeout) {
  Stop(i);
  return Spawn(i) && WaitReady(timeout);
}

// Returns once the fork has succeeded. A child that fails before or at exec ends with 127, which
// shows up only when WaitReady calls Exited. The death signal set in the child is tied to the
// thread that forked, so call this from a thread that outlives the peers.
bool AlertmanagerPeers::Spawn(int i) {
  const Peer& me = peers_[i];
  const std::string self = "127.0.0.1:" + std::to_string(me.cluster_port);
  std::vector<std::string> args = {
      binary_,
      "--config.file=" + dir_ + "/alertmanager.yml",
      "--storage.path=" + dir_ + "/peer" + std::to_string(i),
      "--web.listen-address=127.0.0.1:" + std::to_string(me.web_port),
      "--cluster.listen-address=" + self,
      "--cluster.advertise-address=" + self,
      "--cluster.peer-timeout=" + Seconds(options_.peer_timeout),
      // Settling waits for four unchanged polls of the member list, ten
      // gossip intervals apart: 2 s at 50 ms instead of 8 s at the default.
      "--cluster.gossip-interval=50ms",
      "--cluster.pushpull-interval=2s",
      "--cluster.settle-timeout=20s",
      "--cluster.reconnect-interval=1s",
      "--log.level=warn",
  };
  for (int j = 0; j < size(); ++j) {
    if (j != i) args.push_back("--cluster.peer=127.0.0.1:" + std::to_string(peers_[j].cluster_port));
  }
  const std::string log = dir_ + "/peer" + std::to_string(i) + ".log";
  // Built before the fork, because another thread may hold the allocator's lock at that moment and
  // the child could then hang on it. The pointers lead into args, which must not change from here
  // on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test process that dies takes its peers along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Nothing of the test (listening sockets, pipes) goes along.
    ::close_range(3, ~0U, 0);
    // Appending keeps the output of earlier runs across a Restart.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || ::chdir(root_.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // The signal mask survives exec, so a signal blocked in the test would stay blocked in the
    // peer and Stop could not deliver it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    error_ = "cannot fork";
    return false;
  }
  peers_[i].pid = pid;
  return true;
}

// Also reaps the process. The pid is cleared at once, because the system may give the number to
// another process that Stop would then signal. A peer that is not running counts as exited.
bool AlertmanagerPeers::Exited(int i) {
  Peer& p = peers_[i];
  if (p.pid <= 0) return true;
  int status = 0;
  if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.pid = -1;
    return true;
  }
  return false;
}

// Gives the peer 10 s to react to signo, then kills it and waits without a limit. On return the
// process is reaped; a peer that is not running is left alone.
void AlertmanagerPeers::Stop(int i, int signo) {
  Peer& p = peers_[i];
  if (p.pid <= 0) return;
  ::kill(p.pid, signo);
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!Exited(i)) {
    if (steady_clock::now() >= deadline) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
      p.pid = -1;
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool AlertmanagerPeers::WaitReady(milliseconds timeout) {
  // Counted once at the start: with one of three peers stopped, the other two must each list two
  // members, themselves included.
  int running = 0;
  for (int i = 0; i < size(); ++i) running += peers_[i].pid > 0 ? 1 : 0;
  const auto deadline = steady_clock::now() + timeout;
  std::string last;
  int respawns = 0;
  for (;;) {
    bool all = true;
    for (int i = 0; i < size() && all; ++i) {
      if (peers_[i].pid <= 0) continue;
      if (Exited(i)) {
        // Someone else took a port in the meantime: new ones. The other
        // peers still name the old cluster port, but this one names theirs.
        if (respawns < 3 && Log(i).find("address already in use") != std::string::npos) {
          ++respawns;
          peers_[i].web_port = ListenPort();
          peers_[i].cluster_port = ListenPort();
          // Emptied because Spawn appends: the old "address already in use" would otherwise be
          // found again when the peer exits for another reason.
          std::ofstream(dir_ + "/peer" + std::to_string(i) + ".log", std::ios::trunc);
          if (!Spawn(i)) return false;
          all = false;
          continue;
        }
        error_ = "Alertmanager peer " + std::to_string(i) + " exited:\n" + Log(i);
        return false;
      }
      if (Get(web_port(i), "/-/ready").first != 200) {
        last = "peer " + std::to_string(i) + " not ready";
        all = false;
        continue;
      }
      // With exceptions off, an unreadable or missing answer parses to a discarded value, which is
      // no object and so leads to another round.
      const auto status = nlohmann::json::parse(Get(web_port(i), "/api/v2/status").second, nullptr, false);
      const auto cluster = status.is_object() ? status.value("cluster", nlohmann::json::object())
                                              : nlohmann::json::object();
      const auto members = cluster.value("peers", nlohmann::json::array());
      if (cluster.value("status", "") != "ready" || !members.is_array() ||
          static_cast<int>(members.size()) != running) {
        last = "peer " + std::to_string(i) + ": " + cluster.dump();
        all = false;
      }
    }
    if (all) return true;
    // Checked after a full pass, so the peers are looked at once even with a timeout of zero.
    if (steady_clock::now() >= deadline) {
      error_ = "the Alertmanager cluster did not settle: " + last + "\n" + Logs();
      return false;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Returns the HTTP status as it is, or -1 when there was no answer; judging it is up to the
// caller.
int AlertmanagerPeers::PostAlerts(int i, const std::string& alerts_json) const {
  httplib::Client client("127.0.0.1", web_port(i));
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  auto res = client.Post("/api/v2/alerts", alerts_json, "application/json");
  return res ? res->status : -1;
}

std::string AlertmanagerPeers::Log(int i) const { return ReadFile(dir_ + "/peer" + std::to_string(i) + ".log"); }

std::string AlertmanagerPeers::Logs() const {
  std::string out;
  for (int i = 0; i < size(); ++i) out += "--- Alertmanager peer " + std::to_string(i) + ":\n" + Log(i);
  return out;
}

}  // namespace vantrel::testing
