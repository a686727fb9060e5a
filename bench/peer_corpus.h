// The corpus and the extra rules of the peer benchmark (bench/peers/run):
// realistic RFC 5424 messages of 150 to 300 bytes from servers and network
// devices, about 9.5% of them matching one of the ten rules of
// rule_settings.h; the latency probes (each a distinct alert that names its
// sequence number in letters); and extra rules that look like real ones but
// match nothing in the corpus, for the rule-count axis. Header-only and
// deterministic: the same count gives the same messages on every machine.
// bench/tools/vt_peer_corpus writes them out; vt_loadgen sends them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::bench::peer {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // The seed is the whole starting state: equal seeds give equal sequences, and two generators do
  // not affect each other.
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Each call moves the state on by a fixed odd step and returns a scrambled copy of it; the
  // unsigned arithmetic wraps by design. Since every draw moves the state, adding or removing one
  // in a message changes the messages generated after it from the same generator.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so callers add their lower bound: Below(48) + 1 is 1 to 48. n must not be 0,
  // which would divide by zero. The slight bias of the modulo does not matter for the small ranges
  // used here.
  uint64_t Below(uint64_t n) { return Next() % n; }
  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    // N comes from the array's type, so the index stays inside the table and a plain pointer does
    // not compile. One draw is taken whatever the length: a new table entry changes which texts
    // are picked but does not shift later draws.
    return items[Below(N)];
  }

 private:
  uint64_t s_;
};

inline constexpr const char* kSites[] = {"fra", "ams", "lon", "par", "nyc", "sfo"};
inline constexpr const char* kServerRoles[] = {"bastion", "db", "web", "app"};
inline constexpr const char* kNetworkRoles[] = {"core-sw", "edge-rtr", "fw", "lb"};
inline constexpr const char* kUsers[] = {"root",  "admin",  "oracle", "postgres", "deploy",
                                         "alice", "backup", "nagios", "jenkins",  "ubuntu"};
inline constexpr const char* kComms[] = {"java", "postgres", "nginx", "mysqld", "node", "python3"};

// The full name goes into the header of the syslog line; the short one is for texts that repeat
// the host in their body, as the network devices' do.
struct Host {
  std::string fqdn;
  std::string shortName;
};

// Takes three draws for either kind of host: site, role and a number from 01 to 03. Six sites,
// four roles and three numbers give 72 servers and 72 network devices, for example "fra-db02" in
// servers.corp.example.net.
inline Host MakeHost(Rng& r, bool network) {
  const char* site = r.Pick(kSites);
  const char* role = network ? r.Pick(kNetworkRoles) : r.Pick(kServerRoles);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s-%s%02u", site, role, static_cast<unsigned>(r.Below(3) + 1));
  return Host{std::string(buf) + (network ? ".network.corp.example.net" : ".servers.corp.example.net"), buf};
}

// The prefix must end in a dot. The last octet is 1 to 254, which leaves out 0 and 255.
inline std::string Ip(Rng& r, const char* prefix) {
  return std::string(prefix) + std::to_string(r.Below(254) + 1);
}

// Simulates 2000 messages per second from 10:00:00 on; message 5000 gets 10:00:02.595000, as 5000
// * 7919 leaves 595000 modulo a million. The fraction is scattered, so times within one second do
// not rise with i. The hour stays between 10 and 21 and starts again at 10 after twelve simulated
// hours.
inline std::string Timestamp(uint64_t i) {
  char buf[64];
  const unsigned s = static_cast<unsigned>(i / 2000);
  std::snprintf(buf, sizeof buf, "2026-12-15T%02u:%02u:%02u.%06u+01:00", 10 + (s / 3600) % 12, (s / 60) % 60, s % 60,
                static_cast<unsigned>((i * 7919) % 1000000));
  return buf;
}

// "<pri>1 timestamp host app procid msgid sd msg"
inline std::string Line(int pri, uint64_t i, const Host& h, std::string_view app, std::string_view procid,
                        std::string_view msgid, std::string_view sd, std::string_view msg) {
  // Built by appending: GCC 12 reports a false -Wrestrict for "<" + ... at -O3.
  std::string m;
  // 64 is an allowance for the fixed-size fields and the short names; a line that needs more just
  // makes the string grow. Nothing is escaped or checked here, so callers must pass "-" for an
  // empty field and structured data that is already bracketed.
  m.reserve(64 + h.fqdn.size() + msg.size() + sd.size());
  m += '<';
  // The priority is facility * 8 + severity: the 38 of the sshd lines is 4 * 8 + 6, the 187 of the
  // link messages 23 * 8 + 3.
  m += std::to_string(pri);
  m += ">1 ";
  m += Timestamp(i);
  m += ' ';
  m += h.fqdn;
  m += ' ';
  m += app;
  m += ' ';
  m += procid;
  m += ' ';
  m += msgid;
  m += ' ';
  m += sd;
  m += ' ';
  m += msg;
  return m;
}

// 300 to 60299. Each call is a new draw, so a caller that needs the same id twice must keep the
// result.
inline std::string Pid(Rng& r) { return std::to_string(r.Below(60000) + 300); }

// A message that matches rule `rule` (0..9, in the order of RuleSettings) and
// no rule before it.
inline std::string MatchingMessage(int rule, uint64_t i, Rng& r) {
  // Numbers outside 0 to 8 end in the default case, the segfault message. The cases vary names,
  // addresses and numbers but keep the characteristic wording fixed, because that is what ties a
  // message to its rule; change the wording only together with the rules.
  switch (rule) {
    case 0: {
      const Host h = MakeHost(r, false);
      const char* user = r.Pick(kUsers);
      // One in three attempts names an invalid user. The extra words stand between "for" and the
      // user name, so the rule meets both forms of the message.
      const bool invalid = r.Below(3) == 0;
      return Line(38, i, h, "sshd", Pid(r), "-", "-",
                  h.shortName + " Failed password for " + (invalid ? "invalid user " : "") + user + " from " +
                      Ip(r, "203.0.113.") + " port " + std::to_string(r.Below(30000) + 32768) + " ssh2");
    }
    // The process id is part of the text; the header's procid stays "-", as for the other kernel
    // messages.
    case 1: {
      const Host h = MakeHost(r, false);
      return Line(2, i, h, "kernel", "-", "-", "-",
                  "Out of memory: Killed process " + Pid(r) + " (" + r.Pick(kComms) + ") total-vm:" +
                      std::to_string(r.Below(9000000) + 100000) + "kB, anon-rss:" +
                      std::to_string(r.Below(4000000) + 10000) + "kB, file-rss:0kB, shmem-rss:0kB, UID:" +
                      std::to_string(r.Below(2000)) + " pgtables:" + std::to_string(r.Below(9000) + 100) +
                      "kB oom_score_adj:0");
    }
    // The device's whole native line (sequence number, host, clock, mnemonic) travels as message
    // text, with program and process id left as "-". The clock inside is a constant and does not
    // follow Timestamp(i). OtherMessage has a close relative, LINEPROTO-5-UPDOWN, which must not
    // match.
    case 2: {
      const Host h = MakeHost(r, true);
      return Line(187, i, h, "-", "-", "-", "-",
                  std::to_string(r.Below(900000) + 1000) + ": " + h.shortName +
                      ": Dec 15 10:11:12.345 CET: %LINK-3-UPDOWN: Interface GigabitEthernet" +
                      std::to_string(r.Below(4) + 1) + "/0/" + std::to_string(r.Below(48) + 1) +
                      ", changed state to " + (r.Below(2) == 0 ? "down" : "up"));
    }
    // Shares the pam_unix prefix with the "session opened" lines of sudo in OtherMessage; the
    // words "authentication failure" tell them apart.
    case 3: {
      const Host h = MakeHost(r, false);
      return Line(85, i, h, "sshd", Pid(r), "-", "-",
                  std::string("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
                              "rhost=") +
                      Ip(r, "198.51.100.") + "  user=" + r.Pick(kUsers));
    }
    case 4: {
      const Host h = MakeHost(r, true);
      return Line(189, i, h, "-", "-", "-", "-",
                  std::to_string(r.Below(900000) + 1000) + ": " + h.shortName +
                      ": Dec 15 10:11:12.345 CET: %SYS-5-CONFIG_I: Configured from console by " + r.Pick(kUsers) +
                      " on vty0 (" + Ip(r, "10.0.8.") + ")");
    }
    // Both directions of the change are generated, with equal chance, under the same mnemonic.
    case 5: {
      const Host h = MakeHost(r, true);
      return Line(189, i, h, "-", "-", "-", "-",
                  std::to_string(r.Below(900000) + 1000) + ": " + h.shortName +
                      ": Dec 15 10:11:12.345 CET: %BGP-5-ADJCHANGE: neighbor " + Ip(r, "192.0.2.") +
                      (r.Below(2) == 0 ? " Down BGP Notification sent" : " Up") + " (VRF default)");
    }
    case 6: {
      static const char* const kDevs[] = {"sda", "sdb", "nvme0n1"};
      const Host h = MakeHost(r, false);
      return Line(3, i, h, "kernel", "-", "-", "-",
                  std::string("blk_update_request: I/O error, dev ") + r.Pick(kDevs) + ", sector " +
                      std::to_string(r.Below(900000000) + 1000) + " op 0x0:(READ) flags 0x80700 phys_seg " +
                      std::to_string(r.Below(8) + 1) + " prio class 0");
    }
    // Readings run from 70 to 99, so each is above the threshold of 68 that the text names.
    case 7: {
      static const char* const kSensors[] = {"Inlet Temp", "CPU1 Temp", "CPU2 Temp", "Exhaust Temp"};
      const Host h = MakeHost(r, false);
      return Line(1, i, h, "ipmievd", Pid(r), "-", "-",
                  std::string("Sensor '") + r.Pick(kSensors) + "' Temperature threshold exceeded: reading " +
                      std::to_string(r.Below(30) + 70) + " C, upper critical threshold 68 C (event " +
                      std::to_string(r.Below(9000) + 100) + ")");
    }
    case 8: {
      static const char* const kCommands[] = {"/usr/bin/systemctl restart nginx", "/usr/bin/apt-get upgrade -y",
                                              "/usr/bin/journalctl -u postgresql", "/bin/cat /etc/shadow",
                                              "/usr/sbin/reboot",                  "/usr/bin/docker ps -a",
                                              "/usr/bin/vim /etc/hosts",            "/usr/bin/tcpdump -i eth0"};
      const Host h = MakeHost(r, false);
      // Kept in a variable because the name appears twice, as the caller and in the home
      // directory; two picks could name different users.
      const char* user = r.Pick(kUsers);
      return Line(85, i, h, "sudo", "-", "-", "-",
                  std::string("sudo:   ") + user + " : TTY=pts/" + std::to_string(r.Below(9)) + " ; PWD=/home/" +
                      user + " ; USER=root ; COMMAND=" + r.Pick(kCommands));
    }
    default: {
      static const char* const kAddrs[] = {"0000000000000000", "00007f3a2b4c5d6e"};
      const Host h = MakeHost(r, false);
      // Drawn once so that the crashed program and the mapping named after "in" agree. The address
      // is either null or an ordinary pointer.
      const char* comm = r.Pick(kComms);
      return Line(4, i, h, "kernel", "-", "-", "-",
                  std::string(comm) + "[" + Pid(r) + "]: segfault at " + r.Pick(kAddrs) +
                      " ip 000055d0c3a1b2c4 sp 00007ffc9e8d7f60 error " + std::to_string(r.Below(7) + 1) + " in " +
                      comm + "[55d0c3a00000+1b4000] likely on CPU " + std::to_string(r.Below(8)));
    }
  }
}

// A message that matches none of the ten rules (nor the link-state plugin's
// vendor formats); several come close to one.
inline std::string OtherMessage(uint64_t i, Rng& r) {
  // 18 kinds with equal chance, numbered 0 to 16 plus the default. A new kind needs a larger bound
  // here, or it is not drawn. Kinds take different numbers of draws, so a change to the bound
  // alters the rest of the corpus.
  switch (r.Below(18)) {
    // The counterpart of the failed password: same program, priority and address-and-port layout,
    // but a successful login.
    case 0: {
      const Host h = MakeHost(r, false);
      return Line(38, i, h, "sshd", Pid(r), "-", "-",
                  std::string("Accepted publickey for ") + r.Pick(kUsers) + " from " + Ip(r, "10.20.1.") + " port " +
                      std::to_string(r.Below(30000) + 32768) +
                      " ssh2: ED25519 SHA256:p2Xh0cTq9UuZk8Yl1bQe3vR5mN7sA4dF6gH8jK0LzWc");
    }
    case 1: {
      const Host h = MakeHost(r, false);
      return Line(78, i, h, "CRON", Pid(r), "-", "-",
                  std::string("(") + r.Pick(kUsers) + ") CMD (/usr/local/bin/backup-rotate --keep " +
                      std::to_string(r.Below(30) + 1) + " --target /srv/backup/" + h.shortName + " >/dev/null 2>&1)");
    }
    case 2: {
      const Host h = MakeHost(r, false);
      // One draw used twice, since the scope and the session carry the same number.
      const std::string n = std::to_string(r.Below(90000) + 1);
      return Line(30, i, h, "systemd", "1", "-", "-",
                  "Started session-" + n + ".scope - Session " + n + " of User " + r.Pick(kUsers) +
                      " (login via sshd, seat0 not attached).");
    }
    case 3: {
      const Host h = MakeHost(r, false);
      return Line(4, i, h, "kernel", "-", "-", "-",
                  "IPv4: martian source " + Ip(r, "10.44.0.") + " from " + Ip(r, "172.16.9.") + ", on dev eth" +
                      std::to_string(r.Below(4)) + " ll header: 52:54:00:12:34:56:52:54:00:ab:cd:ef:08:00");
    }
    case 4: {
      const Host h = MakeHost(r, false);
      return Line(22, i, h, "postfix/smtpd", Pid(r), "-", "-",
                  "connect from mail-" + std::to_string(r.Below(900) + 100) + ".outbound.example.org[" +
                      Ip(r, "198.18.4.") + "] helo=<mail.example.org> tls=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384");
    }
    case 5: {
      const Host h = MakeHost(r, false);
      return Line(190, i, h, "nginx", Pid(r), "access", "-",
                  Ip(r, "100.64.3.") + " - - [15/Dec/2026:10:11:12 +0100] \"GET /api/v2/items/" +
                      std::to_string(r.Below(99999)) + "?page=" + std::to_string(r.Below(40)) + " HTTP/1.1\" 200 " +
                      std::to_string(r.Below(90000) + 200) + " \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"");
    }
    // Laid out exactly like the LINK-3-UPDOWN message apart from the mnemonic and its text, so a
    // rule that looked just for "UPDOWN" or "changed state to" would match here by mistake.
    case 6: {
      const Host h = MakeHost(r, true);
      return Line(189, i, h, "-", "-", "-", "-",
                  std::to_string(r.Below(900000) + 1000) + ": " + h.shortName +
                      ": Dec 15 10:11:12.345 CET: %LINEPROTO-5-UPDOWN: Line protocol on Interface "
                      "GigabitEthernet1/0/" +
                      std::to_string(r.Below(48) + 1) + ", changed state to up");
    }
    case 7: {
      const Host h = MakeHost(r, true);
      return Line(190, i, h, "-", "-", "-", "-",
                  std::to_string(r.Below(900000) + 1000) + ": " + h.shortName +
                      ": Dec 15 10:11:12.345 CET: %SEC-6-IPACCESSLOGP: list 101 denied tcp " + Ip(r, "198.51.100.") +
                      "(" + std::to_string(r.Below(60000) + 1024) + ") -> " + Ip(r, "10.1.1.") + "(443), 1 packet");
    }
    // The last two octets are drawn from 10 to 99 so that each has two characters without padding.
    case 8: {
      const Host h = MakeHost(r, false);
      return Line(30, i, h, "dhcpd", Pid(r), "-", "-",
                  "DHCPACK on " + Ip(r, "10.60.2.") + " to 52:54:00:3e:" + std::to_string(r.Below(90) + 10) +
                      ":" + std::to_string(r.Below(90) + 10) + " (host-" + std::to_string(r.Below(9000)) +
                      ") via eth1 lease 86400 s");
    }
    // The drawn part has three digits, 100 to 999, so the offset lies between -0.000100 and
    // -0.000999 s.
    case 9: {
      const Host h = MakeHost(r, false);
      return Line(30, i, h, "chronyd", Pid(r), "-", "-",
                  "Selected source " + Ip(r, "192.0.2.") + " (ntp" + std::to_string(r.Below(4) + 1) +
                      ".example.net), offset -0.000" + std::to_string(r.Below(900) + 100) + " s, stratum 2");
    }
    case 10: {
      const Host h = MakeHost(r, false);
      return Line(86, i, h, "sudo", "-", "-", "-",
                  std::string("pam_unix(sudo:session): session opened for user root(uid=0) by ") + r.Pick(kUsers) +
                      "(uid=" + std::to_string(r.Below(2000) + 1000) + ")");
    }
    // 4294967295 is -1 as an unsigned 32-bit number, the audit system's mark for a login id or
    // session that is not set.
    case 11: {
      const Host h = MakeHost(r, false);
      return Line(85, i, h, "audit", "-", "-", "-",
                  "type=USER_ACCT msg=audit(1781514672." + std::to_string(r.Below(900) + 100) + ":" +
                      std::to_string(r.Below(90000)) + "): pid=" + Pid(r) +
                      " uid=0 auid=4294967295 ses=4294967295 msg='op=PAM:accounting grantors=pam_permit acct=\"" +
                      r.Pick(kUsers) + "\" exe=\"/usr/sbin/cron\" res=success'");
    }
    // One of the two kinds with structured data, the other being the "app" entry below; they make
    // a parser go through the bracketed part, quoted values included, before it reaches the text.
    case 12: {
      const Host h = MakeHost(r, true);
      return Line(134, i, h, "mgd", Pid(r), "UI_COMMIT",
                  "[junos@2636.1.1.1.2.18 username=\"netops\" comment=\"change " + std::to_string(r.Below(900)) +
                      "\"]",
                  "User 'netops' requested 'commit' operation (comment: scheduled change)");
    }
    case 13: {
      const Host h = MakeHost(r, false);
      return Line(165, i, h, "kernel", "-", "-", "-",
                  "bond0: link status definitely down for interface eth" + std::to_string(r.Below(4) + 1) +
                      ", disabling it; active interface is now eth0 after carrier loss");
    }
    // The text starts with a UTF-8 byte-order mark, three bytes that count towards the message
    // length. The literal is split after it because the A that follows is a hex digit and would be
    // taken into the \xBF escape.
    case 14: {
      const Host h = MakeHost(r, false);
      return Line(13, i, h, "app", Pid(r), "ID" + std::to_string(r.Below(90)),
                  "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"" +
                      std::to_string(r.Below(9000) + 1000) + "\"]",
                  "\xEF\xBB\xBF" "An application event log entry with a byte-order mark");
    }
    // The two Pid calls are separate draws, so the number in the text is in general not the procid
    // of the header.
    case 15: {
      const Host h = MakeHost(r, false);
      return Line(30, i, h, "kubelet", Pid(r), "-", "-",
                  "I1215 10:11:12.345678 " + Pid(r) +
                      " kubelet.go:2203] \"SyncLoop (PLEG): event for pod\" pod=\"prod/api-" +
                      std::to_string(r.Below(90000)) + "\" event={\"Type\":\"ContainerStarted\"}");
    }
    case 16: {
      const Host h = MakeHost(r, false);
      return Line(22, i, h, "postfix/smtp", Pid(r), "-", "-",
                  "4F2A" + std::to_string(r.Below(900000)) + ": to=<" + r.Pick(kUsers) +
                      "@example.com>, relay=mx.example.com[" + Ip(r, "192.0.2.") +
                      "]:25, delay=0.4, dsn=2.0.0, status=sent (250 2.0.0 OK)");
    }
    default: {
      const Host h = MakeHost(r, false);
      return Line(4, i, h, "kernel", "-", "-", "-",
                  "EXT4-fs (dm-" + std::to_string(r.Below(8)) +
                      "): mounted filesystem with ordered data mode. Quota mode: none. Opts: (null)");
    }
  }
}

// The probe of sequence number `seq` for the latency measurement: it matches
// the segfault rule (whose alert text is the whole message) and names `seq`
// in letters ("vtprobe-bcd"), so that no two probes share the storm
// aggregator's shape (which turns digit runs into "N") and each is posted.
inline std::string ProbeName(uint64_t seq) {
  // Writes seq in base 26 with a = 0, lowest digit first, hence the insertion at the front. 731 is
  // 1 * 676 + 2 * 26 + 3 and gives "bcd"; 25 gives "z" and 26 "ba". The do-while makes 0 yield "a"
  // instead of an empty name. Different numbers give different names.
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + seq % 26));
    seq /= 26;
  } while (seq > 0);
  return "vtprobe-" + letters;
}

inline std::string ProbeMessage(uint64_t seq) {
  // A generator of its own, seeded from seq: a probe depends on nothing but its number, can be
  // made again at any time and in any order, and takes no draws from the corpus.
  Rng r(seq * 31 + 7);
  const Host h = MakeHost(r, false);
  return Line(4, seq, h, "kernel", "-", "-", "-",
              ProbeName(seq) + "[" + Pid(r) +
                  "]: segfault at 0 ip 000055d0c3a1b2c4 sp 00007ffc9e8d7f60 error 4 in libc.so.6[7f3a2b400000+195000]");
}

// `count` messages; about 9.5% match a rule, spread evenly over the ten. The
// last message of each of `shares` contiguous shares (as vt_loadgen splits a
// corpus over its connections) matches a rule, so that a receiver whose
// match file holds all expected lines has handled each connection's stream
// to its end.
inline std::vector<std::string> Messages(uint64_t count, uint64_t shares) {
  // One generator runs through the whole corpus, and the number of draws differs from message to
  // message. Changing `shares` moves the forced matches and can therefore change the messages that
  // follow them, not just the forced ones.
  Rng r(0x5eed2026);
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    bool last = false;
    // Share s ends before index count * s / shares. With 10 messages and 3 shares the ends are 3,
    // 6 and 10, so indexes 2, 5 and 9 must match. Multiplying first makes the last end equal
    // count. With no shares the loop does not run, so nothing is forced and nothing is divided by
    // zero.
    for (uint64_t s = 1; s <= shares; ++s) last = last || (i + 1 == count * s / shares);
    // Drawn for every message, forced or not. Rolls 0 to 94 of 1000 are the 9.5%, and the last
    // digit selects the rule: rules 0 to 4 get ten of those values, 5 to 9 get nine. A forced
    // message uses its roll the same way, so 437 gives rule 7.
    const uint64_t roll = r.Below(1000);
    if (roll < 95 || last) out.push_back(MatchingMessage(static_cast<int>(roll % 10), i, r));
    else out.push_back(OtherMessage(i, r));
  }
  return out;
}

// One extra rule: a regular expression in the common subset of RE2, PCRE and
// POSIX extended expressions (with GNU's \S and \w), plus the format of its
// alert.
struct ExtraRule {
  std::string regex;
  // Placeholders such as {host} and {original} are stored unexpanded.
  std::string format;
};

// `n` distinct rules of the kind operators write (Cisco mnemonics, daemon
// failures, application errors), none of which matches the corpus.
inline std::vector<ExtraRule> ExtraRules(size_t n) {
  // The corpus uses the facilities LINK, LINEPROTO, SYS, BGP and SEC. They must stay out of this
  // table, as it is the facility that keeps these rules from matching.
  static const char* const kFacilities[] = {
      "OSPF",    "EIGRP",  "HSRP",      "SPANTREE", "DUAL",     "PLATFORM", "ENVMON", "ILPOWER",  "CDP",  "LLDP",
      "DOT1X",   "AUTHMGR", "PORT_SECURITY", "STORM_CONTROL", "SW_MATM", "SNMP", "SSH", "DHCP_SNOOPING", "ARP",
      "VPC",     "ETHPORT", "LACP",     "UDLD",     "FAN",      "POWER_SUPPLY", "TRANSCEIVER", "MPLS", "LDP",
      "TUNNEL",  "CRYPTO",  "IKE",      "VRRP",     "PIM",      "IGMP",     "NTP",    "QOS",      "ACLMGR", "STACKMGR",
      "REDUNDANCY", "CTS"};
  static const char* const kMnemonics[] = {"ADJCHG", "NBRCHANGE", "STATECHANGE", "ERR_DISABLE", "MACFLAP_NOTIF",
                                           "THRESHOLD", "FAILURE", "DUPADDR", "LOOP_DETECTED", "AUTH_FAIL",
                                           "LIMIT_REACHED", "NOT_PRESENT", "RESTART", "TIMEOUT", "MISMATCH",
                                           "VIOLATION", "OVERLOAD", "INVALID", "REJECTED", "EXPIRED",
                                           "DEGRADED", "LOST", "UNREACHABLE", "BLOCKED", "RESET"};
  static const char* const kNetworkTails[] = {
      "neighbor [0-9.]+ .* from \\w+ to \\w+", "Interface \\S+ .*(down|err-disabled)",
      "[0-9]+ (errors|drops) on \\S+",         "process [0-9]+, Nbr [0-9.]+ on \\S+ from (FULL|LOADING) to DOWN",
      "threshold [0-9]+ exceeded on \\S+"};
  static const char* const kDaemons[] = {"named", "dovecot", "slapd", "smartd", "mdadm", "multipathd", "zed",
                                         "corosync", "pacemakerd", "keepalived", "haproxy", "bacula-fd", "squid",
                                         "sssd", "krb5kdc", "ceph-osd", "etcd", "containerd", "rabbitmq", "redis"};
  static const char* const kFailures[] = {
      "device failure detected on \\S+", "degraded array \\S+ with [0-9]+ of [0-9]+ devices",
      "split brain detected", "quorum lost, [0-9]+ of [0-9]+ members", "certificate \\S+ expired",
      "zone transfer of \\S+ failed", "replication (error|failure) from \\S+", "health check failed for \\S+",
      "too many open files \\([0-9]+\\)", "lost connection to \\S+ after [0-9]+ ms"};
  static const char* const kExceptions[] = {"NullPointerException", "OutOfMemoryError", "StackOverflowError",
                                            "ConcurrentModificationException", "SQLTransientConnectionException",
                                            "SocketTimeoutException", "IllegalStateException",
                                            "ClassNotFoundException"};
  static const char* const kPackages[] = {"java\\.lang", "java\\.sql", "java\\.net", "java\\.util",
                                          "com\\.zaxxer\\.hikari\\.pool", "org\\.springframework\\.web"};
  std::vector<ExtraRule> out;
  out.reserve(n);
  // The reference parameter keeps the array type, so sizeof covers the whole table; a parameter
  // taken by value would decay to a pointer and give a wrong count.
  auto size = [](const auto& a) { return sizeof a / sizeof a[0]; };
  // Each round adds exactly one rule and the kinds take turns, so ten rules are four network,
  // three daemon and three exception rules. The rules for a small n are the first ones of any
  // larger n, which lets runs with different counts build on each other. n = 0 gives an empty
  // list.
  for (size_t k = 0; out.size() < n; ++k) {
    switch (k % 3) {
      case 0: {
        const size_t j = k / 3;
        const char* fac = kFacilities[j % size(kFacilities)];
        // The mnemonic advances after a full round of the 40 facilities: j = 41 combines EIGRP
        // with NBRCHANGE. With 25 mnemonics that makes 1000 different pairs, enough for n up to
        // 3000.
        const char* mn = kMnemonics[(j / size(kFacilities)) % size(kMnemonics)];
        out.push_back({std::string("%") + fac + "-[1-6]-" + mn + ": " + kNetworkTails[j % size(kNetworkTails)],
                       std::string(fac) + " " + mn + " on {host}"});
        break;
      }
      case 1: {
        const size_t j = k / 3;
        const char* d = kDaemons[j % size(kDaemons)];
        const char* f = kFailures[(j / size(kDaemons)) % size(kFailures)];
        // Counts the full rounds through the 200 pairs of daemon and failure. Round 0 is the plain
        // text, round 1 adds "(error|crit): ", round 2 adds "attempt 2" without the severity, and
        // round 3 has both, so a repeated pair still yields a new expression.
        const size_t variant = j / (size(kDaemons) * size(kFailures));
        out.push_back({std::string(d) + "(\\[[0-9]+\\])?: " + (variant % 2 == 0 ? "" : "(error|crit): ") + f +
                           (variant >= 2 ? " \\(attempt " + std::to_string(variant) + "\\)" : ""),
                       std::string(d) + " on {host}: {original}"});
        break;
      }
      default: {
        const size_t j = k / 3;
        const char* e = kExceptions[j % size(kExceptions)];
        const char* p = kPackages[(j / size(kExceptions)) % size(kPackages)];
        // The same idea for the 48 pairs of exception and package: from the second round on, a
        // stack frame pattern ending in "x1", "x2" and so on makes the expression new.
        const size_t variant = j / (size(kExceptions) * size(kPackages));
        out.push_back({std::string(p) + "\\.[A-Za-z]*" + e + ": .*" +
                           (variant == 0 ? std::string("") : "at \\S+\\(\\S+\\.java:[0-9]+\\) x" + std::to_string(variant)),
                       std::string(e) + " on {host}"});
        break;
      }
    }
  }
  return out;
}

}  // namespace vantrel::bench::peer
