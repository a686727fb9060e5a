// The optional profiling listener: an HTTP server of its own (never the
// metrics port) that offers CPU profiles of the running process in the pprof
// format, recorded with gperftools.
//
//   /debug/pprof/                   index page listing what is offered
//   /debug/pprof/profile?seconds=N  CPU profile over N seconds (default 30,
//                                   at most 600), served as a file download
//   /debug/pprof/cmdline            the process's command line
//
// Anything else is 404. The CPU profiler is process-wide, so only one profile
// is recorded at a time; a second request meanwhile gets 409.
//
// Started by main with the configured address. The listener owns an HTTP
// server of http_server.h (one event-driven thread, the same connection,
// time and body limits as the metrics port); a profile is recorded on a
// thread of its own meanwhile. Stop (or destruction) ends them, cutting short
// a profile under way. All methods are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "logging/logger.h"

namespace vantrel {

class ProfilingListener {
 public:
  // Logs "Starting profiling listener" {addr} and serves on `addr`
  // ("host:port", ":port" for every interface, "[v6addr]:port"; port 0 picks
  // a free port). When it cannot serve (bad address, port taken) it logs
  // Error "profiling listener failed" {error} and the listener serves nothing;
  // the caller goes on either way. Never returns nullptr.
  static std::unique_ptr<ProfilingListener> Start(const std::string& addr, std::shared_ptr<Logger> logger);

  ~ProfilingListener();

  // Stops serving and waits for the serving thread. Idempotent.
  void Stop();

  // The port it listens on; 0 when it failed to listen.
  int BoundPort() const;

  struct Impl;

 private:
  explicit ProfilingListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Same as ProfilingListener::Start.
inline std::unique_ptr<ProfilingListener> StartProfilingListener(const std::string& addr,
                                                                 std::shared_ptr<Logger> logger) {
  return ProfilingListener::Start(addr, std::move(logger));
}

// Splits "host:port" into its parts: brackets around an IPv6 host are
// removed, an empty host stays empty (every interface). Errors: "missing port
// in address", "invalid port".
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& addr);

}  // namespace vantrel
