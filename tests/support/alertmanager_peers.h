// A cluster of Prometheus Alertmanager peers on loopback, for the tests of the
// alertmanager output: Debian's program, installed by scripts/install-deps
// (which never lets the packaged daemon start). Each peer listens for
// HTTP and for gossip on free ports of 127.0.0.1 (below the ephemeral range,
// which the peers' own connections to each other draw from), keeps its data
// in a temporary directory and names every other peer with --cluster.peer. One
// route sends every alert to one webhook, each alert in a group of its own
// (group_by: ['...']): first after group_wait, again only after
// repeat_interval, and once more when it is resolved.
//
// The peers de-duplicate through their gossiped notification log: the peer at
// position i in the cluster waits i * peer_timeout before it notifies a group
// and then skips what another peer has already notified. So a notification
// sent twice shows up at most (peers - 1) * peer_timeout after the first one;
// QuietPeriod() is how long a test waits to be sure none follows. A peer
// records a notification only once the receiver has answered it, so the
// receiver must answer well within peer_timeout (see WebhookReceiver).
// A peer stopped with SIGTERM keeps its notification log on disk and has it
// again after Restart.
//
// group_interval must stay above (peers - 1) * peer_timeout. A peer takes the
// group's alerts when its timer fires and only then waits out its position;
// with a shorter interval it always has such a flush in flight, and when the
// alert is resolved during that wait and the first peer has notified the
// resolution, the stale copy still looks new: the receiver gets "resolved",
// then "firing" again, then "resolved" once more.
//
// Not thread-safe: one test thread drives it. Every peer still running is
// killed on destruction, and the temporary directory is removed.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::testing {

class AlertmanagerPeers {
 public:
  struct Options {
    int peers = 2;
    std::string webhook_url;  // where every notification goes
    std::chrono::seconds peer_timeout{2};
    std::chrono::seconds group_wait{1};
    std::chrono::seconds group_interval{5};
    std::chrono::seconds repeat_interval{3600};
  };

  explicit AlertmanagerPeers(Options options);
  ~AlertmanagerPeers();
  AlertmanagerPeers(const AlertmanagerPeers&) = delete;
  AlertmanagerPeers& operator=(const AlertmanagerPeers&) = delete;

  // Fetches the binary when the build tree lacks it, writes the configuration
  // and starts every peer; then waits until each answers /-/ready and reports
  // its cluster settled with all peers. False, with error() saying why, when
  // the binary cannot be had, a peer exits, or `timeout` passes.
  [[nodiscard]] bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends peer `i` `signo` and waits for its exit (SIGKILL after 10 s).
  // SIGTERM lets it leave the cluster; SIGKILL makes it vanish, so the others
  // find out only by probing. Nothing happens when it is not running.
  void Stop(int i, int signo = SIGTERM);
  // Starts peer `i` again with the same ports and data directory and waits as
  // Start does.
  [[nodiscard]] bool Restart(int i, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  int size() const { return static_cast<int>(peers_.size()); }
  bool running(int i) const { return peers_[i].pid > 0; }
  int web_port(int i) const { return peers_[i].web_port; }
  std::string url(int i) const;           // "http://127.0.0.1:<web port>"
  std::vector<std::string> urls() const;  // every peer's, running or not

  // POSTs `alerts_json` (a JSON array, as /api/v2/alerts takes it) to peer `i`;
  // the HTTP status, or -1 when there was no answer.
  int PostAlerts(int i, const std::string& alerts_json) const;
  // What peer `i` wrote to its standard output and error so far.
  std::string Log(int i) const;
  // Every peer's log, headed by its number, for failure messages.
  std::string Logs() const;
  const std::string& error() const { return error_; }

  // How long after a first notification of a group a second one from another
  // peer could still arrive, with some slack for gossip and scheduling.
  std::chrono::milliseconds QuietPeriod() const;

  // The installed program; "" with `error` set when it is missing.
  static std::string Binary(std::string* error);

 private:
  struct Peer {
    int web_port = 0;
    int cluster_port = 0;
    pid_t pid = -1;
  };

  bool Spawn(int i);
  bool WaitReady(std::chrono::milliseconds timeout);
  bool Exited(int i);

  Options options_;
  std::string binary_;
  std::string root_;  // the working directory of every peer: the temporary directory
  std::string dir_;   // configuration, logs and data of this cluster
  std::vector<Peer> peers_;
  std::string error_;
};

}  // namespace vantrel::testing
