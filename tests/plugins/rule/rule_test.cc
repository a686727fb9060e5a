/*
 * Feeds syslog-like messages to a RulePlugin and checks what it answers, what it logs and which
 * notifications reach a recording output. A test first initializes the plugin with a settings map.
 * Each message then goes through the plugin, and its result is handed with the output manager to
 * the delivery helper, so sending happens after the rules have decided. The log capture and the
 * recording output last for the whole test, so counts add up over several messages and even over a
 * second initialization. Two tests leave this path: the formatter is called directly, and refused
 * sends go through a registry.
 */
#include "plugins/rule/rule.h"

#include <gtest/gtest.h>

#include <thread>

#include "output/log_capture.h"
#include "output/recording_output.h"
#include "plugins/delivered.h"
#include "plugins/registry.h"

namespace vantrel {
namespace {

using testing::Delivered;
using testing::LogCapture;
using testing::RecordingOutput;
using List = DynamicValue::List;

// Builds the list-of-strings value that settings such as match_hosts and hostname_patterns take,
// keeping the order of the arguments.
DynamicValue Strings(std::initializer_list<const char*> items) {
  List list;
  for (const char* s : items) list.emplace_back(s);
  return DynamicValue(std::move(list));
}

// The plugin entry of the default configuration file.
ValueMap DefaultExampleSettings() {
  // Neither address is a prefix of the host names used with these settings (web01, db02, h0 to
  // h3), so the direct relay stays out of the way and the pattern decides.
  return ValueMap{
      {"match_hosts", Strings({"192.0.2.10", "192.0.2.11"})},
      {"patterns",
       List{ValueMap{
           {"name", "ssh-failed-password"},
           {"regex", "Failed password for"},
           {"match",
            R"(Failed password for (?:invalid user )?(?P<user>\S+) )"
            R"(from (?P<src>[0-9A-Fa-f.:]+) port (?P<port>[0-9]+))"},
           {"format", "SSH2 - Failed login! :: {user}@{host} - from {src}:{port}"},
           {"channels", Strings({"#quib-log"})},
           {"severity", "warning"},
       }}},
  };
}

// Numeric severities here are on the syslog scale, where 0 is the most severe. The default 6
// becomes level 1 on the rule scale, the same as "info".
MessageMap Message(std::string_view hostname, std::string_view text, DynamicValue severity = DynamicValue(6)) {
  MessageMap m{{"hostname", hostname}, {"message", text}, {"app_name", "sshd"}, {"facility", 4}};
  // A null severity leaves the field out of the message, which is how a test sends a message
  // without one.
  if (!severity.is_null()) m.Set("severity", severity);
  return m;
}

// The manager logs to a discarding logger, so what the capture holds comes from the plugin or from
// a registry given the same logger. The capture is declared first and therefore destroyed last,
// after the plugin that received its logger.
struct RuleFixture : ::testing::Test {
  LogCapture log;
  std::shared_ptr<Manager> manager = NewManager(Logger::Discard());
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>("rocketchat");
  std::shared_ptr<RulePlugin> plugin;
  CallContext ctx = CallContext::Background();

  // A fatal ASSERT cannot be used in a constructor because it returns from the function, hence
  // EXPECT.
  RuleFixture() { EXPECT_TRUE(manager->RegisterOutput(out).ok()); }

  // Replaces the plugin with a new one, so a second call in a test starts without earlier rules,
  // while the log and the sent notifications stay. The pointer is set before Initialize runs and
  // is therefore not null even when that fails.
  Error Init(ValueMap settings, std::string id = "rules") {
    plugin = std::make_shared<RulePlugin>(id);
    return plugin->Initialize(ctx, PluginConfig{id, "rule-based", true, std::move(settings)}, log.logger);
  }
  // ProcessMessage gets no output. Its result goes with the manager to Delivered, so after this
  // call a test can look at what was sent. The plugin must have been created first.
  ProcessResult Process(MessageMap m) { return Delivered(manager, ctx, plugin->ProcessMessage(ctx, m)); }
  // Gives null when nothing was sent, so a test should check the count or the pointer before it
  // dereferences. The shared pointer keeps the notification alive after the local list is gone.
  std::shared_ptr<const Notification> Last() const {
    auto sent = out->Sent();
    return sent.empty() ? nullptr : sent.back();
  }
};

TEST_F(RuleFixture, DefaultExampleRuleTurnsSshFailureIntoNotification) {
  ASSERT_TRUE(Init(DefaultExampleSettings(), "systemevents").ok());
  // What sshd writes: the program name is in the syslog header (app_name),
  // the text starts with the event.
  auto r = Process(Message("web01", "Failed password for invalid user admin from 203.0.113.5 port 52211 ssh2"));
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.error.ok());
  ASSERT_EQ(out->SentCount(), 1u);
  Notification want;
  want.Channel = "#quib-log";
  want.Channels = {"#quib-log"};
  // The optional "invalid user " lies outside the user group, so {user} is "admin" and not
  // "invalid". {src} and {port} come from the same extraction, {host} from the message's hostname
  // field.
  want.Text = "SSH2 - Failed login! :: admin@web01 - from 203.0.113.5:52211";
  want.Severity = "warning";
  want.Hostname = "web01";
  want.PluginID = "systemevents";
  // The rule's configured name travels in the metadata.
  want.Metadata = {{"rule", "ssh-failed-password"}};
  EXPECT_EQ(*Last(), want);

  auto init = log.Record("Rule-based plugin initialized");
  EXPECT_EQ(init.value("plugin_id", ""), "systemevents");
  EXPECT_EQ(init.value("pattern_count", -1), 1);
  // The fallback of -1 makes a missing log field fail here; a fallback of 0 would let it pass. The
  // two match_hosts entries do not count towards hostname_count, which stays 0.
  EXPECT_EQ(init.value("ignore_count", -1), 0);
  EXPECT_EQ(init.value("hostname_count", -1), 0);
  // The settings name no minimum severity, service or channel, so these are the plugin's defaults.
  EXPECT_EQ(init.value("min_severity", ""), "info");
  EXPECT_EQ(init.value("service", ""), "rc");
  EXPECT_EQ(init.value("channel", ""), "#system-log-alerts");
  auto formatted = log.Record("Formatted message");
  // Groups are logged under their names and also under their numbers. The non-capturing (?:...) is
  // not counted, so user is 1, src is 2 and port is 3.
  EXPECT_EQ(formatted["named_vars"]["user"], "admin");
  EXPECT_EQ(formatted["named_vars"]["3"], "52211");

  // An existing user, an IPv6 source.
  EXPECT_TRUE(Process(Message("db02", "Failed password for root from 2001:db8::17 port 40022 ssh2")).handled);
  // The src group accepts hex digits, dots and colons and ends at " port ", so the whole IPv6
  // address is taken. The template then joins the port with one more colon.
  ASSERT_EQ(out->SentCount(), 2u);
  EXPECT_EQ(Last()->Text, "SSH2 - Failed login! :: root@db02 - from 2001:db8::17:40022");

  // Other sshd lines: not handled, nothing sent.
  for (const char* text : {"Accepted publickey for deploy from 198.51.100.20 port 50522 ssh2: ED25519 SHA256:x",
                           "Connection closed by authenticating user root 203.0.113.5 port 52211 [preauth]"}) {
    // The second line has a user, an address and a port too, but neither contains "Failed password
    // for", so the rule's regex does not apply.
    EXPECT_FALSE(Process(Message("web01", text)).handled) << text;
  }
  EXPECT_EQ(out->SentCount(), 2u);
}

TEST_F(RuleFixture, DirectRelayByHostPrefixSkipsTheRules) {
  // The rule matches any non-empty text and drops it. If a relayed message reached the rules as
  // well, that would show up in the drop count below.
  ValueMap settings{{"match_hosts", Strings({"core"})},
                    {"patterns", List{ValueMap{{"regex", "."}, {"drop", true}}}}};
  ASSERT_TRUE(Init(std::move(settings)).ok());
  // One host equals the entry and the other begins with it; both count as a prefix match.
  for (const char* host : {"core", "core-sw1"}) {
    auto r = Process(Message(host, "anything at all"));
    EXPECT_TRUE(r.handled) << host;
    Notification want;
    want.Channel = "#system-log-alerts";
    want.Channels = {"#system-log-alerts"};
    want.Text = "anything at all";
    // A relayed message goes out unchanged to the default channel with severity "info". No rule
    // was involved, so no rule metadata is expected.
    want.Severity = "info";
    want.Hostname = host;
    want.PluginID = "rules";
    ASSERT_NE(Last(), nullptr);
    EXPECT_EQ(*Last(), want);
  }
  EXPECT_EQ(log.Count("Host matched for direct relay"), 2u);
  // "cor" is not prefixed by "core": the drop rule consumes it.
  EXPECT_TRUE(Process(Message("cor", "anything")).handled);
  // Handled means consumed, not sent: the drop leaves the count where the two relays put it.
  EXPECT_EQ(out->SentCount(), 2u);
  EXPECT_EQ(log.Count("Message dropped by pattern"), 1u);
}

TEST_F(RuleFixture, HostFilterThenIgnoreThenDirectRelay) {
  // Three stages are told apart by host and text: web1 fails the host filter, sw1 passes it and is
  // relayed unless its text is ignored, and rt1 passes it but has no relay entry.
  ValueMap settings{{"hostname_patterns", Strings({"^sw", "^rt"})},
                    {"ignore_patterns", Strings({"noise", "keepalive"})},
                    {"match_hosts", Strings({"sw"})},
                    {"patterns", List{}}};
  ASSERT_TRUE(Init(std::move(settings)).ok());
  // Host filter first: even an ignored text from another host is just not handled.
  auto r = Process(Message("web1", "noise"));
  EXPECT_FALSE(r.handled);
  // A zero count shows that the ignore expressions were not reached, although "noise" would have
  // matched one.
  EXPECT_EQ(log.Count("Message suppressed by ignore pattern"), 0u);
  // Ignore before direct relay; the first matching expression is reported.
  r = Process(Message("sw1", "keepalive noise"));
  EXPECT_TRUE(r.handled);
  // Host sw1 has the relay prefix "sw", so a relay step placed before the ignore step would have
  // sent this message.
  EXPECT_EQ(out->SentCount(), 0u);
  auto rec = log.Record("Message suppressed by ignore pattern");
  // First means first in the settings list, not in the text: "keepalive" comes earlier in the
  // message, yet "noise" is reported.
  EXPECT_EQ(rec.value("pattern", ""), "noise");
  EXPECT_EQ(rec.value("hostname", ""), "sw1");
  EXPECT_EQ(rec.value("message", ""), "keepalive noise");
  // Passes both: relayed.
  EXPECT_TRUE(Process(Message("sw1", "link up")).handled);
  EXPECT_EQ(out->SentCount(), 1u);
  // Passes the host filter, no relay, no rules: not handled.
  EXPECT_FALSE(Process(Message("rt1", "link up")).handled);
}

TEST_F(RuleFixture, ChannelsTemplatesAndExtraction) {
  // Each rule's regex is anchored to a different opening word, so exactly one rule applies to each
  // message below even though first_match_only is not set.
  ValueMap settings{{"notification_channel", "#fallback"},
                    {"patterns", List{
                                     ValueMap{{"regex", "^link"},
                                              {"match", R"((\w+))"},
                                              {"format", "{host}: {1} ({original})"},
                                              {"channels", List{"A", 7, "B", "A"}}},
                                     ValueMap{{"regex", "^default"}},
                                     ValueMap{{"regex", "^empty"}, {"format", ""}},
                                     ValueMap{{"regex", "^nested"},
                                              {"match", R"(nested (?<what>\S+)( \S+)?)"},
                                              {"format", "{what}|{2}|{original}|{host}|{missing}"}},
                                 }}};
  ASSERT_TRUE(Init(std::move(settings)).ok());

  ASSERT_TRUE(Process(Message("sw1", "link down")).handled);
  // The extraction finds the first word, so {1} is "link", while {original} is the complete text.
  EXPECT_EQ(Last()->Text, "sw1: link (link down)");
  EXPECT_EQ(Last()->Channel, "A");
  // The number 7 is skipped because it is not a string, and the second "A" is dropped as a
  // duplicate. The order is kept, and Channel is the first entry left.
  EXPECT_EQ(Last()->Channels, (std::vector<std::string>{"A", "B"}));

  ASSERT_TRUE(Process(Message("h", "default text")).handled);
  // A rule without format, channels and severity falls back to "Matched: {original}", the plugin's
  // notification_channel and "info".
  EXPECT_EQ(Last()->Text, "Matched: default text");
  EXPECT_EQ(Last()->Channel, "#fallback");
  EXPECT_EQ(Last()->Channels, (std::vector<std::string>{"#fallback"}));
  EXPECT_EQ(Last()->Severity, "info");

  ASSERT_TRUE(Process(Message("h", "empty")).handled);
  // An explicitly empty format is kept and not replaced by the default. The previous text was not
  // empty, so this also shows that a new notification was sent.
  EXPECT_EQ(Last()->Text, "");

  // A captured "{host}" and a "{host}" in the text become the hostname; a
  // group that took no part is empty; an unknown placeholder stays.
  ASSERT_TRUE(Process(Message("h1", "nested {host}")).handled);
  // Captures go in first: {what} becomes "{host}" and {2} becomes nothing, giving
  // "{host}||{original}|{host}|{missing}". Then {original} becomes "nested {host}", and replacing
  // {host} last turns all three occurrences into h1.
  EXPECT_EQ(Last()->Text, "h1||nested h1|h1|{missing}");
}

TEST_F(RuleFixture, ResolveAnswersTheOpenAlertOfItsKeyOnce) {
  auto alerts = OpenAlerts::Load("", Logger::Discard());
  // Time is counted in nanoseconds since the epoch. The int64_t operand makes the product 64 bits
  // wide, as it would overflow a 32-bit int.
  int64_t now = int64_t{1'700'000'000} * 1'000'000'000;
  // Init passes no lifecycle, so the plugin is built here with an alert book and a clock. The
  // clock reads the local variable by reference, so adding to it later moves the plugin's time.
  plugin = std::make_shared<RulePlugin>("bgp", nullptr,
                                        RulePlugin::Lifecycle{AlertBook::Over(alerts), [&now] { return now; }});
  // The key needs {peer} when an alert opens and again when it is resolved, so both "match" and
  // "resolve" must define that group.
  ValueMap settings{{"patterns", List{ValueMap{
                                     {"name", "down"},
                                     {"regex", "peer \\S+ down"},
                                     {"match", "peer (?P<peer>\\S+) down"},
                                     {"format", "{peer} down"},
                                     {"key", "{host}/{peer}"},
                                     {"resolve", "peer (?P<peer>\\S+) up"},
                                     {"resolve_format", "{peer} back after {duration} ({original})"},
                                 }}}};
  ASSERT_TRUE(plugin->Initialize(ctx, PluginConfig{"bgp", "rule-based", true, std::move(settings)}, log.logger).ok());

  EXPECT_FALSE(Process(Message("r1", "peer 192.0.2.1 up")).handled) << "nothing open: nothing sent";
  EXPECT_EQ(out->Sent().size(), 0u);
  ASSERT_TRUE(Process(Message("r1", "peer 192.0.2.1 down")).handled);
  EXPECT_EQ(Last()->AlertKey, "bgp/down/r1/192.0.2.1");
  EXPECT_FALSE(Last()->Resolves);
  // 252 seconds are 4 * 60 + 12, which {duration} shows as 4m12s.
  now += int64_t{252} * 1'000'000'000;
  // Another host's peer of the same address is another alert.
  EXPECT_FALSE(Process(Message("r2", "peer 192.0.2.1 up")).handled);
  ASSERT_TRUE(Process(Message("r1", "peer 192.0.2.1 up")).handled);
  EXPECT_EQ(Last()->Text, "192.0.2.1 back after 4m12s (192.0.2.1 down)");
  EXPECT_EQ(Last()->AlertKey, "bgp/down/r1/192.0.2.1");
  EXPECT_TRUE(Last()->Resolves);
  EXPECT_EQ(Last()->Severity, "info");
  // Resolving closes the alert, so a repeated "up" line finds nothing open and is not handled.
  EXPECT_FALSE(Process(Message("r1", "peer 192.0.2.1 up")).handled) << "answered once";
  EXPECT_EQ(out->Sent().size(), 2u);
}

TEST_F(RuleFixture, FormatMessageOrder) {
  using Vars = std::vector<std::pair<std::string_view, std::string_view>>;
  // The listed variables are replaced before the built-in placeholders, so a variable named
  // {original} wins over the message text.
  EXPECT_EQ(RulePlugin::formatMessage("{original}/{host}", Vars{{"{original}", "mine"}}, "text", "h"), "mine/h");
  // Variables are applied in list order, at every occurrence, and later ones see earlier results:
  // "{a}{a}{b}" becomes "{b}{b}{b}" and then "xxx".
  EXPECT_EQ(RulePlugin::formatMessage("{a}{a}{b}", Vars{{"{a}", "{b}"}, {"{b}", "x"}}, "", ""), "xxx");
  // {original} is replaced before {host}, so a {host} inside the message is filled in. An
  // {original} that the message brings along is not expanded again.
  EXPECT_EQ(RulePlugin::formatMessage("{original}", {}, "{host} said {original}", "h"), "h said {original}");
}

// Mentions in text that comes from the message notify nobody; the operator's
// own template text is posted as written.
TEST_F(RuleFixture, MentionsFromTheMessageAreNeutralised) {
  using Vars = std::vector<std::pair<std::string_view, std::string_view>>;
  // The UTF-8 bytes of the zero-width space. Placed right after an "@", it breaks the mention
  // while the text looks the same.
  const std::string zwsp = "\xE2\x80\x8B";
  // Captured variables, the message text and the hostname are each treated, whereas "@oncall"
  // belongs to the template and stays intact.
  EXPECT_EQ(RulePlugin::formatMessage("@oncall {user} {original} {host}", Vars{{"{user}", "@alice"}}, "@all down",
                                      "@here"),
            "@oncall @" + zwsp + "alice @" + zwsp + "all down @" + zwsp + "here");
  // An "@" in the middle of a word is treated in the same way as one at its start.
  EXPECT_EQ(RulePlugin::formatMessage("no mentions: {original}", {}, "a@b", "h"), "no mentions: a@" + zwsp + "b");
}

TEST_F(RuleFixture, SeverityGatesDropAndThreshold) {
  // Two different checks: min_severity is compared with the rule's own severity,
  // message_min_severity with the incoming message's. The two "error" rules (4) pass the first
  // check against "warning" (3), so for them the gate alone decides.
  ValueMap settings{{"min_severity", "warning"},
                    {"message_min_severity", "notice"},
                    {"patterns", List{
                                     ValueMap{{"regex", "^gate"}, {"severity", "error"},
                                              {"message_min_severity", "warning"}},
                                     ValueMap{{"regex", "^plugin-gate"}, {"severity", "error"}},
                                     ValueMap{{"regex", "^low"}, {"severity", "info"}},
                                 }}};
  ASSERT_TRUE(Init(std::move(settings)).ok());

  // Syslog 6 (informational) is rule level 1; the rule's gate "warning" is 3.
  EXPECT_TRUE(Process(Message("h", "gate", 6)).handled);
  EXPECT_EQ(out->SentCount(), 0u);
  EXPECT_EQ(log.Count("Skipping notification due to message severity gate"), 1u);
  // Syslog 4 (warning) passes the rule's gate.
  EXPECT_TRUE(Process(Message("h", "gate", 4)).handled);
  // Gates are inclusive: syslog 4 becomes 7 - 4 = 3, equal to the gate's 3, and is sent.
  EXPECT_EQ(out->SentCount(), 1u);
  // A rule without its own gate uses the plugin's ("notice" = 2): syslog 5 passes, 6 does not.
  EXPECT_TRUE(Process(Message("h", "plugin-gate", 5)).handled);
  EXPECT_EQ(out->SentCount(), 2u);
  EXPECT_TRUE(Process(Message("h", "plugin-gate", 6)).handled);
  EXPECT_EQ(out->SentCount(), 2u);
  // Missing, out-of-range or string severities: a string counts on the rule scale.
  EXPECT_TRUE(Process(Message("h", "gate", nullptr)).handled);
  EXPECT_TRUE(Process(Message("h", "gate", 9)).handled);
  EXPECT_TRUE(Process(Message("h", "gate", "WARN")).handled);
  EXPECT_EQ(out->SentCount(), 5u);
  EXPECT_TRUE(Process(Message("h", "gate", "2")).handled);  // rule level 2 < 3
  EXPECT_EQ(out->SentCount(), 5u);
  // A rule below the minimum severity consumes without notifying.
  EXPECT_TRUE(Process(Message("h", "low", 0)).handled);
  EXPECT_EQ(out->SentCount(), 5u);
  auto rec = log.Record("Skipping notification due to severity threshold");
  EXPECT_EQ(rec.value("severity", ""), "info");
  EXPECT_EQ(rec.value("min_severity", ""), "warning");
}

TEST_F(RuleFixture, FirstMatchOnlyStopsAtTheFirstApplicableRule) {
  // Makes a new map for each call because Init takes the settings by value and moves them on.
  auto settings = [](bool firstOnly) {
    return ValueMap{{"first_match_only", firstOnly},
                    {"patterns", List{
                                     ValueMap{{"regex", "nothing-here"}},
                                     ValueMap{{"regex", "link"}, {"drop", true}},
                                     ValueMap{{"regex", "down"}, {"format", "second"}},
                                 }}};
  };
  ASSERT_TRUE(Init(settings(true)).ok());
  // The first rule does not match and so does not count as the first match. The drop rule does,
  // and it ends the search before "second" is reached.
  EXPECT_TRUE(Process(Message("h", "link down")).handled);
  EXPECT_EQ(out->SentCount(), 0u);

  ASSERT_TRUE(Init(settings(false)).ok());
  EXPECT_TRUE(Process(Message("h", "link down")).handled);
  // With first_match_only off, a drop does not end the search: the third rule still matches "down"
  // and sends.
  ASSERT_EQ(out->SentCount(), 1u);
  EXPECT_EQ(Last()->Text, "second");
}

TEST_F(RuleFixture, ExtractionMissSendsNothing) {
  ValueMap settings{{"first_match_only", true},
                    {"patterns", List{
                                     ValueMap{{"regex", "link"}, {"match", "port (\\d+)"}},
                                     ValueMap{{"regex", "link"}},
                                 }}};
  ASSERT_TRUE(Init(std::move(settings)).ok());
  // The first rule applies but its extraction misses; first-match-only stops there.
  EXPECT_FALSE(Process(Message("h", "link down")).handled);
  EXPECT_EQ(out->SentCount(), 0u);
  EXPECT_TRUE(Process(Message("h", "link down port 7")).handled);
  // One notification, not two: after the first rule has sent, the second, which matches "link"
  // too, is not run.
  EXPECT_EQ(out->SentCount(), 1u);
}

TEST_F(RuleFixture, ItsNotificationsRefusedAreLoggedByTheRegistryNotReturned) {
  auto failing = std::make_shared<Manager>(Logger::Discard());
  // With a second argument the recording output refuses each send in this test, giving that text
  // as the error.
  ASSERT_TRUE(failing->RegisterOutput(std::make_shared<RecordingOutput>("x", "chat down")).ok());
  ValueMap settings{{"match_hosts", Strings({"relay"})}, {"patterns", List{ValueMap{{"regex", "boom"}}}}};
  ASSERT_TRUE(Init(std::move(settings)).ok());
  // The registry gets the capturing logger because it is the one that reports failed sends.
  Registry registry(log.logger);
  ASSERT_TRUE(registry.RegisterPlugin(plugin).ok());
  registry.SetOutput(failing);
  // The refusal does not come back to the caller: processing succeeds, and the failure is visible
  // in the log.
  EXPECT_TRUE(registry.ProcessMessage(ctx, Message("h", "boom")).ok());
  auto refused = log.Record("Failed to send notification");
  EXPECT_EQ(refused.value("error", ""), "chat down");
  EXPECT_EQ(refused.value("plugin_id", ""), "rules");
  // "relay1" begins with the entry "relay", so this send takes the direct path, whose failure is
  // logged under a different text.
  EXPECT_TRUE(registry.ProcessMessage(ctx, Message("relay1", "x")).ok());
  EXPECT_EQ(log.Record("Failed to send direct match notification").value("error", ""), "chat down");

  registry.SetOutput(nullptr);
  EXPECT_TRUE(registry.ProcessMessage(ctx, Message("h", "boom")).ok());
  // The same log text was written above with "chat down", so this check needs the later record and
  // not the earlier one.
  EXPECT_EQ(log.Record("Failed to send notification").value("error", ""), "output manager not initialized");
}

TEST_F(RuleFixture, LifecycleErrors) {
  // Called directly because the fixture's plugin pointer is still null here, and Process would
  // dereference it.
  RulePlugin fresh("p");
  MessageMap m = Message("h", "x");
  EXPECT_EQ(fresh.ProcessMessage(ctx, m).error.message(), "plugin not initialized");

  ASSERT_TRUE(Init(ValueMap{{"patterns", List{ValueMap{{"regex", "x"}}}}}).ok());
  EXPECT_TRUE(Process(Message("h", "x")).handled);
  EXPECT_TRUE(plugin->Shutdown(ctx).ok());
  EXPECT_EQ(log.Record("Shutting down rule-based plugin").value("plugin_id", ""), "rules");
  // After Shutdown the plugin answers as if it had not been initialized. Its rules are gone too,
  // as the pattern count shows.
  auto r = Process(Message("h", "x"));
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.error.message(), "plugin not initialized");
  EXPECT_EQ(plugin->PatternCount(), 0u);
}

TEST_F(RuleFixture, MissingFieldsAreEmptyStrings) {
  // "^$" matches an empty text, so a handled result proves that the absent message field was read
  // as "".
  ASSERT_TRUE(Init(ValueMap{{"patterns", List{ValueMap{{"regex", "^$"}, {"format", "[{host}|{original}]"}}}}}).ok());
  EXPECT_TRUE(Process(MessageMap{}).handled);
  EXPECT_EQ(Last()->Text, "[|]");
  // Fields of the wrong type are read as empty as well: a number as hostname and a list as message
  // still satisfy "^$".
  EXPECT_TRUE(Process(MessageMap{{"hostname", 5}, {"message", List{}}}).handled);
}

// Any byte string is matched safely and in linear time: invalid UTF-8 counts
// as one character per bad byte, and a multi-megabyte text with a pattern that
// would make a backtracking engine explode is still answered.
TEST_F(RuleFixture, HostileTextsAreMatchedSafely) {
  ValueMap settings{{"ignore_patterns", Strings({"^ignore"})},
                    {"patterns", List{
                                     ValueMap{{"regex", "^a.c$"}, {"format", "dot"}},
                                     ValueMap{{"regex", "(x+x+)+y"}, {"format", "nested"}},
                                     ValueMap{{"regex", "(?i)ünïcode"}, {"match", "(?P<w>\\S+)$"}, {"format", "{w}"}},
                                 }}};
  ASSERT_TRUE(Init(std::move(settings)).ok());
  // The literal is split because "c" is a hex digit and would otherwise become part of the \xff
  // escape. The "." takes the bad byte as one character.
  EXPECT_TRUE(Process(Message("h", std::string("a\xff" "c"))).handled);
  EXPECT_EQ(Last()->Text, "dot");
  EXPECT_TRUE(Process(Message("h\xc3", std::string("\xc3\x28 ÜNÏCODE caf\xe9"))).handled);
  // The capture is "caf" and a stray byte. In the posted text that byte becomes the UTF-8 encoding
  // of U+FFFD, the replacement character.
  EXPECT_EQ(Last()->Text, "caf\xEF\xBF\xBD");
  // The hostname field keeps its bad byte; the replacement above concerns the text.
  EXPECT_EQ(Last()->Hostname, "h\xc3");

  std::string huge(4 << 20, 'x');
  // Without a "y" the nested pattern cannot match, and a backtracking engine would try
  // exponentially many ways to split the 4 MiB of x before giving up.
  EXPECT_FALSE(Process(Message("h", huge)).handled);
  huge.push_back('y');
  EXPECT_TRUE(Process(Message("h", huge)).handled);
  EXPECT_EQ(Last()->Text, "nested");
  std::string binary(1 << 20, '\0');
  // The factor is odd, so every run of 256 positions yields each byte value once, NUL included. No
  // result is expected for this text; the call has to return without a fatal failure.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + 7);
  EXPECT_NO_FATAL_FAILURE(Process(Message("h", binary)));
}

TEST_F(RuleFixture, ConcurrentProcessingThenShutdown) {
  ASSERT_TRUE(Init(DefaultExampleSettings()).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads may
    // still be starting.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        MessageMap m = Message("h" + std::to_string(t),
                               i % 3 == 0 ? "x Failed password for u from 1.2.3.4 port 22 ssh2" : "other");
        auto r = Process(std::move(m));
        // Either answer is valid, depending on whether the message came before or after the
        // shutdown.
        EXPECT_TRUE(r.error.ok() || r.error.message() == "plugin not initialized");
      }
    });
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(plugin->Shutdown(ctx).ok());
  });
  // All threads use the fixture's members by reference, so they must end before the count is read
  // and the fixture is destroyed.
  for (auto& t : threads) t.join();
  stopper.join();
  // Four threads send 300 messages each, of which every third matches: 4 * 100 = 400 at most. The
  // shutdown may cut this short, so there is no lower bound.
  EXPECT_LE(out->SentCount(), 400u);
}

}  // namespace
}  // namespace vantrel
