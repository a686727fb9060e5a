// Link-state plugin throughput on a realistic stream: 95% ordinary syslog
// lines (sshd, cron, kernel, daemons) that are no link report, 5% link
// reports of the five device families across 1,000 interfaces of 50 devices,
// with the output manager holding an output that does nothing. Run on one
// and on four threads sharing one plugin; a second benchmark sends only
// lines that are no link report.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "output/manager.h"
#include "plugins/linkstates/linkstates.h"

namespace vantrel {
namespace {

// Stream takes device and interface numbers modulo these two. LinkText chooses the family by
// device % 5, so 50 devices make ten of each family.
constexpr int kDevices = 50;
constexpr int kInterfacesPerDevice = 20;
constexpr int kMessages = 4000;  // the stream repeats after this many

// Accepts a notification without looking at it, so that the timed loop pays for the plugin and the
// manager but for no delivery. It has no state, so threads may call Send at the same time.
class NullOutput : public Output {
 public:
  std::string ID() const override { return "null"; }
  Error Send(const CallContext&, std::shared_ptr<const Notification>) override { return Error::Ok(); }
  Error Close() override { return Error::Ok(); }
};

// Several lines speak of interfaces going up or down (e1000e, bond0, LINEPROTO) and so come close
// to a link report. Stream steps through the table by 7, which reaches all entries as long as
// their number, now 18, is not a multiple of 7.
const char* const kQuiet[] = {
    "CRON[21345]: (root) CMD (run-parts /etc/cron.hourly)",
    "systemd[1]: Started Session 4211 of user deploy.",
    "dhcpd[812]: DHCPACK on 10.20.30.41 to 3c:22:fb:11:09:7a (laptop-17) via eth1",
    "postfix/smtpd[22871]: connect from mail-relay.example.net[198.51.100.23]",
    "kernel: [1234567.891011] IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
    "sshd[4242]: Accepted publickey for deploy from 192.0.2.44 port 51234 ssh2: ED25519 SHA256:abc",
    "sshd[4243]: Failed password for invalid user admin from 203.0.113.9 port 40022 ssh2",
    "%SEC-6-IPACCESSLOGP: list 101 denied tcp 198.51.100.7(51514) -> 10.0.0.1(22), 1 packet",
    "ntpd[733]: adjusting local clock by 0.001234s",
    "kernel: e1000e: eth2 NIC Link is Up 1000 Mbps Full Duplex, Flow Control: Rx/Tx",
    "kernel: bond0: link status definitely down for interface eth3, disabling it",
    "%LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan20, changed state to up",
    "containerd[990]: time=\"2026-12-15T12:00:00Z\" level=info msg=\"shim disconnected\" id=7f3a",
    "named[600]: client @0x7f 10.0.0.8#53211 (example.org): query: example.org IN A + (10.0.0.2)",
    "haproxy[3001]: 203.0.113.50:40122 [15/Dec/2026:12:00:02.123] fe_https be_app/app2 0/0/1/12/13 200 1432",
    "sudo: pam_unix(sudo:session): session opened for user root(uid=0) by deploy(uid=1000)",
    "mgd[5123]: UI_COMMIT: User 'netops' requested 'commit' operation (comment: scheduled change)",
    "snmpd[1021]: Connection from UDP: [10.1.1.5]:161->[10.1.1.1]:161",
};

// A link report of device `d`'s family for its interface `i`.
std::string LinkText(int d, int i, bool up, std::string& appName) {
  // Ports are numbered from 1, so i = 4 is port 5; in family 0 it reads "ifIndex 504" and
  // "xe-0/0/5", since every fourth interface gets the xe prefix.
  const std::string n = std::to_string(i + 1);
  // The default for the families that carry no program name of their own; family 0 overwrites it.
  appName = "app";
  switch (d % 5) {
    case 0:
      appName = "mib2d";
      return std::string(up ? "SNMP_TRAP_LINK_UP" : "SNMP_TRAP_LINK_DOWN") + ": ifIndex " + std::to_string(500 + i) +
             ", ifAdminStatus up(1), ifOperStatus " + (up ? "up(1)" : "down(2)") + ", ifName " +
             (i % 4 == 0 ? "xe-0/0/" : "ge-0/0/") + n;
    case 1:
      return "ports:  port " + n + " is now " + (up ? "on-line" : "off-line");
    case 2:
      return "%%10IFNET/3/LINK_UPDOWN(l): GigabitEthernet1/0/" + n + " link status is " + (up ? "UP" : "DOWN");
    case 3:
      return "Unit 1 Port " + n + " link " + (up ? "up" : "down");
    default:
      return R"(msg_id="3100-002C" [eth)" + n + " (Uplink " + n + ")] Interface link status changed to " +
             (up ? "up" : "down");
  }
}

// Only host, program, text and time vary. The fixed numbers agree with each other: priority 27 is
// facility 3 * 8 + severity 3.
MessageMap Message(const std::string& host, const std::string& appName, const std::string& text, Timestamp ts) {
  return MessageMap{{"app_name", appName}, {"facility", 3},  {"hostname", host},    {"message", text},
                    {"msg_id", "-"},       {"priority", 27}, {"proc_id", "-"},      {"severity", 3},
                    {"structured_data", ValueMap{}},         {"timestamp", ts},     {"version", 1}};
}

// One in twenty messages is a link report when `withLinks`.
std::vector<MessageMap> Stream(bool withLinks) {
  // Taken once, so all messages carry the same time, and it stands still while the stream repeats.
  const Timestamp now{LinkStatesPlugin::SystemNanos(), 0};
  std::vector<MessageMap> out;
  out.reserve(kMessages);
  int link = 0;
  for (int k = 0; k < kMessages; ++k) {
    // Positions 7, 27, 47 and so on: 200 link reports in 4000 messages.
    if (withLinks && k % 20 == 7) {
      // 7 shares no factor with 50, nor 13 with 20, so all devices and all interface numbers come
      // up. The state changes after every three reports: report 3 is device 21, interface index
      // 19, down, which LinkText writes as "ports:  port 20 is now off-line".
      const int d = (link * 7) % kDevices;
      const int i = (link * 13) % kInterfacesPerDevice;
      std::string appName;
      std::string text = LinkText(d, i, (link / 3) % 2 == 0, appName);
      out.push_back(Message("sw-" + std::to_string(d), appName, text, now));
      ++link;
    } else {
      const char* text = kQuiet[(k * 7) % std::size(kQuiet)];
      // These host names differ from the "sw-" names of the link reports, so no device sends both
      // kinds.
      out.push_back(Message("host-" + std::to_string(k % 40), "app", text, now));
    }
  }
  return out;
}

// The plugin all threads share; thread 0 sets it up before the timed loop
// (whose start all threads wait for) and tears it down after it.
std::shared_ptr<LinkStatesPlugin> plugin;
// Both pointers are assigned outside the timed loop by thread 0 alone; the other threads may use
// them only inside it.
std::shared_ptr<Manager> manager;  // where the plugin's notifications go

// The process id keeps two runs at the same time from sharing a file. The name stays the same
// within a process, so TearDown removes the file that SetUp named.
std::string StateFile() { return "/tmp/vt-linkstates-bench-" + std::to_string(::getpid()) + ".json"; }

void SetUp() {
  manager = NewManager(Logger::Discard());
  (void)manager->RegisterOutput(std::make_shared<NullOutput>());
  plugin = std::make_shared<LinkStatesPlugin>("links");
  const ValueMap settings{{"state_file", StateFile()}, {"snapshot_interval_seconds", 3600}};
  (void)plugin->Initialize(CallContext::Background(), PluginConfig{"links", "linkstates", true, settings},
                           Logger::Discard());
}

// The plugin is shut down before its file is removed, so that anything written at shutdown goes
// too. The error_code overload of remove does not throw when the removal fails.
void TearDown() {
  (void)plugin->Shutdown(CallContext::Background());
  plugin.reset();
  manager.reset();
  std::error_code ec;
  std::filesystem::remove(StateFile(), ec);
}

void Run(benchmark::State& state, bool withLinks) {
  if (state.thread_index() == 0) SetUp();
  // Each thread builds its own copy before the timed loop; they share just the plugin and the
  // manager.
  std::vector<MessageMap> messages = Stream(withLinks);
  const CallContext ctx = CallContext::Background();
  // Threads start 997 messages apart (0, 997, 1994, 2991), so that they do not process the same
  // message in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 997 % messages.size();
  int64_t handled = 0;
  for (auto _ : state) {
    auto r = plugin->ProcessMessage(ctx, messages[i]);
    for (PluginNotification& n : r.notifications) (void)manager->Send(ctx, std::move(n.notification));
    handled += r.handled ? 1 : 0;
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // The share is worked out per thread and then averaged over the threads. In mixed traffic it is
  // about 0.05 when exactly the link reports are handled. The max guards against dividing by zero
  // iterations.
  state.counters["handled_share"] = benchmark::Counter(
      static_cast<double>(handled) / static_cast<double>(std::max<int64_t>(1, state.iterations())),
      benchmark::Counter::kAvgThreads);
  // The threads also wait for each other at the end of the timed loop, so none is still in
  // ProcessMessage here.
  if (state.thread_index() == 0) TearDown();
}

void BM_LinkStatesMixedTraffic(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_LinkStatesMixedTraffic)->Threads(1)->Threads(4)->UseRealTime();

void BM_LinkStatesNonLinkOnly(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_LinkStatesNonLinkOnly)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vantrel
