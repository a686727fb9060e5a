/*
 * Runs a server's Start on a thread of its own and reports its end in two steps, first a failure
 * into the shared mailbox, then the done flag that lets JoinServing bound its wait.
 */
#include "runtime/serving.h"

#include "core/thread_entry.h"

namespace vantrel {

ServingTask StartServing(std::shared_ptr<TCPServer> server, std::string name, const ServerConfig& config,
                         int64_t port, std::shared_ptr<Mailbox<Error>> errors, std::shared_ptr<Logger> logger) {
  ServingTask task;
  task.server = server;
  task.thread = std::thread([server, name, listen = config.ListenAddress, port, errors, done = task.done, logger] {
    logger->Info("Starting " + name + " server", {{"listen_address", listen}, {"port", port}});
    Error e;
    RunGuarded([&] { e = server->Start(); }, [&](std::string_view what) { e = Error::New(std::string(what)); });
    if (e) {
      logger->Error(name + " server error", {{"error", e.message()}});
      errors->TryPut(e);
    }
    // Reached after an exception too, because RunGuarded has turned it into e.
    done->Set();
  });
  return task;
}

bool JoinServing(ServingTask& task, const CallContext& ctx) {
  // Without a remaining time from ctx the wait is zero long.
  if (!task.done->WaitFor(ctx.Remaining().value_or(std::chrono::seconds(0)))) return false;
  task.thread.join();
  return true;
}

}  // namespace vantrel
