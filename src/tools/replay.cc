#include "tools/replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "core/activity.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "intake/frame_scanner.h"
#include "intake/parser.h"
#include "output/aggregator.h"
#include "output/manager.h"
#include "output/open_alerts.h"
#include "output/output.h"
#include "output/alertmanager/alertmanager_output.h"
#include "output/rocketchat/rocketchat_output.h"
#include "output/silence/silencer.h"
#include "plugins/factory.h"
#include "plugins/registry.h"
#include "tools/tool_support.h"

namespace vantrel {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int64_t kNanosPerSecond = 1000000000;
// The aggregator's sweep period, in log time.
constexpr int64_t kSweepEveryNanos = 5 * kNanosPerSecond;
constexpr size_t kReadChunk = 1 << 20;
// Unparsable messages shown on standard error before they are only counted.
constexpr int kShownParseErrors = 5;

// The replay's clock: the latest message time seen, nanoseconds since the
// epoch; 0 until the first message with a time.
class ReplayClock {
 public:
  int64_t Now() const { return now_.load(std::memory_order_relaxed); }
  void Advance(int64_t t) {
    if (Now() == 0 || t > Now()) now_.store(t, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> now_{0};
};

// The counts behind the closing table.
class Tally final : public Activity {
 public:
  struct RuleCounts {
    std::string plugin;
    std::string rule;
    int64_t matches = 0;
    int64_t notifications = 0;
  };

  // Lists the rules of every enabled rule plugin, so that a rule that never
  // matched shows up with zeros.
  void AddConfiguredRules(const std::vector<PluginConfig>& entries) {
    for (const PluginConfig& e : entries) {
      if (!e.Enabled || e.Type != "rule-based") continue;
      const DynamicValue* patterns = e.Config.Find("patterns");
      const DynamicValue::List* items = patterns != nullptr ? patterns->AsList() : nullptr;
      if (items == nullptr) continue;
      for (size_t i = 0; i < items->size(); ++i) {
        const ValueMap* item = (*items)[i].AsMap();
        std::string name = std::to_string(i + 1);
        if (item != nullptr) {
          if (auto n = item->StringAt("name"); !n.empty()) name = std::string(n);
        }
        rule(e.ID, name);
      }
    }
  }

  void RuleMatched(std::string_view plugin, std::string_view rule) override {
    std::lock_guard lock(mu_);
    ++this->rule(plugin, rule).matches;
  }
  void RuleNotified(std::string_view plugin, std::string_view rule) override {
    std::lock_guard lock(mu_);
    ++this->rule(plugin, rule).notifications;
  }
  void Notified(std::string_view, std::string_view, std::string_view) override {}
  void LinkEvent(std::string_view plugin, std::string_view vendor, std::string_view status) override {
    std::lock_guard lock(mu_);
    ++links_[{std::string(plugin), std::string(vendor), std::string(status)}];
  }
  void FlapAlert(std::string_view plugin) override {
    std::lock_guard lock(mu_);
    ++flaps_[std::string(plugin)];
  }
  void StormStarted(std::string_view shape) override {
    std::lock_guard lock(mu_);
    ++storms_[std::string(shape)];
  }
  void StormSuppressed() override {
    std::lock_guard lock(mu_);
    ++suppressed_;
  }
  void StormsActive(int64_t) override {}

  // Read after the replay, on its thread.
  const std::vector<RuleCounts>& rules() const { return rules_; }
  const std::map<std::tuple<std::string, std::string, std::string>, int64_t>& links() const { return links_; }
  const std::map<std::string, int64_t>& flaps() const { return flaps_; }
  const std::map<std::string, int64_t>& storms() const { return storms_; }
  int64_t suppressed() const { return suppressed_; }

 private:
  RuleCounts& rule(std::string_view plugin, std::string_view rule) {
    for (RuleCounts& r : rules_) {
      if (r.plugin == plugin && r.rule == rule) return r;
    }
    rules_.push_back({std::string(plugin), std::string(rule)});
    return rules_.back();
  }

  std::mutex mu_;  // the replay runs on one thread, but Activity promises safety
  std::vector<RuleCounts> rules_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> links_;
  std::map<std::string, int64_t> flaps_;
  std::map<std::string, int64_t> storms_;
  int64_t suppressed_ = 0;
};

std::string TimeText(int64_t nanos) {
  if (nanos == 0) return "-";
  return Timestamp{nanos, 0}.ToRFC3339Nano();
}

// Prints each notification as it is made.
class Printer {
 public:
  // `router` picks the channel as the chat output would: after the mappings.
  Printer(std::ostream& out, bool json, const ReplayClock& clock, ChannelRouter router)
      : out_(out), json_(json), clock_(clock), router_(std::move(router)) {}

  void Print(const Notification& n, std::string_view kind) {
    std::lock_guard lock(mu_);
    ++printed_;
    const std::string posted = router_.Resolve(n);
    const std::vector<std::string> channels = n.Channels.empty() ? std::vector<std::string>{n.Channel} : n.Channels;
    auto rule = n.Metadata.find("rule");
    const std::string source = n.PluginID + (rule != n.Metadata.end() ? "/" + rule->second : "");
    if (json_) {
      std::string line = "{\"type\":";
      AppendJsonString(line, kind);
      line += ",\"time\":";
      AppendJsonString(line, TimeText(clock_.Now()));
      line += ",\"channel\":";
      AppendJsonString(line, posted);
      line += ",\"channels\":[";
      for (size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) line += ',';
        AppendJsonString(line, channels[i]);
      }
      line += "],\"severity\":";
      AppendJsonString(line, n.Severity);
      line += ",\"plugin\":";
      AppendJsonString(line, n.PluginID);
      line += ",\"rule\":";
      AppendJsonString(line, rule != n.Metadata.end() ? rule->second : "");
      line += ",\"host\":";
      AppendJsonString(line, n.Hostname);
      line += ",\"text\":";
      AppendJsonString(line, n.Text);
      if (!n.AlertKey.empty()) {
        line += ",\"alert_key\":";
        AppendJsonString(line, n.AlertKey);
      }
      out_ << line << "}\n";
      return;
    }
    out_ << TimeText(clock_.Now()) << "  " << posted << "  " << n.Severity << "  "
         << (kind == "notification" ? "" : std::string(kind) + " ") << source << "  " << n.Hostname << "  " << n.Text << "\n";
  }

  // What the Alertmanager output would post: `body` is its list of one alert.
  void PrintAlert(std::string_view body) {
    std::lock_guard lock(mu_);
    const std::string_view alert = body.size() >= 2 ? body.substr(1, body.size() - 2) : body;
    if (json_) {
      std::string line = "{\"type\":\"alertmanager\",\"time\":";
      AppendJsonString(line, TimeText(clock_.Now()));
      line += ",\"alert\":";
      line += alert;
      out_ << line << "}\n";
      return;
    }
    out_ << "    alertmanager: " << alert << "\n";
  }

  int64_t printed() const { return printed_; }

 private:
  std::mutex mu_;
  std::ostream& out_;
  const bool json_;
  const ReplayClock& clock_;
  const ChannelRouter router_;
  int64_t printed_ = 0;
};

// The one output of the replay: prints instead of posting; with the
// Alertmanager output enabled, also the alert it would post, on the log's
// clock, firing and resolving as it would.
class PrintingOutput final : public Output {
 public:
  PrintingOutput(Printer& printer, const ReplayClock& clock, std::optional<AlertmanagerOutputConfig> alertmanager)
      : printer_(printer), clock_(clock), alertmanager_(std::move(alertmanager)) {}
  std::string ID() const override { return "replay"; }
  Error Send(const CallContext&, std::shared_ptr<const Notification> n) override {
    printer_.Print(*n, n->Resolves ? "recovery" : "notification");
    if (!alertmanager_) return Error::Ok();
    if (auto alert = AlertToSend(firing_, std::move(n), clock_.Now())) {
      printer_.PrintAlert(AlertPreview(*alertmanager_, *alert, clock_.Now()));
    }
    return Error::Ok();
  }
  Error Close() override { return Error::Ok(); }

 private:
  Printer& printer_;
  const ReplayClock& clock_;
  const std::optional<AlertmanagerOutputConfig> alertmanager_;
  FiringAlerts firing_{"", Logger::Discard()};  // in memory only
};

// The silences as the service consults them, on the log's clock: what they
// hold back is printed as "silenced" instead of being delivered.
class PrintingSilences final : public NotificationGate {
 public:
  PrintingSilences(std::shared_ptr<Silencer> silencer, Printer& printer)
      : silencer_(std::move(silencer)), printer_(printer) {}
  bool Offer(std::shared_ptr<const Notification> n) override {
    if (silencer_->Check(*n).empty()) return true;
    printer_.Print(*n, "silenced");
    return false;
  }

 private:
  std::shared_ptr<Silencer> silencer_;
  Printer& printer_;
};

// Counts of the input itself.
struct InputCounts {
  int64_t messages = 0;
  int64_t unparsed = 0;
  int64_t bsd = 0;
  int64_t truncated = 0;
  int64_t first = 0;  // earliest message time
  int64_t last = 0;   // latest
};

// Everything the replay runs through, built from the configuration.
struct Pipeline {
  ReplayClock clock;
  std::unique_ptr<Printer> printer;
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Aggregator> aggregator;
  std::shared_ptr<Silencer> silencer;
  std::shared_ptr<Registry> registry;
  std::unique_ptr<Factory> factory;
  std::shared_ptr<Parser> parser;
  // In memory only: recoveries and resolutions answer the alerts of this log.
  std::shared_ptr<OpenAlerts> openAlerts;
  int64_t nextSweep = 0;
};

Error BuildPipeline(const Config& cfg, std::shared_ptr<Logger> logger, std::ostream& out, bool json, Pipeline& p) {
  // Routed as the chat output routes, whether or not it is enabled.
  const RocketChatOutputConfig chat = RocketChatOutputConfigFrom(cfg);
  Result<ChannelRouter> router = ChannelRouter::New(chat.ChannelMappings, chat.DefaultChannel, *logger);
  if (!router.ok()) return Error::Wrap("rocketchat", router.error());
  // Copies share the compiled patterns.
  const std::function<std::string(const Notification&)> routed = [r = *router](const Notification& n) {
    return r.Resolve(n);
  };
  p.printer = std::make_unique<Printer>(out, json, p.clock, std::move(router).value());
  p.manager = NewManager(logger->ForComponent("output"));
  std::optional<AlertmanagerOutputConfig> alertmanager;
  if (cfg.Alertmanager.Enabled) {
    alertmanager = AlertmanagerOutputConfigFrom(cfg);
    if (cfg.RocketChat.Enabled) alertmanager->ChannelOf = routed;
  }
  if (Error e = p.manager->RegisterOutput(std::make_shared<PrintingOutput>(*p.printer, p.clock, alertmanager))) {
    return e;
  }
  p.manager->SetActivity(p.tally);
  p.tally->AddConfiguredRules(cfg.Plugins);
  if (const AggregationConfig& ac = cfg.RocketChat.Aggregation; ac.Enabled) {
    Printer* printer = p.printer.get();
    ReplayClock* clock = &p.clock;
    p.aggregator = std::make_shared<Aggregator>(
        ac, logger->ForComponent("output"),
        [printer](const CallContext&, std::shared_ptr<const Notification> n) { printer->Print(*n, "storm"); },
        [clock] { return SteadyClock::time_point(std::chrono::nanoseconds(clock->Now())); });
    p.aggregator->SetActivity(p.tally);
    p.manager->SetAggregator(p.aggregator);
  }
  auto silences = CompileConfiguredSilences(cfg.Silences);
  if (!silences.ok()) return silences.error();
  if (!silences->empty()) {
    Printer* printer = p.printer.get();
    ReplayClock* clock = &p.clock;
    p.silencer = std::make_shared<Silencer>(
        logger->ForComponent("output"), [clock] { return clock->Now(); },
        [printer](std::shared_ptr<const Notification> n) { printer->Print(*n, "silence"); }, "");
    p.silencer->SetConfigured(std::move(silences).value());
    p.silencer->SetRouting(routed);
    p.manager->SetSilences(std::make_shared<PrintingSilences>(p.silencer, *p.printer));
  }
  p.registry = std::make_shared<Registry>(logger->ForComponent("plugin"));
  ReplayClock* clock = &p.clock;
  p.openAlerts = OpenAlerts::Load("", logger->ForComponent("output"));
  p.registry->SetOutput(p.manager);
  PluginServices services{p.tally, [clock] { return clock->Now(); }, true, AlertBook::Over(p.openAlerts),
                          cfg.StateDirectory};
  p.factory = std::make_unique<Factory>(p.registry.get(), logger->ForComponent("plugin"), std::move(services));
  if (Error e = p.factory->LoadPlugins(CallContext::Background(), cfg.Plugins)) {
    return Error::Wrap("failed to load plugins", e);
  }
  // Captured logs are mostly BSD syslog, often without <PRI>: read both.
  p.parser = NewParser(logger->ForComponent("syslog"), "auto");
  return Error();
}

// Runs every sweep of the aggregator that the live service would have run
// before log time `t`: one every kSweepEveryNanos from the first message,
// each on its own time, also across a gap in the log.
void SweepUntil(Pipeline& p, int64_t t) {
  if (!p.aggregator) return;
  if (p.nextSweep == 0) {
    p.nextSweep = (p.clock.Now() != 0 ? p.clock.Now() : t) + kSweepEveryNanos;
  }
  while (p.nextSweep <= t) {
    if (p.aggregator->GroupCount() == 0) {
      // Nothing to sweep: skip to the last tick before `t` (a long gap costs nothing).
      p.nextSweep += (t - p.nextSweep) / kSweepEveryNanos * kSweepEveryNanos + kSweepEveryNanos;
      break;
    }
    p.clock.Advance(p.nextSweep);
    p.aggregator->Sweep();
    p.nextSweep += kSweepEveryNanos;
  }
}

// One message through the pipeline, on the message's own time.
void ReplayMessage(Pipeline& p, std::string_view raw, bool framed, InputCounts& counts, std::ostream& err) {
  ++counts.messages;
  Result<MessageMap> parsed = framed ? p.parser->ParseMessage(raw) : p.parser->ParseText(raw);
  if (!parsed.ok()) {
    if (++counts.unparsed <= kShownParseErrors) {
      err << "message " << counts.messages << ": " << parsed.error().message() << "\n";
    }
    return;
  }
  MessageMap& message = parsed.value();
  if (const DynamicValue* v = message.Find("version"); v != nullptr && v->AsInt() == 0) ++counts.bsd;
  const DynamicValue* ts = message.Find("timestamp");
  if (auto t = ts != nullptr ? ts->AsTimestamp() : std::nullopt; t && !t->IsZero()) {
    SweepUntil(p, t->unix_nanos);
    p.clock.Advance(t->unix_nanos);
    if (p.silencer) p.silencer->Tick();
    counts.first = counts.first == 0 ? t->unix_nanos : std::min(counts.first, t->unix_nanos);
    counts.last = std::max(counts.last, t->unix_nanos);
  } else if (p.clock.Now() == 0) {
    p.clock.Advance(Timestamp::Now().unix_nanos);
  }
  (void)p.registry->ProcessMessage(CallContext::Background(), message);
}

// Octet-counted input starts with digits, a blank and "<"; anything else is
// read as lines.
bool LooksOctetCounted(std::string_view head) {
  size_t d = 0;
  while (d < head.size() && d < 10 && head[d] >= '0' && head[d] <= '9') ++d;
  return d > 0 && d + 1 < head.size() && head[d] == ' ' && head[d + 1] == '<';
}

// Shows how far a long replay has got, about once a second after the first two.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled, int64_t totalBytes)
      : err_(err), enabled_(enabled && totalBytes > 0), total_(totalBytes) {}
  void Update(int64_t bytes, int64_t messages) {
    if (!enabled_) return;
    const auto now = SteadyClock::now();
    if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    shown_ = true;
    err_ << "\rreplayed " << messages << " messages, " << (bytes * 100 / total_) << "% of the input" << std::flush;
  }
  void Done() {
    if (shown_) err_ << "\n";
  }

 private:
  std::ostream& err_;
  const bool enabled_;
  const int64_t total_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point last_{};
  bool shown_ = false;
};

Error ReplayStream(std::istream& in, int64_t totalBytes, Pipeline& p, int64_t maxMessage, bool progressOn,
                   InputCounts& counts, std::ostream& err) {
  std::unique_ptr<FrameScanner> scanner;
  bool framed = false;
  int64_t bytes = 0;
  Progress progress(err, progressOn, totalBytes);
  auto drain = [&](FrameScanner::Next next) {
    if (next.result == FrameScanner::Result::kTruncatedLine) ++counts.truncated;
    ReplayMessage(p, next.frame, framed, counts, err);
  };
  while (in) {
    if (!scanner) {
      // The first read decides the framing.
      std::string head(256, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(in.gcount()));
      if (head.empty()) break;
      framed = LooksOctetCounted(head);
      scanner = std::make_unique<FrameScanner>(
          maxMessage, framed ? FrameScanner::Framing::kOctetCounted : FrameScanner::Framing::kLines);
      scanner->Append(head);
      bytes += static_cast<int64_t>(head.size());
    } else {
      std::span<char> tail = scanner->WritableTail(kReadChunk);
      in.read(tail.data(), static_cast<std::streamsize>(std::min(tail.size(), kReadChunk)));
      const auto got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      scanner->Commit(got);
      bytes += static_cast<int64_t>(got);
    }
    for (FrameScanner::Next next = scanner->NextFrame(); next.result != FrameScanner::Result::kNothing;
         next = scanner->NextFrame()) {
      if (next.result == FrameScanner::Result::kFramingError) {
        progress.Done();
        return Error::New("corrupt octet-counted framing after message " + std::to_string(counts.messages));
      }
      if (next.result == FrameScanner::Result::kOversized) {
        ++counts.truncated;
        continue;
      }
      drain(next);
    }
    progress.Update(bytes, counts.messages);
  }
  if (in.bad()) return Error::New("read error");
  if (scanner) {
    if (FrameScanner::Next last = scanner->Finish(); last.result != FrameScanner::Result::kNothing) drain(last);
  }
  progress.Done();
  return Error();
}

void PrintTextSummary(std::ostream& out, const Pipeline& p, const InputCounts& c) {
  out << "\n== summary\n";
  out << "messages: " << c.messages << " (" << c.unparsed << " unparsable, " << c.bsd << " BSD syslog";
  if (c.truncated > 0) out << ", " << c.truncated << " over max_message_size";
  out << "), from " << TimeText(c.first) << " to " << TimeText(c.last) << "\n";
  out << "notifications printed: " << p.printer->printed() << "\n";
  out << "\nrules (plugin / rule: matches, notifications):\n";
  if (p.tally->rules().empty()) out << "  none configured\n";
  for (const auto& r : p.tally->rules()) {
    out << "  " << r.plugin << " / " << r.rule << ": " << r.matches << ", " << r.notifications << "\n";
  }
  if (!p.tally->links().empty() || !p.tally->flaps().empty()) {
    out << "\nlink events (plugin / vendor / status: count):\n";
    for (const auto& [key, n] : p.tally->links()) {
      out << "  " << std::get<0>(key) << " / " << std::get<1>(key) << " / " << std::get<2>(key) << ": " << n << "\n";
    }
    for (const auto& [plugin, n] : p.tally->flaps()) out << "  " << plugin << ": " << n << " flap alerts\n";
  }
  out << "\nstorms: " << p.tally->storms().size() << " shapes, " << p.tally->suppressed()
      << " notifications folded into summaries\n";
  for (const auto& [shape, n] : p.tally->storms()) out << "  " << n << "x  " << shape << "\n";
}

void PrintJsonSummary(std::ostream& out, const Pipeline& p, const InputCounts& c) {
  std::string s = "{\"type\":\"summary\",\"messages\":" + std::to_string(c.messages) +
                  ",\"unparsable\":" + std::to_string(c.unparsed) + ",\"bsd\":" + std::to_string(c.bsd) +
                  ",\"over_max_message_size\":" + std::to_string(c.truncated) + ",\"first\":";
  AppendJsonString(s, TimeText(c.first));
  s += ",\"last\":";
  AppendJsonString(s, TimeText(c.last));
  s += ",\"notifications\":" + std::to_string(p.printer->printed()) + ",\"rules\":[";
  bool first = true;
  for (const auto& r : p.tally->rules()) {
    s += first ? "" : ",";
    first = false;
    s += "{\"plugin\":";
    AppendJsonString(s, r.plugin);
    s += ",\"rule\":";
    AppendJsonString(s, r.rule);
    s += ",\"matches\":" + std::to_string(r.matches) + ",\"notifications\":" + std::to_string(r.notifications) + "}";
  }
  s += "],\"link_events\":[";
  first = true;
  for (const auto& [key, n] : p.tally->links()) {
    s += first ? "" : ",";
    first = false;
    s += "{\"plugin\":";
    AppendJsonString(s, std::get<0>(key));
    s += ",\"vendor\":";
    AppendJsonString(s, std::get<1>(key));
    s += ",\"status\":";
    AppendJsonString(s, std::get<2>(key));
    s += ",\"count\":" + std::to_string(n) + "}";
  }
  s += "],\"flap_alerts\":{";
  first = true;
  for (const auto& [plugin, n] : p.tally->flaps()) {
    s += first ? "" : ",";
    first = false;
    AppendJsonString(s, plugin);
    // Appended in two steps: GCC 12 reports a false -Wrestrict for
    // ":" + std::to_string(n) in Release builds.
    s += ':';
    s += std::to_string(n);
  }
  s += "},\"storms\":" + std::to_string(p.tally->storms().size()) +
       ",\"storm_suppressed\":" + std::to_string(p.tally->suppressed()) + "}";
  out << s << "\n";
}

}  // namespace

int RunReplay(const ReplayOptions& options, std::ostream& out, std::ostream& err) {
  auto loaded = LoadToolConfig(options.configPath, err);
  if (!loaded) return 1;
  const Config& cfg = *loaded;

  std::ifstream file;
  std::istream* in = &std::cin;
  int64_t totalBytes = 0;
  if (options.input != "-") {
    file.open(options.input, std::ios::binary);
    if (!file) {
      err << "vantrel: " << SystemError("open", options.input, errno).message() << "\n";
      return 1;
    }
    struct stat st{};
    if (::stat(options.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) totalBytes = st.st_size;
    in = &file;
  }

  Pipeline p;
  if (Error e = BuildPipeline(cfg, ToolLogger(), out, options.json, p)) {
    err << "vantrel: " << e.message() << "\n";
    return 1;
  }
  InputCounts counts;
  Error readErr = ReplayStream(*in, totalBytes, p, cfg.Server.MaxMessageSize, options.progress, counts, err);
  // The storms still open end with the log, with their final summaries.
  if (p.aggregator) p.aggregator->Shutdown(CallContext::WithTimeout(CallContext::Background(), std::chrono::seconds(5)));
  (void)p.registry->ShutdownAllPlugins(CallContext::Background());
  (void)p.manager->Close();
  if (readErr) err << "vantrel: " << options.input << ": " << readErr.message() << "\n";
  if (counts.bsd > 0 && cfg.Server.SyslogFormat != "auto") {
    err << "note: " << counts.bsd
        << " BSD syslog messages were replayed; the service reads them only with server.syslog_format: auto\n";
  }
  if (options.json) {
    PrintJsonSummary(out, p, counts);
  } else {
    PrintTextSummary(out, p, counts);
  }
  out.flush();
  return readErr ? 1 : 0;
}

}  // namespace vantrel
