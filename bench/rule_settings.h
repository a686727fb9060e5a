// The rule set of the rule benchmarks: the default example rule plus nine
// realistic ones (SSH, OOM, link, PAM, config, BGP, disk, temperature, sudo,
// segfault), and an output that does nothing, so that a benchmark measures
// matching and not delivery. Header-only.
#pragma once

#include <memory>
#include <string>

#include "core/dynamic_value.h"
#include "output/manager.h"
#include "output/output.h"
#include "peer_corpus.h"
#include "plugins/rule/rule.h"

namespace vantrel::bench {

using List = DynamicValue::List;

class NullOutput : public Output {
 public:
  std::string ID() const override { return "null"; }
  Error Send(const CallContext&, std::shared_ptr<const Notification>) override { return Error::Ok(); }
  Error Close() override { return Error::Ok(); }
};

inline ValueMap Rule(const char* regex, const char* match, const char* format, const char* severity,
              const char* channel) {
  ValueMap m{{"regex", regex}, {"severity", severity}, {"channels", List{channel}}};
  if (match != nullptr) m.Set("match", match);
  if (format != nullptr) m.Set("format", format);
  return m;
}

inline ValueMap RuleSettings() {
  List patterns = {
      Rule(".*Failed .*ssh2",
           R"((?P<host>.*?) Failed password for (?P<user>.*?) from (?P<src>[0-9\.]+) port (?P<port>[0-9]+) ssh2)",
           "SSH2 - Failed login! :: {user}@{host} - from {src}:{port}", "warning", "#quib-log"),
      Rule(R"(Out of memory: Kill(?:ed)? process \d+)", R"(process (?P<pid>\d+) \((?P<comm>[^)]+)\))",
           "OOM on {host}: killed {comm} ({pid})", "critical", "#ops"),
      Rule(R"(%LINK-3-UPDOWN: Interface \S+, changed state to)",
           R"(Interface (?P<iface>\S+), changed state to (?P<state>\w+))", "{host} {iface} is {state}", "error",
           "#network"),
      Rule(R"((?i)authentication failure;.*user=)", R"(user=(?P<user>\S+))", "PAM failure for {user} on {host}",
           "warning", "#security"),
      Rule(R"(%SYS-5-CONFIG_I: Configured from)", R"(Configured from (?P<src>.+))", "{host} reconfigured from {src}",
           "notice", "#network"),
      Rule(R"(BGP-5-ADJCHANGE: neighbor [0-9a-fA-F.:]+ (?:Up|Down))",
           R"(neighbor (?P<peer>[0-9a-fA-F.:]+) (?P<state>Up|Down))", "BGP {peer} {state} on {host}", "error",
           "#network"),
      Rule(R"(I/O error, dev \w+, sector \d+)", R"(dev (?P<dev>\w+))", "Disk {dev} I/O error on {host}", "critical",
           "#ops"),
      Rule(R"((?i)temperature (?:critical|threshold exceeded))", nullptr, nullptr, "alert", "#ops"),
      Rule(R"(sudo: +\S+ : .*COMMAND=)", R"(sudo: +(?P<user>\S+) : .*COMMAND=(?P<cmd>.*))", "{user} ran {cmd}",
           "notice", "#security"),
      Rule(R"(segfault at [0-9a-f]+ ip [0-9a-f]+ sp [0-9a-f]+ error \d+)", nullptr, "{original}", "error", "#ops"),
  };
  return ValueMap{{"min_severity", "info"}, {"patterns", std::move(patterns)}};
}

// The rule sets of the peer benchmark: RuleSettings with first_match_only,
// then `extra` rules of peer::ExtraRules that match nothing in the peer
// corpus (severity warning, to #ops).
inline ValueMap PeerRuleSettings(size_t extra) {
  ValueMap settings = RuleSettings();
  settings.Set("first_match_only", true);
  List patterns = *settings.Find("patterns")->AsList();
  for (const auto& r : peer::ExtraRules(extra)) {
    patterns.push_back(
        ValueMap{{"regex", r.regex}, {"format", r.format}, {"severity", "warning"}, {"channels", List{"#ops"}}});
  }
  settings.Set("patterns", std::move(patterns));
  return settings;
}

// A rule plugin "systemevents" with RuleSettings; null (and `err` set) when
// the rules do not compile. Its notifications go where the caller hands them
// (Deliver to a NullManager, or a registry's output).
// A manager whose only output is a NullOutput.
inline std::shared_ptr<Manager> NullManager() {
  auto manager = NewManager(Logger::Discard());
  (void)manager->RegisterOutput(std::make_shared<NullOutput>());
  return manager;
}

// Hands what a plugin returned to `manager`, as the registry does.
inline void Deliver(Manager& manager, const CallContext& ctx, ProcessResult& result) {
  for (PluginNotification& n : result.notifications) (void)manager.Send(ctx, std::move(n.notification));
}

inline std::shared_ptr<RulePlugin> NewBenchRulePlugin(Error& err, ValueMap settings = RuleSettings()) {
  auto plugin = std::make_shared<RulePlugin>("systemevents");
  err = plugin->Initialize(CallContext::Background(), PluginConfig{"systemevents", "rule-based", true, std::move(settings)},
                           Logger::Discard());
  return err ? nullptr : plugin;
}

}  // namespace vantrel::bench
