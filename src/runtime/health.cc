#include "runtime/health.h"

#include <algorithm>

#include "output/alertmanager/alertmanager_output.h"
#include "output/rocketchat/rocketchat_output.h"

namespace vantrel {

namespace {

// Each Alertmanager peer: "available", or "unavailable" while its queue backs
// off, with its queue figures. The peers of a cluster stand in for each
// other, so one peer down does not degrade the outputs.
ValueMap AlertmanagerHealth(const AlertmanagerOutput& am) {
  ValueMap peers;
  for (const AlertmanagerOutput::PeerState& p : am.Peers()) {
    peers.Set(p.id, ValueMap{{"status", p.reachable ? "available" : "unavailable"},
                             {"queue_length", p.queue.queued},
                             {"buffered", p.queue.onDisk},
                             {"oldest_undelivered_seconds", p.queue.oldest ? p.queue.oldest->count() : 0}});
  }
  return peers;
}

// The outputs' part of the health detail: "none" without outputs;
// "unavailable" while the chat output backs off from a chat server that does
// not answer; "degraded" while its oldest undelivered notification is older
// than its lag warning (operators have been blind that long); "available"
// otherwise. With the chat output, the queue figures and the reason.
ValueMap OutputsHealth(const Manager* manager, size_t outputs) {
  ValueMap health{{"status", outputs == 0 ? "none" : "available"}, {"count", outputs}};
  if (outputs == 0) return health;
  if (auto am = std::dynamic_pointer_cast<AlertmanagerOutput>(manager->GetOutput("alertmanager"))) {
    health.Set("alertmanager", AlertmanagerHealth(*am));
    const auto peers = am->Peers();
    if (std::none_of(peers.begin(), peers.end(), [](const auto& p) { return p.reachable; })) {
      health.Set("status", "unavailable");
      health.Set("reason", "no Alertmanager peer answering; alerts are kept and retried");
    }
  }
  const auto chat = std::dynamic_pointer_cast<RocketChatOutput>(manager->GetOutput("rocketchat"));
  if (chat == nullptr) return health;
  const RocketChatOutput::DeliveryState state = chat->State();
  const int64_t lag = state.oldest ? state.oldest->count() : 0;
  health.Set("queue_length", state.queued);
  health.Set("buffered", state.onDisk);
  health.Set("oldest_undelivered_seconds", lag);
  if (!chat->Reachable()) {
    health.Set("status", "unavailable");
    health.Set("reason", "chat server not answering; notifications are kept and retried");
  } else if (lag > chat->lagWarning().count()) {
    health.Set("status", "degraded");
    health.Set("reason", "oldest undelivered notification is " + std::to_string(lag) + "s old (warning at " +
                             std::to_string(chat->lagWarning().count()) + "s)");
  }
  return health;
}

}  // namespace

ValueMap BuildHealthDetail(const std::string& version, const Manager* manager, const TCPServer* server,
                           const Registry* registry) {
  const size_t outputs = manager != nullptr ? manager->OutputCount() : 0;
  const bool running = server != nullptr && !server->IsShutdown();
  const size_t plugins = registry != nullptr ? registry->GetPluginStats().size() : 0;
  const auto failed = registry != nullptr ? registry->FailedPlugins() : std::map<std::string, std::string>{};
  ValueMap pluginHealth{{"count", plugins}, {"status", failed.empty() ? "ok" : "failed"}};
  if (!failed.empty()) {
    ValueMap failures;
    for (const auto& [id, why] : failed) failures.Set(id, why);
    pluginHealth.Set("failed", std::move(failures));
  }
  return ValueMap{
      {"status", running && failed.empty() ? "ok" : "degraded"},
      {"version", version},
      {"components",
       ValueMap{
           {"outputs", OutputsHealth(manager, outputs)},
           {"tcp_server", ValueMap{{"status", running ? "running" : "stopped"}}},
           {"plugins", std::move(pluginHealth)},
       }},
  };
}

void registerHealthCheck(const std::shared_ptr<Metrics>& metrics, const std::shared_ptr<Manager>& manager,
                         const std::shared_ptr<TCPServer>& server, const std::shared_ptr<Registry>& registry,
                         const std::string& version) {
  if (!metrics) return;
  std::weak_ptr<TCPServer> weak_server = server;
  std::weak_ptr<Manager> weak_manager = manager;
  std::weak_ptr<Registry> weak_registry = registry;
  metrics->SetReadinessCheck([weak_server] {
    const auto s = weak_server.lock();
    return s != nullptr && !s->IsShutdown();
  });
  metrics->SetHealthDetail([version, weak_manager, weak_server, weak_registry] {
    const auto m = weak_manager.lock();
    const auto s = weak_server.lock();
    const auto r = weak_registry.lock();
    return BuildHealthDetail(version, m.get(), s.get(), r.get());
  });
}

}  // namespace vantrel
