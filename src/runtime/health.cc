#include "runtime/health.h"

#include "output/rocketchat/rocketchat_output.h"

namespace vantrel {

namespace {

// "none" without outputs; "unavailable" while the chat output backs off from
// a chat server that does not answer; "available" otherwise.
const char* OutputsStatus(const Manager* manager, size_t outputs) {
  if (outputs == 0) return "none";
  const auto chat = std::dynamic_pointer_cast<RocketChatOutput>(manager->GetOutput("rocketchat"));
  return chat != nullptr && !chat->Reachable() ? "unavailable" : "available";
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
           {"outputs", ValueMap{{"status", OutputsStatus(manager, outputs)}, {"count", outputs}}},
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
