// Rule plugin throughput: the default example rule plus nine realistic rules,
// on a stream of 90% messages no rule matches and 10% that notify, with the
// output manager holding an output that does nothing. Target: at least
// 500,000 messages per second on one core.
// BM_RulePluginRuleCount/N: the peer benchmark's rule sets (the ten, then
// rules that match nothing, first match wins) on the peer corpus, for 10, 100
// and 1,000 rules. Target: the cost per message at 1,000 rules at most 1.2
// times the cost at 10.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intake/parser.h"
#include "peer_corpus.h"
#include "plugins/rule/rule.h"
#include "rule_settings.h"

namespace vantrel {
namespace {

// Builds 1,000 messages as ready-made field maps, without going through the parser, so the texts
// carry no syslog header. The result is the same on every call, which keeps runs comparable.
std::vector<MessageMap> Messages() {
  const char* quiet[] = {
      "CRON[21345]: (root) CMD (run-parts /etc/cron.hourly)",
      "systemd[1]: Started Session 4211 of user deploy.",
      "dhcpd[812]: DHCPACK on 10.20.30.41 to 3c:22:fb:11:09:7a (laptop-17) via eth1",
      "postfix/smtpd[22871]: connect from mail-relay.example.net[198.51.100.23]",
      "nginx: 203.0.113.9 - - [15/Dec/2026:12:00:01 +0000] \"GET /api/v1/status HTTP/1.1\" 200 512",
      "kernel: [1234567.891011] IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
      "sshd[4242]: Accepted publickey for deploy from 192.0.2.44 port 51234 ssh2: ED25519 SHA256:abc",
      "%SEC-6-IPACCESSLOGP: list 101 denied tcp 198.51.100.7(51514) -> 10.0.0.1(22), 1 packet",
      "ntpd[733]: adjusting local clock by 0.001234s",
      "snmpd[1021]: Connection from UDP: [10.1.1.5]:161->[10.1.1.1]:161",
      "rsyslogd: [origin software=\"rsyslogd\"] rsyslogd was HUPed",
      "%LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan20, changed state to up",
      "containerd[990]: time=\"2026-12-15T12:00:00Z\" level=info msg=\"shim disconnected\" id=7f3a",
      "named[600]: client @0x7f 10.0.0.8#53211 (example.org): query: example.org IN A + (10.0.0.2)",
      "smartd[700]: Device: /dev/sda [SAT], SMART Usage Attribute: 194 Temperature_Celsius changed from 34 to 35",
      "haproxy[3001]: 203.0.113.50:40122 [15/Dec/2026:12:00:02.123] fe_https be_app/app2 0/0/1/12/13 200 1432",
      "audit: type=1400 audit(1702641601.123:456): apparmor=\"ALLOWED\" operation=\"open\" profile=\"snap\"",
      "sudo: pam_unix(sudo:session): session opened for user root(uid=0) by deploy(uid=1000)",
  };
  const char* loud[] = {
      "sshd[4242]: Failed password for root from 203.0.113.5 port 52144 ssh2",
      "kernel: Out of memory: Killed process 31337 (java) total-vm:8123456kB, anon-rss:4000000kB",
      "%LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down",
      "sshd[99]: pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=x user=bob",
      "%BGP-5-ADJCHANGE: neighbor 192.0.2.1 Down BGP Notification sent",
      "kernel: blk_update_request: I/O error, dev sdb, sector 123456 op 0x0:(READ)",
      "sudo:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/systemctl restart nginx",
      "kernel: app[4321]: segfault at 0 ip 00007f3a sp 00007ffd error 4 in libc.so.6",
  };
  std::vector<MessageMap> out;
  int loudIndex = 0;
  for (int i = 0; i < 1000; ++i) {
    // True for 3, 13, 23 and so on up to 993, which gives 100 notifying messages spread evenly
    // instead of in one block.
    const bool notify = i % 10 == 3;
    // loudIndex advances only on a notifying message, so those texts take strict turns. The quiet
    // index steps by 7 through 18 texts: i = 0, 1, 2, 4 picks 0, 7, 14, 10. Because 7 and 18 share
    // no factor, every quiet text gets used; with a list whose length is a multiple of 7, some
    // never would be.
    const char* text = notify ? loud[loudIndex++ % std::size(loud)] : quiet[(i * 7) % std::size(quiet)];
    // The host names cycle through 40 values, sw-core-0 to sw-core-39.
    MessageMap m{{"app_name", "app"},          {"facility", 4},
                 {"hostname", "sw-core-" + std::to_string(i % 40)},
                 {"message", text},           {"msg_id", "-"},
                 {"priority", 38},            {"proc_id", "-"},
                 {"severity", notify ? 3 : 6}, {"structured_data", ValueMap{}},
                 {"timestamp", Timestamp{}},  {"version", 1}};
    out.push_back(std::move(m));
  }
  return out;
}

void BM_RulePluginMixedTraffic(benchmark::State& state) {
  Error err;
  auto rules = bench::NewBenchRulePlugin(err);
  // SkipWithError only marks the run as failed and does not leave the function, so the return is
  // needed before the null plugin is dereferenced.
  if (!rules) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  RulePlugin& plugin = *rules;
  auto manager = bench::NullManager();
  // Built before the loop, because the benchmark's timer starts with the first iteration; the same
  // maps are then reused on each round.
  auto messages = Messages();
  const CallContext ctx = CallContext::Background();
  size_t i = 0;
  int64_t handled = 0;
  for (auto _ : state) {
    auto r = plugin.ProcessMessage(ctx, messages[i]);
    // Delivery is inside the timed loop. It moves the notifications out of r, but the handled flag
    // read next is left alone.
    bench::Deliver(*manager, ctx, r);
    handled += r.handled ? 1 : 0;
    // Wraps by comparison, which spares a division per message in the timed loop.
    if (++i == messages.size()) i = 0;
  }
  // One iteration is one message, so the reported items per second can be held directly against
  // the target rate.
  state.SetItemsProcessed(state.iterations());
  // A check on the workload: if only messages that match a rule count as handled, the share comes
  // out near 0.1. The max keeps the divisor at 1 or more when no iteration ran.
  state.counters["handled_share"] =
      benchmark::Counter(static_cast<double>(handled) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_RulePluginMixedTraffic);

void BM_RulePluginRuleCount(benchmark::State& state) {
  const auto rules = static_cast<size_t>(state.range(0));
  Error err;
  // The rule set already starts with ten rules, so arguments 10, 100 and 1,000 ask for 0, 90 and
  // 990 extra ones. An argument below 10 would wrap round to a huge unsigned count.
  auto plugin = bench::NewBenchRulePlugin(err, bench::PeerRuleSettings(rules - 10));
  if (!plugin) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::vector<MessageMap> messages;
  const Parser parser(Logger::Discard());
  // Parsing happens here, ahead of the timed loop, so that only matching and delivery are
  // measured.
  for (const auto& m : bench::peer::Messages(20000, 1)) {
    auto parsed = parser.ParseMessage(std::to_string(m.size()) + " " + m);
    // Messages that do not parse are dropped, so the vector may hold fewer than 20,000; the loop
    // below therefore wraps at its real size.
    if (parsed.ok()) messages.push_back(std::move(*parsed));
  }
  auto manager = bench::NullManager();
  const CallContext ctx = CallContext::Background();
  size_t i = 0;
  int64_t handled = 0;
  for (auto _ : state) {
    auto r = plugin->ProcessMessage(ctx, messages[i]);
    bench::Deliver(*manager, ctx, r);
    handled += r.handled ? 1 : 0;
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["handled_share"] =
      benchmark::Counter(static_cast<double>(handled) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_RulePluginRuleCount)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace vantrel
