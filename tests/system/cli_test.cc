// The command line of the built binary: help, version, parser errors,
// --init-config and a configuration that does not load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service_process.h"

namespace vantrel::systest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(CliTest, VersionPrintsOneLine) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    // The braces hold the arguments, the directory the binary runs in and its extra environment; a
    // fresh directory per flag keeps one run from affecting the next.
    auto r = RunToEnd({{flag}, dir.path(), {}});
    ASSERT_EQ(r.status, 0);
    // "dev" unless the build was given a version.
    EXPECT_THAT(r.out, ::testing::MatchesRegex("vantrel version [^ \n]+\n"));
  }
}

TEST(CliTest, HelpListsEveryOption) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    auto r = RunToEnd({{flag}, dir.path(), {}});
    ASSERT_EQ(r.status, 0);
    for (const char* part :
         {"A syslog alerting service: receives syslog messages (RFC 5424 and BSD syslog) over TCP, UDP and TLS",
          "posts alerts to Rocket.Chat and Prometheus Alertmanager",
          "vantrel", "-c,--config", "Path to config file", "--init-config", "Create default config file",
          "-l,--log-level", "Set log level (debug, info, warn, error)", "help for vantrel", "version for vantrel"}) {
      EXPECT_THAT(r.out, HasSubstr(part));
    }
    // The directory is new for each flag, so a config.yaml here could only come from this run:
    // asking for help must not create one.
    EXPECT_FALSE(std::filesystem::exists(dir.File("config.yaml")));
  }
}

TEST(CliTest, ParserErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  };
  // Two options the parser does not know, then two that lack their value. The message for a
  // missing value uses the long name, so "-l" is expected to be reported as "--log-level".
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"--config"}, "--config"},
      {{"-l"}, "--log-level"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    TempDir dir;
    auto r = RunToEnd({tc.args, dir.path(), {}});
    ASSERT_EQ(r.status, 1);
    // Error and usage on standard error; the error text alone on standard output.
    EXPECT_THAT(r.err, HasSubstr(tc.mentions));
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
    EXPECT_THAT(r.out, HasSubstr(tc.mentions));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Drops the final newline so that the one line on standard output can be found inside the
    // longer text on standard error.
    EXPECT_THAT(r.err, HasSubstr(r.out.substr(0, r.out.size() - 1)));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting vantrel")));
  }
}

// The three runs share one directory and build on each other: create the file, leave an existing
// one alone, then create a second one at a chosen path.
TEST(CliTest, InitConfigWritesTheDefaultFileOnce) {
  TempDir dir;
  // A broken configuration in the directory is never loaded by --init-config.
  auto r = RunToEnd({{"--init-config"}, dir.path(), {{"SERVER_PORT", "not-a-number"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Default config created at config.yaml\n");
  const std::string first = dir.Read("config.yaml");
  EXPECT_THAT(first, HasSubstr("systemevents"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("config.yaml").c_str(), &st), 0);
  // Only the owner's read and write bits are required, since the umask decides the rest. With
  // 0644, for example, this mask gives 0600 and the next one, for the execute bits, gives 0.
  EXPECT_EQ(st.st_mode & 0600, 0600);
  EXPECT_EQ(st.st_mode & 0111, 0);

  // The marker text shows whether the second run overwrites: it must report the same success and
  // status 0, yet leave this content as it is.
  dir.Write("config.yaml", "edited: true\n");
  r = RunToEnd({{"--init-config"}, dir.path(), {}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Default config created at config.yaml\n");
  EXPECT_EQ(dir.Read("config.yaml"), "edited: true\n");

  r = RunToEnd({{"--init-config", "-c", "custom.yml"}, dir.path(), {}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Default config created at custom.yml\n");
  // `first` was read before the edit above, so it still holds the generated text.
  EXPECT_EQ(dir.Read("custom.yml"), first);
}

TEST(CliTest, InitConfigFailures) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--init-config", "--config", "noext"},
       "Error creating default config: config type could not be determined for noext\n"},
      {{"--init-config", "--config", "missing-dir/config.yaml"},
       "Error creating default config: open missing-dir/config.yaml: no such file or directory\n"},
      {{"--init-config", "--config", "config.txt"}, "Error creating default config: Unsupported Config Type \"txt\"\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.back());
    auto r = RunToEnd({args, dir.path(), {}});
    ASSERT_EQ(r.status, 1);
    // Compared whole, newline included, so any additional output fails the case.
    EXPECT_EQ(r.out, want);
  }
}

TEST(CliTest, ConfigThatDoesNotLoadEndsWithStatusOne) {
  TempDir dir;
  // Valid YAML with a value that is refused, so this file gets past parsing and fails on the port;
  // the next one has an unclosed list and fails in the parser.
  dir.Write("bad.yaml", "server: {port: 0}\n");
  dir.Write("broken.yaml", "server: [\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"-c", "missing.yaml"}, {}, "Error loading config: failed to read config file: open missing.yaml: no such file or directory\n"},
      {{"-c", "bad.yaml"}, {}, "Error loading config: invalid server port: 0\n"},
      {{"--config", "broken.yaml"}, {}, "Error loading config: failed to read config file: While parsing config: "},
      {{}, {{"SERVER_PORT", "x"}}, "Error loading config: failed to parse environment variables: env: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto r = RunToEnd({tc.args, dir.path(), tc.env});
    ASSERT_EQ(r.status, 1);
    // Only a prefix is compared, because the last two cases end where the parser's own wording
    // begins.
    EXPECT_THAT(r.out, StartsWith(tc.want));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting vantrel")));
  }
}

}  // namespace
}  // namespace vantrel::systest
