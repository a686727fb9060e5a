// The example configurations under examples/: each one is accepted by
// --check-config, and each configuration under examples/sources/ alerts on
// the sample log beside it exactly as its .expected file says, so an example
// cannot silently stop matching. The examples are found in the directory: a
// new <name>.yaml with <name>.log and <name>.expected is tested by itself.
//
// VANTREL_UPDATE_EXAMPLES=1 rewrites every .expected file from what --test
// prints (and skips the comparison); review each line before committing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "service_process.h"

namespace vantrel::systest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kExamples = fs::path(VANTREL_SOURCE_DIR) / "examples";
const fs::path kSources = kExamples / "sources";

// The examples in examples/sources/, by name ("openssh" for openssh.yaml), sorted.
std::vector<std::string> SourceExamples() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSources, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A field on one line: tabs and line ends written as \t, \n, \r.
std::string Field(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& fields, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i > 0 ? sep : "") + fields[i];
  return out;
}

// The stable form of --test --format json output: one line per notification
// (a recovery or resolution is a notification of type "recovery"), or storm
// notice, in the order printed,
//   notification|recovery|storm <TAB> severity <TAB> channels <TAB> plugin[/rule] <TAB> host <TAB> text
// then the counts of the summary (the time of each notification is left out:
// a BSD time stamp has no year, so it depends on the day of the run).
// Fails the test on a line that is not the JSON expected.
std::vector<std::string> ExpectedForm(const std::string& out) {
  std::vector<std::string> form;
  int summaries = 0;
  for (const std::string& line : Lines(out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("type")) {
      ADD_FAILURE() << "not a JSON object with a type: " << line;
      continue;
    }
    const std::string type = j["type"].get<std::string>();
    if (type == "notification" || type == "recovery" || type == "storm") {
      std::vector<std::string> channels;
      for (const auto& c : j["channels"]) channels.push_back(c.get<std::string>());
      const auto text = [&j](const char* key) { return j[key].get<std::string>(); };
      const std::string rule = text("rule");
      const std::string source = text("plugin") + (rule.empty() ? "" : "/" + rule);
      form.push_back(
          Join({type, text("severity"), Join(channels, ","), source, Field(text("host")), Field(text("text"))}, "\t"));
    } else if (type == "summary") {
      ++summaries;
      form.push_back("summary\tmessages=" + std::to_string(j["messages"].get<int64_t>()) +
                     " unparsable=" + std::to_string(j["unparsable"].get<int64_t>()) +
                     " notifications=" + std::to_string(j["notifications"].get<int64_t>()));
      for (const auto& r : j["rules"]) {
        form.push_back("rule\t" + r["plugin"].get<std::string>() + "/" + r["rule"].get<std::string>() +
                       "\tmatches=" + std::to_string(r["matches"].get<int64_t>()) +
                       " notifications=" + std::to_string(r["notifications"].get<int64_t>()));
      }
      for (const auto& l : j["link_events"]) {
        form.push_back("link\t" + l["plugin"].get<std::string>() + "/" + l["vendor"].get<std::string>() + "/" +
                       l["status"].get<std::string>() + "\t" + std::to_string(l["count"].get<int64_t>()));
      }
      for (const auto& [plugin, n] : j["flap_alerts"].items()) {
        form.push_back("flap-alerts\t" + plugin + "\t" + std::to_string(n.get<int64_t>()));
      }
      form.push_back("storms\tshapes=" + std::to_string(j["storms"].get<int64_t>()) +
                     " suppressed=" + std::to_string(j["storm_suppressed"].get<int64_t>()));
    } else {
      ADD_FAILURE() << "unknown type: " << line;
    }
  }
  EXPECT_EQ(summaries, 1) << out;
  return form;
}

// The lines of an .expected file, comments (#) and blank lines left out.
std::vector<std::string> ExpectedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// A line diff (longest common subsequence; the files are small): " " both,
// "-" expected only, "+" printed only.
std::string Diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  const size_t n = want.size(), m = got.size();
  std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t k = m; k-- > 0;) {
      lcs[i][k] = want[i] == got[k] ? lcs[i + 1][k + 1] + 1 : std::max(lcs[i + 1][k], lcs[i][k + 1]);
    }
  }
  std::string out;
  size_t i = 0, k = 0;
  while (i < n || k < m) {
    if (i < n && k < m && want[i] == got[k]) {
      out += "  " + want[i++] + "\n";
      ++k;
    } else if (k < m && (i == n || lcs[i][k + 1] >= lcs[i + 1][k])) {
      out += "+ " + got[k++] + "\n";
    } else {
      out += "- " + want[i++] + "\n";
    }
  }
  return out;
}

std::string HeaderOf(const std::string& name) {
  return "# What `vantrel --test " + name + ".log -c " + name +
         ".yaml --format json` prints, in a stable form (checked by\n"
         "# tests/system/examples_test.cc): each notification and storm notice in order as\n"
         "#   type, severity, channels, plugin/rule, host, text\n"
         "# then the counts of the summary. Fields are separated by tabs. Rewritten by the\n"
         "# test with VANTREL_UPDATE_EXAMPLES=1; review every line before committing.\n";
}

// --check-config in an empty working directory: accepted, without warnings.
void ExpectAccepted(const fs::path& config) {
  TempDir dir;
  auto r = RunToEnd({{"--check-config", "-c", config.string()}, dir.path(), {}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nconfiguration OK\n")) << "warnings or errors:\n" << r.out << r.err;
}

class SourceExample : public ::testing::TestWithParam<std::string> {};

TEST_P(SourceExample, AlertsOnItsSampleAsExpected) {
  const std::string name = GetParam();
  const fs::path config = kSources / (name + ".yaml");
  const fs::path sample = kSources / (name + ".log");
  const fs::path expectedFile = kSources / (name + ".expected");
  ASSERT_TRUE(fs::exists(sample)) << sample << " is missing: every example needs a sample log";

  ExpectAccepted(config);

  // Replayed in an empty working directory, which stays empty: the relative
  // state file and buffer directory of the examples are never written.
  TempDir dir;
  auto r = RunToEnd({{"--test", sample.string(), "-c", config.string(), "--format", "json"}, dir.path(), {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path())) << "--test wrote into its working directory";
  EXPECT_EQ(r.err, "") << "parse errors or notes";
  const std::vector<std::string> got = ExpectedForm(r.out);
  ASSERT_FALSE(got.empty());

  if (std::getenv("VANTREL_UPDATE_EXAMPLES") != nullptr) {
    std::ofstream(expectedFile, std::ios::binary | std::ios::trunc) << HeaderOf(name) << Join(got, "\n") << "\n";
    GTEST_SKIP() << "rewrote " << expectedFile << ": review it";
  }
  ASSERT_TRUE(fs::exists(expectedFile)) << expectedFile
                                        << " is missing; VANTREL_UPDATE_EXAMPLES=1 writes it from --test's output";
  const std::vector<std::string> want = ExpectedLines(ReadFile(expectedFile));
  if (want != got) {
    ADD_FAILURE() << expectedFile.string() << " differs from what --test printed (- expected, + printed):\n"
                  << Diff(want, got);
  }
  // Every sample shows its rules at work.
  EXPECT_THAT(Join(got, "\n"), HasSubstr("notification\t"));
  EXPECT_THAT(Join(got, "\n"), HasSubstr("unparsable=0 "));
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Examples, SourceExample, ::testing::ValuesIn(SourceExamples()), TestName);

// The directory holds the common sources, and no sample or expectation
// without its configuration.
TEST(ExamplesTest, SourcesDirectoryIsComplete) {
  const std::vector<std::string> names = SourceExamples();
  for (const char* source : {"bgp", "disk", "kernel", "linkstates", "openssh", "sudo"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), source), names.end()) << source;
  }
  for (const auto& entry : fs::directory_iterator(kSources)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".log" || ext == ".expected") {
      EXPECT_TRUE(fs::exists(kSources / (entry.path().stem().string() + ".yaml"))) << entry.path() << " is orphaned";
    }
  }
}

// The pair example is a configuration vantrel accepts, and its Alertmanager
// configuration one that Alertmanager's own checker accepts.
TEST(ExamplesTest, AlertmanagerPairExamplesAreAccepted) {
  ExpectAccepted(kExamples / "alertmanager" / "vantrel-pair.yaml");
  const std::string amtool = "/usr/bin/amtool";
  ASSERT_TRUE(fs::exists(amtool)) << "amtool missing: scripts/install-deps installs prometheus-alertmanager";
  TempDir dir;
  auto r = RunToEnd({{"check-config", (kExamples / "alertmanager" / "alertmanager.yml").string()},
                     dir.path(), {}, amtool});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS")) << r.out << r.err;
}

// The SSH rule of the main example and of the file --init-config writes fires
// on what sshd really logs (the program in the header, not in the text) and
// stays quiet on a successful login.
TEST(ExamplesTest, DefaultSshRuleFiresOnRealSshdLines) {
  ExpectAccepted(kExamples / "vantrel.yaml");

  TempDir dir;
  dir.Write("auth.log",
            "Dec 15 10:00:00 web01 sshd[4242]: Failed password for invalid user admin from 203.0.113.5 port 52211 "
            "ssh2\n"
            "Dec 15 10:00:05 web01 sshd[4250]: Accepted publickey for deploy from 192.0.2.44 port 50522 ssh2: "
            "ED25519 SHA256:Vq3p6m6aK0dHbZ4s1nY2rJ8c7ZlQwE5tXo9fGhUiKjM\n"
            "<38>1 2026-12-15T10:00:09.120Z db02 sshd 4301 - - Failed password for root from 2001:db8::17 port "
            "40022 ssh2\n");
  auto init = RunToEnd({{"--init-config", "-c", "init.yaml"}, dir.path(), {}});
  ASSERT_EQ(init.status, 0) << init.err;

  struct Case {
    std::string config;
    std::map<std::string, std::optional<std::string>> env;
  };
  const std::vector<Case> cases = {
      {(kExamples / "vantrel.yaml").string(), {}},
      // The written file enables the chat output without an address; --test posts nothing.
      {dir.File("init.yaml"), {{"ROCKETCHAT_WEBHOOK_URL", "http://127.0.0.1:9/hooks/unused"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto r = RunToEnd({{"--test", "auth.log", "-c", c.config, "--format", "json"}, dir.path(), c.env});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = ExpectedForm(r.out);
    ASSERT_GE(got.size(), 2u) << r.out;
    EXPECT_EQ(got[0],
              "notification\twarning\t#quib-log\tsystemevents/ssh-failed-password\tweb01\t"
              "SSH2 - Failed login! :: admin@web01 - from 203.0.113.5:52211");
    EXPECT_EQ(got[1],
              "notification\twarning\t#quib-log\tsystemevents/ssh-failed-password\tdb02\t"
              "SSH2 - Failed login! :: root@db02 - from 2001:db8::17:40022");
    EXPECT_THAT(got, ::testing::Contains("rule\tsystemevents/ssh-failed-password\tmatches=2 notifications=2"));
    EXPECT_THAT(got, ::testing::Contains(::testing::StartsWith("summary\tmessages=3 unparsable=0 notifications=2")));
  }
}

}  // namespace
}  // namespace vantrel::systest
