/*
 * Exercises configuration loading from end to end: defaults, file, `.env` and process environment
 * are layered, decoded, checked and returned as a Config, an error or a Config with warnings. The
 * fixture gives each test an empty working directory and clears the variables known to the loader,
 * so a test states its whole input by writing files and setting variables. LoadConfig and
 * ReloadConfig share most behaviour; the tests point out where a reload is stricter. Most tests
 * are tables of input and expected outcome that rewrite one file per row, so environment variables
 * set for one row must be cleared before the next. The last part of the default-file tests feeds
 * CreateDefaultConfig's output back through the loader.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/dotenv.h"
#include "config/keys.h"
#include "config/yaml_tree.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every variable the loader reads, and two that only `.env` tests use.
std::vector<std::string> EnvVars() {
  // The list comes from the loader's own key table, so a newly added key with a variable is
  // cleared and restored without a change here. Keys without a variable are skipped.
  std::vector<std::string> names = {"VT_TEST_DOTENV_A", "VT_TEST_DOTENV_B"};
  for (const config_internal::Key& key : config_internal::Keys()) {
    if (!key.env.empty()) names.emplace_back(key.env);
  }
  return names;
}

// Runs every test in a fresh working directory with none of the service's
// variables set; restores the directory and the variables afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is recorded before anything can fail, because TearDown also runs after a
    // fatal failure in SetUp.
    old_cwd_ = fs::current_path();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vantrel-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // File names in the tests are relative, and both the default search and the `.env` lookup
    // start from the working directory, so changing into the new directory isolates them.
    fs::current_path(dir_);
    for (const std::string& name : EnvVars()) {
      const char* v = std::getenv(name.c_str());
      // nullopt records "was not set", which differs from "set to an empty string", so TearDown
      // can restore either state exactly.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted; otherwise the next fixture would ask
    // for a working directory that no longer exists.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload reports trouble through ec instead of throwing, so a leftover file
    // cannot stop the variables from being restored below.
    fs::remove_all(dir_, ec);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void Write(const std::string& path, const std::string& content) {
    // Binary mode writes the bytes as given, including the NUL bytes some tests use, and trunc
    // replaces whatever an earlier row left in the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The last argument of setenv makes it overwrite an existing value, so a test may set the same
  // variable repeatedly.
  static void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

  // Loads c.yaml. With `error`, expects a refusal naming it and returns
  // nothing; otherwise expects success without warnings.
  static std::optional<Config> LoadExpecting(const char* error) {
    // Failures are recorded with EXPECT, since a function that returns a value cannot use ASSERT.
    // Callers write `if (auto cfg = LoadExpecting(...))`, so an empty result skips the field
    // checks instead of reading a Config that does not exist.
    std::vector<ConfigWarning> warnings;
    auto cfg = LoadConfig("c.yaml", &warnings);
    if (error) {
      EXPECT_FALSE(cfg.ok());
      // error() is read only when loading did fail; if it succeeded against expectation, the line
      // above has already recorded that.
      if (!cfg.ok()) {
        EXPECT_THAT(cfg.error().message(), HasSubstr(error));
      }
      return std::nullopt;
    }
    EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().message());
    if (!cfg.ok()) return std::nullopt;
    // A warning counts as a failure here, so tests that expect warnings call LoadConfig
    // themselves.
    EXPECT_TRUE(warnings.empty()) << warnings.size();
    return std::move(cfg).value();
  }

  fs::path old_cwd_;
  fs::path dir_;
  // Maps a variable name to its value before the test; nullopt means it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Tests that search the default places need /etc/vantrel/ to hold no configuration.
bool SystemConfigPresent() {
  // A name left out here would let a configuration on the host change the results of tests that
  // expect plain defaults.
  for (const char* name : {"config.json", "config.toml", "config.yaml", "config.yml", "config.properties",
                           "config.props", "config.prop", "config.hcl", "config.tfvars", "config.dotenv",
                           "config.env", "config.ini", "config"}) {
    if (fs::exists(std::string("/etc/vantrel/") + name)) return true;
  }
  return false;
}

TEST_F(ConfigTest, NoFileNoEnvironmentGivesEveryDefault) {
  if (SystemConfigPresent()) GTEST_SKIP() << "/etc/vantrel holds a configuration";
  // An empty path asks for the default search. Finding no file is not an error at start-up, so the
  // result is made of built-in defaults alone.
  auto cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const Config& c = *cfg;
  EXPECT_EQ(c.Server.ListenAddress, "::");
  EXPECT_EQ(c.Server.Port, 601);
  EXPECT_EQ(c.Server.ReadTimeoutSeconds, 300);
  EXPECT_EQ(c.Server.WriteTimeoutSeconds, 30);
  EXPECT_EQ(c.Server.KeepAliveSeconds, 60);
  EXPECT_EQ(c.Server.MaxMessageSize, 65536);
  EXPECT_EQ(c.Server.MaxConnections, 1000);
  EXPECT_EQ(c.Server.SyslogFormat, "rfc5424");
  EXPECT_FALSE(c.RocketChat.Enabled);
  EXPECT_EQ(c.RocketChat.DefaultChannel, "#vantrel-alerts");
  EXPECT_EQ(c.RocketChat.Alias, "vantrel");
  EXPECT_EQ(c.RocketChat.Timeout, 10);
  EXPECT_EQ(c.RocketChat.RateLimitPerSec, 5);
  EXPECT_TRUE(c.RocketChat.BufferEnabled);
  EXPECT_EQ(c.RocketChat.BufferDirectory, "") << "in the state directory";
  // 100 * 1024 * 1024 bytes, that is 100 MiB.
  EXPECT_EQ(c.RocketChat.BufferMaxSize, 104857600);
  EXPECT_EQ(c.RocketChat.BufferMaxCount, 100000);
  EXPECT_EQ(c.RocketChat.BufferFlushSeconds, 5);
  EXPECT_TRUE(c.RocketChat.BufferCompression);
  EXPECT_EQ(c.RocketChat.FlushInterval, 30);
  EXPECT_EQ(c.RocketChat.MaxInFlight, 4);
  EXPECT_EQ(c.RocketChat.QueueSize, 10000);
  EXPECT_EQ(c.RocketChat.DeliveryLagWarningSeconds, 60);
  EXPECT_FALSE(c.RocketChat.Aggregation.Enabled);
  EXPECT_EQ(c.RocketChat.Aggregation.WindowSeconds, 60);
  EXPECT_EQ(c.RocketChat.Aggregation.Threshold, 5);
  EXPECT_EQ(c.RocketChat.Aggregation.SummaryIntervalSeconds, 300);
  EXPECT_EQ(c.RocketChat.Aggregation.QuietSeconds, 600);
  EXPECT_TRUE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.Port, 9090);
  EXPECT_EQ(c.Metrics.Path, "/metrics");
  EXPECT_EQ(c.Metrics.ProfilingListen, "");
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "text");
  EXPECT_EQ(c.Logging.Output, "stdout");
  EXPECT_EQ(c.Logging.FilePath, "");
  EXPECT_TRUE(c.Logging.ComponentLevels.empty());
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.RocketChat.ChannelMappings.empty());
}

// default < file < .env < process environment, one key per layer boundary.
TEST_F(ConfigTest, PrecedenceDefaultFileDotEnvEnvironment) {
  Write("config.yaml",
        "server:\n  port: 1000\n  max_connections: 7\n"
        "logging:\n  level: debug\n  format: json\n"
        "metrics:\n  path: /m\n");
  // The port is given in three layers with a different number in each, 1000, 2000 and 3000, so the
  // loaded value tells which layer won. The log level is in two layers, and the format only in the
  // file.
  Write(".env", "SERVER_PORT=2000\nLOG_LEVEL=warn\nMETRICS_PATH=/from-dotenv\n");
  SetEnv("SERVER_PORT", "3000");
  SetEnv("METRICS_PATH", "");  // set but empty: changes nothing, and .env does not fill it

  auto cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 3000);              // environment over .env over file
  EXPECT_EQ(cfg->Logging.Level, "warn");          // .env over file
  EXPECT_EQ(cfg->Logging.Format, "json");         // file over default
  EXPECT_EQ(cfg->Server.MaxConnections, 7);       // file over default
  EXPECT_EQ(cfg->Server.ReadTimeoutSeconds, 300); // section given in part keeps other defaults
  EXPECT_EQ(cfg->Metrics.Path, "/m");             // empty variable keeps the file's value
  EXPECT_EQ(cfg->Metrics.Port, 9090);
  // Read through getenv after the load, to show that applying a value from `.env` leaves no trace
  // in the process environment.
  EXPECT_EQ(std::getenv("LOG_LEVEL"), nullptr);  // .env values stay out of the environment
  EXPECT_STREQ(std::getenv("SERVER_PORT"), "3000");
}

// `.env` is read on every load, never written into the process environment
// (other threads read it meanwhile), and never overrides it.
TEST_F(ConfigTest, DotEnvFeedsTheLoaderOnly) {
  if (SystemConfigPresent()) GTEST_SKIP() << "/etc/vantrel holds a configuration";
  SetEnv("SERVER_PORT", "3000");
  // LOG_LEVEL appears twice, so the loaded value shows which assignment counts. The port competes
  // with the process variable set just above.
  Write(".env", "SERVER_PORT=2000\nLOG_LEVEL=debug\nLOG_LEVEL=error\nVT_TEST_DOTENV_B=b\n");
  auto cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 3000);         // the process environment wins
  EXPECT_EQ(cfg->Logging.Level, "debug");    // the first assignment of a name counts
  EXPECT_EQ(std::getenv("LOG_LEVEL"), nullptr);
  EXPECT_EQ(std::getenv("VT_TEST_DOTENV_B"), nullptr);
  EXPECT_STREQ(std::getenv("SERVER_PORT"), "3000");

  // A reload reads the file again.
  Write("config.yaml", "server: {port: 1514}\n");
  ::unsetenv("SERVER_PORT");
  // The new file no longer mentions the port. If values of the first load lingered, the port would
  // be 2000 and not the 1514 from config.yaml.
  Write(".env", "LOG_LEVEL=warn\n");
  // ReloadConfig needs a configuration file to exist, which is why config.yaml is written first.
  cfg = ReloadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Logging.Level, "warn");
  EXPECT_EQ(cfg->Server.Port, 1514);

  // Nothing of a file that cannot be parsed is applied.
  Write(".env", "LOG_LEVEL=debug\nthis line is not an assignment\n");
  cfg = LoadConfig("");
  // A broken `.env` does not fail the load. Its valid first line is dropped along with the bad
  // one, so the level is back at the default "info".
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Logging.Level, "info");
}

TEST_F(ConfigTest, DotEnvSyntax) {
  // B shows that an unquoted value is trimmed and ends at a # after white space, while in G the #
  // has no space before it and stays. Single quotes in C keep $HOME and the backslash as they are.
  // Double quotes in D turn \n into a line break and \" into a quote. E uses a colon in place of
  // the equals sign, and F is an empty value, not an error.
  auto parsed = config_internal::ParseDotEnv(
      "# comment\n\nexport A=1\nB = two words  # trailing comment\nC='single $HOME \\n'\n"
      "D=\"double\\nline \\\"q\\\"\"\nE: yaml-style\nF=\nG=a#b\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two words"}, {"C", "single $HOME \\n"}, {"D", "double\nline \"q\""},
      {"E", "yaml-style"}, {"F", ""}, {"G", "a#b"}};
  EXPECT_EQ(*parsed, want);
  // In order: a quote that is not closed, an assignment without a name, a name starting with a
  // digit, a line without an equals sign, and text after the closing quote.
  for (const char* bad : {"A=\"unterminated\n", "=value\n", "1A=x\n", "NAME value\n", "A='x' junk\n"}) {
    EXPECT_FALSE(config_internal::ParseDotEnv(bad).ok()) << bad;
  }
}

TEST_F(ConfigTest, KeysFoldToLowerCaseAtEveryDepth) {
  Write("config.yaml", R"(
Server:
  PORT: 1514
  Listen_Address: 127.0.0.1
RocketChat:
  Channel_Mappings:
    - Plugin: rules
      Channel: "#ops"
Logging:
  Component_Levels:
    Plugin: debug
plugins:
  - ID: rules
    Type: rule-based
    Enabled: true
    Config:
      Match_Hosts: [a, b]
      Patterns:
        - Regex: "x"
          Channels: ["#c"]
          Nested: {Deep_Key: 1}
)");
  auto cfg = LoadConfig("config.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 1514);
  EXPECT_EQ(cfg->Server.ListenAddress, "127.0.0.1");
  ASSERT_EQ(cfg->RocketChat.ChannelMappings.size(), 1u);
  EXPECT_EQ(cfg->RocketChat.ChannelMappings[0].Plugin, "rules");
  EXPECT_EQ(cfg->RocketChat.ChannelMappings[0].Channel, "#ops");
  // Map keys chosen by the user are folded too: Plugin in the file becomes plugin here.
  EXPECT_EQ(cfg->Logging.ComponentLevels, (std::map<std::string, std::string>{{"plugin", "debug"}}));
  ASSERT_EQ(cfg->Plugins.size(), 1u);
  const PluginConfig& p = cfg->Plugins[0];
  EXPECT_EQ(p.ID, "rules");
  EXPECT_EQ(p.Type, "rule-based");
  EXPECT_TRUE(p.Enabled);
  ASSERT_NE(p.Config.Find("match_hosts"), nullptr);
  // ToText prints a list with spaces between its items and no commas, and a map as map[key:value].
  EXPECT_EQ(p.Config.Find("match_hosts")->ToText(), "[a b]");
  const auto* patterns = p.Config.Find("patterns")->AsList();
  ASSERT_NE(patterns, nullptr);
  const ValueMap* pattern = (*patterns)[0].AsMap();
  ASSERT_NE(pattern, nullptr);
  EXPECT_NE(pattern->Find("regex"), nullptr);
  EXPECT_NE(pattern->Find("channels"), nullptr);
  EXPECT_EQ(pattern->Find("nested")->ToText(), "map[deep_key:1]");
  // After folding, the spelling used in the file finds nothing, so code that reads plugin settings
  // has to ask for lower-case names.
  EXPECT_EQ(pattern->Find("Regex"), nullptr);
}

TEST_F(ConfigTest, PluginConfigValuesKeepTheirYamlTypes) {
  Write("config.yaml", R"(
plugins:
  - id: p
    type: t
    config:
      int: 42
      neg: -7
      hex: 0x1F
      float: 1.5
      bool: true
      null_value: ~
      quoted_int: "42"
      date: 2025-03-04
      datetime: 2025-03-04T10:11:12.5+01:00
      spaced: 2025-03-04 10:11:12
      not_a_date: 2025-13-40
      text: hello
      list: [1, two]
)");
  auto cfg = LoadConfig("config.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const ValueMap& m = cfg->Plugins.at(0).Config;
  // Plugin settings have no fixed schema, so the YAML type of a value is what the plugin receives:
  // numbers stay numbers, and hexadecimal 0x1F arrives as 1 * 16 + 15 = 31.
  EXPECT_EQ(*m.Find("int"), DynamicValue(42));
  EXPECT_EQ(*m.Find("neg"), DynamicValue(-7));
  EXPECT_EQ(*m.Find("hex"), DynamicValue(31));
  EXPECT_EQ(*m.Find("float"), DynamicValue(1.5));
  EXPECT_EQ(*m.Find("bool"), DynamicValue(true));
  EXPECT_TRUE(m.Find("null_value")->is_null());
  // Quotes make the value text, so "42" does not equal the number 42.
  EXPECT_EQ(*m.Find("quoted_int"), DynamicValue("42"));
  ASSERT_TRUE(m.Find("date")->is_timestamp());
  // A date without a time means midnight UTC.
  EXPECT_EQ(m.Find("date")->AsTimestamp()->ToRFC3339(), "2025-03-04T00:00:00Z");
  ASSERT_TRUE(m.Find("datetime")->is_timestamp());
  EXPECT_EQ(m.Find("datetime")->AsTimestamp()->ToRFC3339Nano(), "2025-03-04T10:11:12.5+01:00");
  // 10:11:12.5 at +01:00 is 09:11:12.5 UTC, and unix_nanos counts from the epoch in UTC. The
  // offset is kept for printing, as the line above shows.
  EXPECT_EQ(m.Find("datetime")->AsTimestamp()->unix_nanos, 1741079472500000000);
  ASSERT_TRUE(m.Find("spaced")->is_timestamp());
  // A space may stand in for the T, and a time without an offset is taken as UTC.
  EXPECT_EQ(m.Find("spaced")->AsTimestamp()->ToRFC3339(), "2025-03-04T10:11:12Z");
  // There is no month 13, so the value is not a timestamp; it is kept as text and does not cause
  // an error.
  EXPECT_EQ(*m.Find("not_a_date"), DynamicValue("2025-13-40"));
  EXPECT_EQ(*m.Find("text"), DynamicValue("hello"));
  EXPECT_EQ(m.Find("list")->ToText(), "[1 two]");
}

TEST_F(ConfigTest, LenientDecoding) {
  // Each row carries its own check because the rows look at different fields.
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // Scalars are converted where the meaning is clear. A quoted number and a whole float such as
  // 1514.0 become integers, true becomes 1 and an empty string 0. For booleans a non-zero number
  // is true, and texts such as "F" or "FALSE" are accepted. A null leaves the default in place, so
  // port ~ stays 601. 8589934592 is 2^33 and shows that sizes are not cut to 32 bits. Unknown keys
  // and an empty document load as well.
  const std::vector<Case> cases = {
      {"server: {port: \"1514\"}", [](const Config& c) { EXPECT_EQ(c.Server.Port, 1514); }},
      {"server: {port: 1514.0}", [](const Config& c) { EXPECT_EQ(c.Server.Port, 1514); }},
      {"server: {read_timeout: true}", [](const Config& c) { EXPECT_EQ(c.Server.ReadTimeoutSeconds, 1); }},
      {"server: {read_timeout: \"\"}", [](const Config& c) { EXPECT_EQ(c.Server.ReadTimeoutSeconds, 0); }},
      {"server: {listen_address: 10}", [](const Config& c) { EXPECT_EQ(c.Server.ListenAddress, "10"); }},
      {"server: {port: ~}", [](const Config& c) { EXPECT_EQ(c.Server.Port, 601); }},
      {"metrics: {enabled: 0}", [](const Config& c) { EXPECT_FALSE(c.Metrics.Enabled); }},
      {"metrics: {enabled: \"F\"}", [](const Config& c) { EXPECT_FALSE(c.Metrics.Enabled); }},
      {"metrics: {enabled: \"FALSE\"}", [](const Config& c) { EXPECT_FALSE(c.Metrics.Enabled); }},
      {"metrics: {enabled: 0.0}", [](const Config& c) { EXPECT_FALSE(c.Metrics.Enabled); }},
      {"rocketchat: {buffer_enabled: 'f', aggregation: {enabled: 2}}",
       [](const Config& c) {
         EXPECT_FALSE(c.RocketChat.BufferEnabled);
         EXPECT_TRUE(c.RocketChat.Aggregation.Enabled);
       }},
      {"rocketchat: {buffer_max_size: 8589934592}",
       [](const Config& c) { EXPECT_EQ(c.RocketChat.BufferMaxSize, 8589934592); }},
      {"logging: {component_levels: {syslog: debug}}",
       [](const Config& c) { EXPECT_EQ(c.Logging.ComponentLevels.at("syslog"), "debug"); }},
      {"unknown_section: {a: 1}\nbuffer: {enabled: false}\nserver: {unknown: 1}",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 601); }},
      {"", [](const Config& c) { EXPECT_EQ(c.Server.Port, 601); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    Write("c.yaml", tc.yaml);
    auto cfg = LoadConfig("c.yaml");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    tc.check(*cfg);
  }
}

TEST_F(ConfigTest, WrongShapesFailToUnmarshal) {
  // These are the limits of the lenient decoding. 1.5 is not rounded although 1514.0 is accepted,
  // and the word yes is not a boolean. The second column is the quoted key path the error must
  // contain, with list positions counted from 0 as in 'plugins[0].config'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server: {port: abc}", "'server.port'"},
      {"server: {port: {a: 1}}", "'server.port'"},
      {"server: {port: 1.5}", "'server.port'"},
      {"server: [1, 2]", "'server'"},
      {"metrics: {enabled: yes}", "'metrics.enabled'"},
      {"metrics: {enabled: [true]}", "'metrics.enabled'"},
      {"logging: {level: [a]}", "'logging.level'"},
      {"plugins: {id: x}", "'plugins'"},
      {"plugins: [{id: x, config: [1]}]", "'plugins[0].config'"},
      {"rocketchat: {channel_mappings: [7]}", "'rocketchat.channel_mappings[0]'"},
  };
  for (const auto& [yaml, where] : cases) {
    SCOPED_TRACE(yaml);
    Write("c.yaml", yaml);
    auto cfg = LoadConfig("c.yaml");
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().message(), StartsWith("failed to unmarshal config: "));
    EXPECT_THAT(cfg.error().message(), HasSubstr(where));
  }
}

TEST_F(ConfigTest, FileErrors) {
  Write("config", "server: {port: 1}\n");
  Write("config.txt", "server: {port: 1}\n");
  Write("bad.yaml", "server:\n  port: [1, 2\n");
  Write("list.yaml", "- a\n- b\n");
  Write("config.toml", "[server]\nport = 1\n");
  // The type of a file named explicitly comes from its extension. The bare name config is refused
  // with an empty type, with or without a directory in front, and txt and toml are refused by
  // name. Only prefixes are compared, so the parser's own text after "While parsing config: " is
  // left open.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"config", "failed to read config file: Unsupported Config Type \"\""},
      {dir_.string() + "/config", "failed to read config file: Unsupported Config Type \"\""},
      {"config.txt", "failed to read config file: Unsupported Config Type \"txt\""},
      {"config.toml", "failed to read config file: Unsupported Config Type \"toml\""},
      {"missing.yaml", "failed to read config file: open missing.yaml: no such file or directory"},
      {"bad.yaml", "failed to read config file: While parsing config: "},
      {"list.yaml", "failed to read config file: While parsing config: "},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().message(), StartsWith(want));
  }
  // A path that is not a configuration file at all (a device that never ends).
  ASSERT_EQ(::symlink("/dev/zero", "zero.yaml"), 0);
  // Reading the device would go on forever, so this load can end only because the reader stops at
  // a size limit.
  auto dev = LoadConfig("zero.yaml");
  ASSERT_FALSE(dev.ok());
  EXPECT_THAT(dev.error().message(), StartsWith("failed to read config file: read zero.yaml: file larger than"));
  fs::create_directory("dir.yaml");
  auto cfg = LoadConfig("dir.yaml");
  ASSERT_FALSE(cfg.ok());
  // A directory can be opened but not read as a file, so the error speaks of reading, while an
  // absent file is an error of opening.
  EXPECT_EQ(cfg.error().message(), "failed to read config file: read dir.yaml: is a directory");
}

TEST_F(ConfigTest, DefaultSearchReadsFirstFileAsYaml) {
  // A .json file is read with the YAML reader (JSON is YAML).
  Write("config.json", "{\"server\": {\"port\": 1111}}");
  Write("config.yaml", "server: {port: 2222}\n");
  auto cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Both files exist, and the port shows that the first match is used alone, without merging the
  // second.
  EXPECT_EQ(cfg->Server.Port, 1111);  // json comes first in the search order

  fs::remove("config.json");
  fs::remove("config.yaml");
  // The search accepts the bare name config, although the same name given as an explicit path is
  // refused for its lack of an extension.
  Write("config", "server: {port: 3333}\n");  // the bare name is searched last
  cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 3333);

  fs::remove("config");
  fs::create_directory("config.yml");  // a directory is not a configuration file
  cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The search passes over the directory and finds nothing else, so the defaults apply.
  EXPECT_EQ(cfg->Server.Port, 601);
}

TEST_F(ConfigTest, EnvironmentConversions) {
  Write("c.yaml",
        "server: {port: 1514}\nlogging:\n  component_levels: {syslog: debug, output: warn}\n");
  // A leading plus sign is allowed. 2147483647 and -2147483648 are the ends of the 32-bit range,
  // and 9223372036854775807 is the largest 64-bit value, so the conversions are checked right at
  // their limits.
  SetEnv("SERVER_PORT", "+2000");
  SetEnv("SERVER_MAX_CONNECTIONS", "2147483647");
  SetEnv("SERVER_READ_TIMEOUT", "-2147483648");
  SetEnv("ROCKETCHAT_BUFFER_MAX_SIZE", "9223372036854775807");
  SetEnv("ROCKETCHAT_BUFFER_ENABLED", "F");
  SetEnv("ROCKETCHAT_BUFFER_COMPRESSION", "0");
  SetEnv("METRICS_ENABLED", "True");
  SetEnv("ROCKETCHAT_RATE_LIMIT", "9");
  SetEnv("ROCKETCHAT_ALIAS", "bot");
  // The file sets levels for syslog and output. The check below expects neither of them in the
  // result.
  SetEnv("LOG_COMPONENT_LEVELS", "plugin:debug");
  auto cfg = LoadConfig("c.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 2000);
  EXPECT_EQ(cfg->Server.MaxConnections, 2147483647);
  EXPECT_EQ(cfg->Server.ReadTimeoutSeconds, -2147483648LL);
  EXPECT_EQ(cfg->RocketChat.BufferMaxSize, 9223372036854775807LL);
  EXPECT_FALSE(cfg->RocketChat.BufferEnabled);
  EXPECT_FALSE(cfg->RocketChat.BufferCompression);
  EXPECT_TRUE(cfg->Metrics.Enabled);
  EXPECT_EQ(cfg->RocketChat.RateLimitPerSec, 9);
  EXPECT_EQ(cfg->RocketChat.Alias, "bot");
  // The variable replaces the whole map, not single entries.
  EXPECT_EQ(cfg->Logging.ComponentLevels, (std::map<std::string, std::string>{{"plugin", "debug"}}));

  // Several entries are separated by commas, with a colon between name and level.
  SetEnv("LOG_COMPONENT_LEVELS", "a:debug,b:info");
  cfg = LoadConfig("c.yaml");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Logging.ComponentLevels, (std::map<std::string, std::string>{{"a", "debug"}, {"b", "info"}}));
}

TEST_F(ConfigTest, EnvironmentErrorsAreAllCollected) {
  if (SystemConfigPresent()) GTEST_SKIP() << "/etc/vantrel holds a configuration";
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. The buffer size below is 2^63,
  // one past the largest signed 64-bit number. With the unusable boolean, the duration with a unit
  // and the map item without a colon, five variables fail, so the joined message has four
  // separators.
  SetEnv("SERVER_PORT", "4294967296");  // fits the record, not the 32-bit range
  SetEnv("METRICS_ENABLED", "yes");
  SetEnv("ROCKETCHAT_TIMEOUT", "10s");
  SetEnv("ROCKETCHAT_BUFFER_MAX_SIZE", "9223372036854775808");
  SetEnv("LOG_COMPONENT_LEVELS", "plugin:debug,syslog");
  auto cfg = LoadConfig("");
  ASSERT_FALSE(cfg.ok());
  const std::string& msg = cfg.error().message();
  EXPECT_THAT(msg, StartsWith("failed to parse environment variables: env: "));
  // The error names the field of the Config, not the environment variable.
  EXPECT_THAT(msg, HasSubstr("\"Port\""));
  EXPECT_THAT(msg, HasSubstr("\"4294967296\": value out of range"));
  EXPECT_THAT(msg, HasSubstr("\"Enabled\""));
  EXPECT_THAT(msg, HasSubstr("\"yes\": invalid syntax"));
  EXPECT_THAT(msg, HasSubstr("\"Timeout\""));
  EXPECT_THAT(msg, HasSubstr("\"BufferMaxSize\""));
  EXPECT_THAT(msg, HasSubstr("invalid map item: \"syslog\""));
  // One entry per failing variable, separated by ";".
  EXPECT_EQ(std::count(msg.begin(), msg.end(), ';'), 4);

  // An item needs exactly one colon: a:b:c has two, nocolon has none, and the trailing comma in
  // "a:b," leaves an empty item behind it.
  for (const char* bad : {"a:b:c", "", "a:b,", "nocolon"}) {
    SCOPED_TRACE(bad);
    // The five bad values from above are still set, and so is the value of the previous round, so
    // everything is cleared first to make sure the error comes from this value.
    for (const std::string& name : EnvVars()) ::unsetenv(name.c_str());
    if (*bad == '\0') continue;  // empty: nothing changes (covered elsewhere)
    SetEnv("LOG_COMPONENT_LEVELS", bad);
    cfg = LoadConfig("");
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().message(), HasSubstr("invalid map item"));
  }
}

TEST_F(ConfigTest, EnvironmentOverridesAndFailsValidation) {
  Write("config.yaml", "server: {port: 1514}\n");
  // 70000 converts to an integer without trouble and overrides the file. It is the check of the
  // merged result that refuses it, which shows that validation runs after the environment has been
  // applied.
  SetEnv("SERVER_PORT", "70000");
  auto cfg = LoadConfig("");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "invalid server port: 70000");
  // An empty variable counts as not given, so the file's port is used and the load succeeds again.
  SetEnv("SERVER_PORT", "");
  cfg = LoadConfig("");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Server.Port, 1514);
}

TEST_F(ConfigTest, Validation) {
  // A webhook URL is enough by itself, even with a plain url beside it; without one, url needs
  // both auth_token and user_id. With chat disabled the incomplete settings are accepted. Ports
  // run from 1 to 65535, tested on both sides of each end, and the connection limit has to be at
  // least 1. An empty second column means that the document loads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rocketchat: {enabled: true}", "rocketchat enabled but no url or webhook_url configured"},
      {"rocketchat: {enabled: true, url: 'http://chat'}",
       "rocketchat API authentication requires both auth_token and user_id"},
      {"rocketchat: {enabled: true, url: 'http://chat', auth_token: t}",
       "rocketchat API authentication requires both auth_token and user_id"},
      {"rocketchat: {enabled: true, url: 'http://chat', user_id: u}",
       "rocketchat API authentication requires both auth_token and user_id"},
      {"rocketchat: {enabled: true, url: 'http://chat', auth_token: t, user_id: u}", ""},
      {"rocketchat: {enabled: true, webhook_url: 'http://chat/hooks/x'}", ""},
      {"rocketchat: {enabled: true, url: 'http://chat', webhook_url: 'http://chat/hooks/x'}", ""},
      {"rocketchat: {enabled: false, url: 'http://chat'}", ""},
      {"server: {port: 0}", "invalid server port: 0"},
      {"server: {port: -1}", "invalid server port: -1"},
      {"server: {port: 65536}", "invalid server port: 65536"},
      {"server: {port: 65535}", ""},
      {"server: {port: 1}", ""},
      {"server: {max_connections: 0}", "invalid max connections: 0"},
      {"server: {max_connections: -5}", "invalid max connections: -5"},
      // The chat check comes first, then the port, then the connection limit.
      {"rocketchat: {enabled: true}\nserver: {port: 0, max_connections: 0}",
       "rocketchat enabled but no url or webhook_url configured"},
      {"server: {port: 0, max_connections: 0}", "invalid server port: 0"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    Write("c.yaml", yaml);
    auto cfg = LoadConfig("c.yaml");
    if (want.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      // Just the first problem is reported, so the comparison is with the whole message.
      EXPECT_EQ(cfg.error().message(), want);
    }
  }
}

TEST_F(ConfigTest, ReloadRefusesWithoutFile) {
  if (SystemConfigPresent()) GTEST_SKIP() << "/etc/vantrel holds a configuration";
  // A reload without a file is an error, whereas the same situation at start-up gives the
  // defaults. The message lists the places searched: the working directory first, then
  // /etc/vantrel/.
  auto cfg = ReloadConfig("");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "failed to read config file: Config File \"config\" Not Found in \"[" +
                                       fs::current_path().string() + " /etc/vantrel/]\"");
  // The same situation is not an error at start-up.
  EXPECT_TRUE(LoadConfig("").ok());

  Write("config.yml", "server: {port: 1600}\n");
  cfg = ReloadConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 1600);

  Write("explicit.yaml", "server: {port: 1700}\n");
  cfg = ReloadConfig("explicit.yaml");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Server.Port, 1700);
  // An explicit path is not replaced by a search: config.yml still exists in the directory, yet
  // the reload fails on the file that is gone.
  fs::remove("explicit.yaml");
  cfg = ReloadConfig("explicit.yaml");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "failed to read config file: open explicit.yaml: no such file or directory");
}

TEST_F(ConfigTest, DefaultFileReadsBackThroughLoadConfig) {
  // CreateDefaultConfig returns an Error that is false on success.
  ASSERT_FALSE(CreateDefaultConfig("config.yaml"));
  struct stat st;
  ASSERT_EQ(::stat("config.yaml", &st), 0);
  // The file is requested with mode 0644 and the kernel removes the bits of the umask: 022 leaves
  // 0644, 077 leaves 0600. POSIX has no call that only reads the umask, so the lambda sets it to 0
  // and puts the old value back straight away.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  auto cfg = LoadConfig("config.yaml");
  // The generated file enables chat but holds no address, so it does not load until the operator
  // supplies one; here a variable does.
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "rocketchat enabled but no url or webhook_url configured");

  SetEnv("ROCKETCHAT_WEBHOOK_URL", "http://127.0.0.1:1/hooks/x");
  cfg = LoadConfig("config.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const Config& c = *cfg;
  EXPECT_EQ(c.Server.ListenAddress, "::");
  EXPECT_EQ(c.Server.Port, 601);
  EXPECT_EQ(c.Server.ReadTimeoutSeconds, 300);
  EXPECT_EQ(c.Server.MaxConnections, 1000);
  EXPECT_TRUE(c.RocketChat.Enabled);
  EXPECT_EQ(c.RocketChat.DefaultChannel, "#vantrel-alerts");
  EXPECT_EQ(c.RocketChat.BufferDirectory, "") << "in the state directory";
  EXPECT_EQ(c.RocketChat.BufferMaxSize, 104857600);
  EXPECT_FALSE(c.RocketChat.Aggregation.Enabled);
  // The generated file is not a copy of the built-in defaults: it names a log file, enables chat
  // and brings a sample plugin, all of which are unset or off when no file exists.
  EXPECT_EQ(c.Logging.FilePath, "/var/log/vantrel/vantrel.log");
  EXPECT_EQ(c.Logging.ComponentLevels,
            (std::map<std::string, std::string>{{"plugin", "info"}, {"rocketchat", "info"}, {"tcp_server", "info"}}));
  ASSERT_EQ(c.Plugins.size(), 1u);
  EXPECT_EQ(c.Plugins[0].ID, "systemevents");
  EXPECT_EQ(c.Plugins[0].Type, "rule-based");
  EXPECT_TRUE(c.Plugins[0].Enabled);
  const auto* hosts = c.Plugins[0].Config.Find("match_hosts")->AsList();
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->size(), 2u);
  const auto* patterns = c.Plugins[0].Config.Find("patterns")->AsList();
  ASSERT_NE(patterns, nullptr);
  ASSERT_EQ(patterns->size(), 1u);
  const ValueMap& p = *(*patterns)[0].AsMap();
  // The six keys are the ones checked below, so a key added to the sample pattern makes this line
  // fail.
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(*p.Find("name"), DynamicValue("ssh-failed-password"));
  EXPECT_EQ(*p.Find("regex"), DynamicValue("Failed password for"));
  // The named groups user, src and port in the expression have to match the placeholders in the
  // format text checked next; {host} is the one placeholder without a group.
  EXPECT_EQ(*p.Find("match"), DynamicValue("Failed password for (?:invalid user )?(?P<user>\\S+) from "
                                           "(?P<src>[0-9A-Fa-f.:]+) port (?P<port>[0-9]+)"));
  EXPECT_EQ(*p.Find("format"), DynamicValue("SSH2 - Failed login! :: {user}@{host} - from {src}:{port}"));
  EXPECT_EQ(p.Find("channels")->ToText(), "[#quib-log]");
  EXPECT_EQ(*p.Find("severity"), DynamicValue("warning"));
}

TEST_F(ConfigTest, DefaultFileLayout) {
  ASSERT_FALSE(CreateDefaultConfig("out.yml"));
  const std::string text = Read("out.yml");
  // Top-level keys in byte order, nesting by four spaces, block lists.
  std::vector<std::string> top;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A line that starts without a space is a top-level key, so collecting those gives the order
    // of the sections. state_directory has its value on the same line.
    if (!line.empty() && line[0] != ' ') top.push_back(line);
    EXPECT_EQ(line.find('\t'), std::string::npos);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"logging:", "metrics:", "plugins:", "rocketchat:", "server:",
                                           "state_directory: /var/lib/vantrel"}));
  // The address is quoted because it is made of colons, which have a meaning of their own in YAML.
  EXPECT_THAT(text, HasSubstr("server:\n    listen_address: '::'\n    port: 601\n"));
  // Keys are sorted inside list items too, so config comes before enabled, id and type and carries
  // the dash of the item.
  EXPECT_THAT(text, HasSubstr("plugins:\n    - config:\n"));
  EXPECT_THAT(text, HasSubstr("      enabled: true\n      id: systemevents\n      type: rule-based\n"));

  // The same document as JSON reads back to the same configuration.
  ASSERT_FALSE(CreateDefaultConfig("out.json"));
  // Needed for both loads, because the generated settings enable chat without an address.
  SetEnv("ROCKETCHAT_WEBHOOK_URL", "http://x/hooks/y");
  auto from_yaml = LoadConfig("out.yml");
  auto from_json = LoadConfig("out.json");
  ASSERT_TRUE(from_yaml.ok()) << from_yaml.error().message();
  ASSERT_TRUE(from_json.ok()) << from_json.error().message();
  EXPECT_EQ(from_yaml->Plugins[0].Config, from_json->Plugins[0].Config);
  EXPECT_EQ(from_yaml->Logging.ComponentLevels, from_json->Logging.ComponentLevels);
}

TEST_F(ConfigTest, DefaultFileErrorsAndNoOverwrite) {
  Write("existing.yaml", "keep me\n");
  // An existing file is left as it is and reported as success, so running the command twice does
  // no harm to an edited configuration.
  EXPECT_FALSE(CreateDefaultConfig("existing.yaml"));
  EXPECT_EQ(Read("existing.yaml"), "keep me\n");
  Write("existing", "keep me too\n");
  EXPECT_FALSE(CreateDefaultConfig("existing"));  // exists: success before the extension is looked at
  EXPECT_EQ(Read("existing"), "keep me too\n");
  // The link points nowhere, so a check that follows links would say that nothing exists and go on
  // to create the target.
  ASSERT_EQ(::symlink("/nonexistent/target.yaml", "dangling.yaml"), 0);
  EXPECT_FALSE(CreateDefaultConfig("dangling.yaml"));  // a link is something: left alone

  // From here on nothing exists under the names given, so the extension decides. A dot in a
  // directory name does not count, and a name that starts with its only dot, such as .yaml, has no
  // extension.
  Error e = CreateDefaultConfig("config");
  EXPECT_EQ(e.message(), "config type could not be determined for config");
  e = CreateDefaultConfig("sub.d/config");
  EXPECT_EQ(e.message(), "config type could not be determined for sub.d/config");
  e = CreateDefaultConfig(".yaml");
  EXPECT_EQ(e.message(), "config type could not be determined for .yaml");
  e = CreateDefaultConfig("config.txt");
  EXPECT_EQ(e.message(), "Unsupported Config Type \"txt\"");
  e = CreateDefaultConfig("no-such-dir/config.yaml");
  EXPECT_EQ(e.message(), "open no-such-dir/config.yaml: no such file or directory");
  // The type is checked before a file is created, so a refused name leaves nothing behind.
  EXPECT_FALSE(fs::exists("config.txt"));
}

// Whatever the file holds, loading ends in a value or an error, never a crash.
TEST_F(ConfigTest, MalformedDocumentsEndInErrors) {
  std::string deep(5000, '[');
  // Each list holds ten references to the list before it. The first has 10 elements, the next 100,
  // and the last one would unfold to 10^9 elements from less than a kilobyte of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + (i > 1 ? std::to_string(i - 1) : "");
    bomb += "]\n";
  }
  // The length 6 is passed explicitly because the text contains a NUL byte, at which a plain C
  // string would end.
  const std::vector<std::string> docs = {
      deep, bomb, "&a [*a]", "? [a, b]\n: c\n", "server: !!binary AAAA\n", "\t- x\n", "a: 'unterminated\n",
      "%YAML 9.9\n---\na: 1\n", "server:\n  port: *undefined\n", std::string("a: \0 b", 6), "---\n...\n---\n",
      "server: {port: 99999999999999999999999}\n", "plugins: [{config: {d: 2025-02-30}}]\n",
  };
  for (const auto& doc : docs) {
    Write("m.yaml", doc);
    // The outcome is not compared with anything; the test passes if each load returns. Some of
    // these documents may load and others may be refused.
    auto cfg = LoadConfig("m.yaml");
    (void)cfg.ok();
  }
  // The seed is fixed and the standard defines the generator's sequence, so a document that causes
  // trouble appears again on the next run.
  std::mt19937 rng(7);
  // The alphabet is mostly YAML punctuation, which makes short random texts of 0 to 79 characters
  // far more likely to reach odd parser states than letters would.
  const std::string alphabet = "ab:-[]{}&*!|>'\"%@`#, \n\t?~01.";
  for (int i = 0; i < 300; ++i) {
    std::string doc;
    const int len = static_cast<int>(rng() % 80);
    for (int j = 0; j < len; ++j) doc.push_back(alphabet[rng() % alphabet.size()]);
    Write("r.yaml", doc);
    auto cfg = LoadConfig("r.yaml");
    (void)cfg.ok();
  }
}

// Syntax errors that a lenient reader would turn into a different
// configuration are errors, with the line and column, at start and on reload.
TEST_F(ConfigTest, YamlSyntaxErrorsAreErrors) {
  std::string deep;
  // 300 opening brackets go past the limit of 256 levels, so the error is placed at the 257th, in
  // column 257.
  for (int i = 0; i < 300; ++i) deep += "[";
  // The same growth by a factor of ten per list as in the test above: a8 would expand to 10^9
  // nodes, well over the limit of 1000000.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string name;
    std::string yaml;
    std::string where;  // the part of the error that places the mistake
  };
  // Lines and columns count from 1. In the one-line duplicate, `server: {` takes nine characters,
  // so the first port is at column 10 and the second at column 36. Duplicate keys are compared
  // after quotes are removed, so "port" and port clash, and an error gives the position of the
  // repeat and, in brackets, that of the first use.
  const std::vector<Case> cases = {
      {"unterminated double quote", "server:\n  listen_address: \"0.0.0.0\nrocketchat:\n  enabled: true\n",
       "while scanning a quoted scalar at line 2, column 19: found unexpected end of stream at line 5, column 1"},
      {"unterminated single quote", "server:\n  port: 1514\n  listen_address: '::\nlogging: {level: debug}\n",
       "while scanning a quoted scalar at line 3, column 19"},
      {"duplicate top-level key", "server:\n  port: 1514\nserver:\n  port: 1515\n",
       "duplicate key \"server\" at line 3, column 1 (first at line 1, column 1)"},
      {"duplicate key in a section", "server: {port: 1514, keepalive: 5, port: 1515}\n",
       "duplicate key \"port\" at line 1, column 36 (first at line 1, column 10)"},
      {"duplicate key in plugin settings",
       "plugins:\n  - id: rules\n    type: rule-based\n    config:\n      patterns:\n        - regex: a\n"
       "          severity: info\n          severity: error\n",
       "duplicate key \"severity\" at line 8, column 11 (first at line 7, column 11)"},
      {"quoted and plain spelling of one key", "server:\n  port: 1\n  \"port\": 2\n",
       "duplicate key \"port\" at line 3, column 3"},
      {"tab indentation", "server:\n\tport: 1514\n", "cannot start any token at line 2, column 1"},
      {"tab after an indented key", "server:\n  port: 1514\n\tkeepalive: 5\n",
       "found a tab character that violates indentation at line 3, column 1"},
      {"deeper indentation", "server:\n  port: 1514\n   keepalive: 5\n",
       "mapping values are not allowed in this context at line 3, column 13"},
      {"shallower indentation", "server:\n    port: 1514\n  keepalive: 5\n",
       "did not find expected key at line 3, column 3"},
      {"unclosed flow list", "plugins: [{id: a}\nserver: {port: 1}\n",
       "while parsing a flow sequence at line 1, column 10: did not find expected ',' or ']' at line 2, column 1"},
      {"control character", std::string("a: \0 b", 6), "control characters are not allowed at line 1, column 4"},
      {"alias of an unfinished anchor", "a: &a [*a]\n", "unknown anchor \"a\" at line 1, column 8"},
      {"nesting", deep, "document nests deeper than 256 levels at line 1, column 257"},
      {"alias bomb", bomb, "document expands to more than 1000000 nodes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write("c.yaml", tc.yaml);
    // The loop goes through function pointers, which do not carry default arguments, so the empty
    // warnings pointer is passed explicitly.
    for (auto* load : {&LoadConfig, &ReloadConfig}) {
      auto cfg = load("c.yaml", nullptr);
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().message(), StartsWith("failed to read config file: While parsing config: "));
      EXPECT_THAT(cfg.error().message(), HasSubstr(tc.where));
    }
  }

  // What a strict reader still accepts: keys that differ in letter case only
  // (the later wins), anchors and aliases, several documents (the first counts).
  Write("ok.yaml",
        "Server: {port: 1000}\nserver: {port: 1514}\n"
        "plugins:\n  - id: a\n    type: t\n    config: &shared\n      match_hosts: [h]\n"
        "  - id: b\n    type: t\n    config: *shared\n"
        "---\nserver: {port: 2}\n");
  auto cfg = LoadConfig("ok.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Server and server are different keys to the YAML reader and become one when folded, so the
  // later 1514 replaces 1000. The port 2 belongs to the second document, which is ignored.
  EXPECT_EQ(cfg->Server.Port, 1514);
  ASSERT_EQ(cfg->Plugins.size(), 2u);
  // The alias gives the second plugin the same settings as the anchor on the first.
  EXPECT_EQ(cfg->Plugins[0].Config, cfg->Plugins[1].Config);
  EXPECT_EQ(cfg->Plugins[1].Config.Find("match_hosts")->ToText(), "[h]");
}

// Builds the warning for a key no field matches. An empty did_you_mean means that no known key was
// close enough to suggest.
ConfigWarning Unknown(std::string key, std::string did_you_mean = "") {
  ConfigWarning w;
  w.key = std::move(key);
  w.did_you_mean = std::move(did_you_mean);
  return w;
}

// Uses the loader's own InvalidValueWarning, so the expected warnings are built by the same
// function as declared in the config header and not by hand.
ConfigWarning Invalid(std::string key, std::string value, std::string using_value) {
  return InvalidValueWarning(std::move(key), std::move(value), std::move(using_value));
}

// Loading stays lenient, but every key that no field names and every value
// replaced by a default comes back as a warning.
TEST_F(ConfigTest, MistakesComeBackAsWarnings) {
  struct Case {
    std::string yaml;
    std::vector<ConfigWarning> want;
  };
  // Warnings carry the full lower-case path with list positions, and so do suggestions. Unknown
  // keys come before invalid values whatever their order in the file: the row with
  // max_message_size ahead of levl expects levl first. Level, format and output are compared
  // without regard to case, so DEBUG and StdErr pass. "warning" is not a level name and falls back
  // to info.
  const std::vector<Case> cases = {
      {"rocketchta:\n  enabled: true\n", {Unknown("rocketchta", "rocketchat")}},
      {"server: {prot: 1514, max_mesage_size: 10, listen_adress: x}\n",
       {Unknown("server.prot", "server.port"), Unknown("server.max_mesage_size", "server.max_message_size"),
        Unknown("server.listen_adress", "server.listen_address")}},
      {"Server:\n  PORT: 1514\n  Bogus: 1\n", {Unknown("server.bogus")}},
      {"rocketchat:\n  aggregation: {enabled: true, treshold: 3}\n  channel_mappings:\n"
       "    - {plugin: a, channel: '#a'}\n    - {plugin: b, chanel: '#b'}\n",
       {Unknown("rocketchat.aggregation.treshold", "rocketchat.aggregation.threshold"),
        Unknown("rocketchat.channel_mappings[1].chanel", "rocketchat.channel_mappings[1].channel")}},
      {"metrics: {enable: false}\nlogging: {levle: debug}\n",
       {Unknown("metrics.enable", "metrics.enabled"), Unknown("logging.levle", "logging.level")}},
      {"plugins:\n  - {id: a, typ: rule-based, config: {anything: 1}}\n", {Unknown("plugins[0].typ", "plugins[0].type")}},
      // The `buffer` section of files that --init-config wrote before is known, and ignored.
      {"buffer: {enabled: true, bogus: 1}\ntotally_different: 1\n", {Unknown("totally_different")}},
      {"logging:\n  level: warning\n", {Invalid("logging.level", "warning", "info")}},
      {"logging:\n  level: VERBOSE\n  format: xml\n  output: syslog\n  component_levels: {plugin: loud, output: Debug}\n",
       {Invalid("logging.level", "VERBOSE", "info"), Invalid("logging.format", "xml", "text"),
        Invalid("logging.output", "syslog", "stdout"), Invalid("logging.component_levels.plugin", "loud", "info")}},
      {"logging: {level: ''}\n", {Invalid("logging.level", "", "info")}},
      {"server: {max_message_size: 0}\nlogging: {levl: x}\n",
       {Unknown("logging.levl", "logging.level"), Invalid("server.max_message_size", "0", "65536")}},
      {"server: {syslog_format: rfc3164}\n", {Invalid("server.syslog_format", "rfc3164", "rfc5424")}},
      // Everything in order: no warnings.
      {"server: {port: 1514, max_message_size: 1}\nlogging: {level: DEBUG, format: JSON, output: StdErr, "
       "component_levels: {syslog: trace}}\nplugins: [{id: a, type: t, enabled: false, config: {x: 1}}]\n",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    Write("c.yaml", tc.yaml);
    // The vector starts with a leftover entry, so the comparison also shows that the loader clears
    // it instead of appending.
    std::vector<ConfigWarning> warnings = {Unknown("left over")};
    auto cfg = LoadConfig("c.yaml", &warnings);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(warnings, tc.want);
    warnings.clear();
    ASSERT_TRUE(ReloadConfig("c.yaml", &warnings).ok());
    // A reload reports the same warnings, so a mistake added to the file while the service runs is
    // not passed over.
    EXPECT_EQ(warnings, tc.want);
  }

  // Values from the environment are checked under their file key.
  SetEnv("LOG_FORMAT", "yaml");
  // The file is empty, so the bad format can come only from the variable, yet the warning names
  // the file key logging.format.
  Write("c.yaml", "");
  std::vector<ConfigWarning> warnings;
  ASSERT_TRUE(LoadConfig("c.yaml", &warnings).ok());
  EXPECT_EQ(warnings, (std::vector<ConfigWarning>{Invalid("logging.format", "yaml", "text")}));
}

// The format reaches the parser as one of its two names, whatever the case;
// anything else is the default, with a warning.
TEST_F(ConfigTest, SyslogFormat) {
  struct Case {
    std::string yaml;
    // nullptr leaves the variable unset and "" sets it to an empty string; the last row shows that
    // an empty one changes nothing and gives no warning.
    const char* env;
    const char* want;
    size_t warnings;
  };
  // AUTO in the file and RFC5424 in the environment come back in lower case, so later code can
  // compare the value exactly. The environment wins over the file in the third row. bsd is unknown
  // and is replaced by rfc5424 with one warning.
  const std::vector<Case> cases = {
      {"server: {syslog_format: auto}", nullptr, "auto", 0},
      {"server: {syslog_format: AUTO}", nullptr, "auto", 0},
      {"server: {syslog_format: auto}", "RFC5424", "rfc5424", 0},
      {"", "auto", "auto", 0},
      {"server: {syslog_format: bsd}", nullptr, "rfc5424", 1},
      {"", "", "rfc5424", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml + " / " + (tc.env ? tc.env : "(unset)"));
    Write("c.yaml", tc.yaml);
    // The variable is set or removed for each row, because the value from the row before would
    // otherwise still apply.
    if (tc.env) {
      SetEnv("SERVER_SYSLOG_FORMAT", tc.env);
    } else {
      ::unsetenv("SERVER_SYSLOG_FORMAT");
    }
    std::vector<ConfigWarning> warnings;
    auto cfg = LoadConfig("c.yaml", &warnings);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.SyslogFormat, tc.want);
    EXPECT_EQ(warnings.size(), tc.warnings);
  }
}

// The UDP port is off by default, known to the decoder, set from the file or
// the environment, and refused outside 0-65535.
TEST_F(ConfigTest, UDPPort) {
  struct Case {
    std::string yaml;
    const char* env;
    int64_t want;
    const char* error;  // nullptr: loads
  };
  // 0 is a valid value here and keeps UDP off, unlike the main port, where 0 is refused. The same
  // check applies to a value from the environment, as the row with -1 shows.
  const std::vector<Case> cases = {
      {"", nullptr, 0, nullptr},
      {"server: {udp_port: 6601}", nullptr, 6601, nullptr},
      {"server: {udp_port: 6601}", "514", 514, nullptr},
      {"server: {udp_port: 0}", nullptr, 0, nullptr},
      {"server: {udp_port: 65536}", nullptr, 0, "invalid server udp port: 65536"},
      {"", "-1", 0, "invalid server udp port: -1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml + " / " + (tc.env ? tc.env : "(unset)"));
    Write("c.yaml", tc.yaml);
    if (tc.env) {
      SetEnv("SERVER_UDP_PORT", tc.env);
    } else {
      ::unsetenv("SERVER_UDP_PORT");
    }
    // For rows that expect an error the result is empty, so the want column is not looked at.
    if (auto cfg = LoadExpecting(tc.error)) {
      EXPECT_EQ(cfg->Server.UDPPort, tc.want);
    }
  }
}

// The state directory: built-in default, file, environment (which wins); a
// map instead of a path is refused with the key named.
TEST_F(ConfigTest, StateDirectory) {
  Write("c.yaml", "");
  ::unsetenv("STATE_DIRECTORY");
  // The empty file adds nothing, so this is the built-in path.
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->StateDirectory, "/var/lib/vantrel");
  }
  Write("c.yaml", "state_directory: /srv/vt");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->StateDirectory, "/srv/vt");
  }
  // The file still says /srv/vt, so the next result shows the variable winning over it.
  SetEnv("STATE_DIRECTORY", "/run/vt");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->StateDirectory, "/run/vt");
  }
  ::unsetenv("STATE_DIRECTORY");
  Write("c.yaml", "state_directory: {a: 1}");
  // The variable has been removed first; a path from the environment could otherwise stand in for
  // the map in the file.
  LoadExpecting("'state_directory' expected a string, got a map");
}

// The metrics port's address, password and status page: from the file or the environment;
// a user without a hash (or the other way round) is refused at load.
TEST_F(ConfigTest, MetricsAddressAndPassword) {
  Write("c.yaml",
        "metrics: {listen_address: 127.0.0.1, basic_auth: {username: prom, password_hash: \"$2b$hash\"}, "
        "basic_auth_metrics: false, status_page: false}");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_FALSE(cfg->Metrics.StatusPage);
    EXPECT_EQ(cfg->Metrics.ListenAddress, "127.0.0.1");
    EXPECT_EQ(cfg->Metrics.BasicAuthUsername, "prom");
    // The dollar signs pass through unchanged: the loader does not expand variables inside values.
    EXPECT_EQ(cfg->Metrics.BasicAuthPasswordHash, "$2b$hash");
    EXPECT_FALSE(cfg->Metrics.BasicAuthMetrics);
  }
  Write("c.yaml", "");
  SetEnv("METRICS_BASIC_AUTH_USERNAME", "prom");
  SetEnv("METRICS_BASIC_AUTH_PASSWORD_HASH", "$y$hash");
  // With only the two credentials given, the remaining settings show their defaults: password also
  // on the metrics, status page on, and no particular listen address.
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->Metrics.BasicAuthPasswordHash, "$y$hash");
    EXPECT_TRUE(cfg->Metrics.BasicAuthMetrics);
    EXPECT_TRUE(cfg->Metrics.StatusPage);
    EXPECT_EQ(cfg->Metrics.ListenAddress, "");
  }
  SetEnv("METRICS_STATUS_PAGE", "false");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_FALSE(cfg->Metrics.StatusPage);
  }
  ::unsetenv("METRICS_STATUS_PAGE");
  ::unsetenv("METRICS_BASIC_AUTH_PASSWORD_HASH");
  // The hash was just removed and the user name is still set, which is the incomplete pair that
  // has to be refused.
  LoadExpecting("metrics.basic_auth needs both username and password_hash");
  ::unsetenv("METRICS_BASIC_AUTH_USERNAME");
}

// The Alertmanager section as written; addresses from the environment as a
// comma-separated list; every refusal names its key.
TEST_F(ConfigTest, Alertmanager) {
  Write("c.yaml",
        "alertmanager: {enabled: true, urls: [\"http://am1:9093\", \"https://am2:9093/\"], resend_interval: 30, "
        "event_ttl: 120, external_labels: {site: dc1}, username: vt, password: pw, "
        "tls: {ca_file: /etc/ca.pem}}");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_TRUE(cfg->Alertmanager.Enabled);
    // Addresses are kept as written, including the trailing slash of the second one.
    EXPECT_EQ(cfg->Alertmanager.URLs, (std::vector<std::string>{"http://am1:9093", "https://am2:9093/"}));
    EXPECT_EQ(cfg->Alertmanager.ResendInterval, 30);
    EXPECT_EQ(cfg->Alertmanager.EventTTL, 120);
    // The timeout is not in the file, so the default of 10 fills the gap in a section given in
    // part.
    EXPECT_EQ(cfg->Alertmanager.Timeout, 10);
    EXPECT_EQ(cfg->Alertmanager.ExternalLabels, (std::map<std::string, std::string>{{"site", "dc1"}}));
    EXPECT_EQ(cfg->Alertmanager.TLSCAFile, "/etc/ca.pem");
    EXPECT_TRUE(cfg->Alertmanager.BufferEnabled);
  }
  Write("c.yaml", "");
  SetEnv("ALERTMANAGER_ENABLED", "true");
  // The list is split at commas, each part is trimmed and empty parts are dropped, so this text
  // with its stray spaces and double comma gives two addresses.
  SetEnv("ALERTMANAGER_URLS", " http://a:9093 ,, http://b:9093");
  SetEnv("ALERTMANAGER_BEARER_TOKEN", "t0ken");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->Alertmanager.URLs, (std::vector<std::string>{"http://a:9093", "http://b:9093"}));
    EXPECT_EQ(cfg->Alertmanager.BearerToken, "t0ken");
  }
  ::unsetenv("ALERTMANAGER_BEARER_TOKEN");
  ::unsetenv("ALERTMANAGER_URLS");
  // ALERTMANAGER_ENABLED is still true and the file is empty, so the section is on without an
  // address to send to.
  LoadExpecting("alertmanager enabled but no urls configured");
  // The rows hold only the inside of the section. They rely on ALERTMANAGER_ENABLED still being
  // set, which is why none of them has to enable it. The third row is refused although both ways
  // of logging in are complete, because just one of them may be used. A label name must not start
  // with a digit, and a certificate needs its key.
  const struct {
    const char* yaml;
    const char* error;
  } refused[] = {
      {"urls: [\"am1:9093\"]", "invalid alertmanager url \"am1:9093\": expected http:// or https://"},
      {"urls: [\"http://a\"], username: u", "alertmanager basic authentication needs both username and password"},
      {"urls: [\"http://a\"], bearer_token: t, username: u, password: p", "either username and password or bearer_token"},
      {"urls: [\"http://a\"], resend_interval: 0", "invalid alertmanager.resend_interval: 0"},
      {"urls: [\"http://a\"], external_labels: {1st: x}", "invalid alertmanager.external_labels name \"1st\""},
      {"urls: [\"http://a\"], tls: {cert_file: c.pem}", "alertmanager.tls needs both cert_file and key_file"},
      {"urls: {a: b}", "'alertmanager.urls' expected a list"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.yaml);
    Write("c.yaml", std::string("alertmanager: {") + c.yaml + "}");
    LoadExpecting(c.error);
  }
  ::unsetenv("ALERTMANAGER_ENABLED");
}

// Silences are read as written, the weekly window from its own map; the
// control socket defaults to the state directory. Wrong kinds name the key.
TEST_F(ConfigTest, SilencesAndControlSocket) {
  ::unsetenv("STATE_DIRECTORY");
  ::unsetenv("CONTROL_SOCKET");
  // Two kinds of silence: the first has a fixed start and end, the second repeats weekly and gives
  // its days, times and zone in a nested map.
  Write("c.yaml",
        "state_directory: /srv/vt/\n"
        "silences:\n"
        "  - comment: upgrade\n"
        "    host: ^sw7$\n"
        "    start: 2026-03-01T22:00:00+01:00\n"
        "    end: 2026-03-02T02:00:00+01:00\n"
        "  - plugin: links\n"
        "    channel: '#net'\n"
        "    weekly: {days: [sat, sun], from: '22:00', to: '06:00', time_zone: Europe/Berlin}\n");
  if (auto cfg = LoadExpecting(nullptr)) {
    ASSERT_EQ(cfg->Silences.size(), 2u);
    EXPECT_EQ(cfg->Silences[0].Comment, "upgrade");
    EXPECT_EQ(cfg->Silences[0].Host, "^sw7$");
    // The times are not quoted in the file, yet they arrive as the text that was written, with the
    // offset intact.
    EXPECT_EQ(cfg->Silences[0].Start, "2026-03-01T22:00:00+01:00");
    EXPECT_EQ(cfg->Silences[0].End, "2026-03-02T02:00:00+01:00");
    EXPECT_EQ(cfg->Silences[1].Channel, "#net");
    // The nested weekly map is flattened: its days, from, to and time_zone become fields of the
    // silence itself.
    EXPECT_EQ(cfg->Silences[1].Days, (std::vector<std::string>{"sat", "sun"}));
    EXPECT_EQ(cfg->Silences[1].From, "22:00");
    EXPECT_EQ(cfg->Silences[1].To, "06:00");
    EXPECT_EQ(cfg->Silences[1].TimeZone, "Europe/Berlin");
    // The state directory ends in a slash, and the path built from it still has a single one.
    // Without a control socket setting the name control.sock is used there.
    EXPECT_EQ(ControlSocketPath(*cfg), "/srv/vt/control.sock");
  }
  // An explicit socket path replaces the one derived from the state directory, which is still set
  // in the file.
  SetEnv("CONTROL_SOCKET", "/run/vt.sock");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(ControlSocketPath(*cfg), "/run/vt.sock");
  }
  ::unsetenv("CONTROL_SOCKET");
  // The three refusals go one level deeper each time: the section itself, the weekly map inside an
  // entry, and a single day inside its list. The key path in the message grows accordingly.
  Write("c.yaml", "silences: {host: x}");
  LoadExpecting("'silences' expected a list, got a map");
  Write("c.yaml", "silences: [{host: x, weekly: [mon]}]");
  LoadExpecting("'silences[0].weekly' expected a map, got a list");
  Write("c.yaml", "silences: [{host: x, weekly: {days: [[mon]]}}]");
  LoadExpecting("'silences[0].weekly.days[0]' expected a day name, got a list");
}

// The reaction on a recovered alert's post: none by default, from the file or
// the environment (which wins).
TEST_F(ConfigTest, ResolvedReaction) {
  Write("c.yaml", "");
  if (auto cfg = LoadExpecting(nullptr)) {
    // An empty value stands for no reaction.
    EXPECT_EQ(cfg->RocketChat.ResolvedReaction, "");
  }
  Write("c.yaml", "rocketchat: {resolved_reaction: ':white_check_mark:'}");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->RocketChat.ResolvedReaction, ":white_check_mark:");
  }
  // The file still holds the other reaction, so this load has both sources and shows which one
  // counts.
  SetEnv("ROCKETCHAT_RESOLVED_REACTION", ":ok:");
  if (auto cfg = LoadExpecting(nullptr)) {
    EXPECT_EQ(cfg->RocketChat.ResolvedReaction, ":ok:");
  }
}

// The delivery queue's settings come from the file or the environment (which
// wins); 0 means the default, a negative value is refused with the key named.
TEST_F(ConfigTest, DeliveryQueueSettings) {
  struct Case {
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    // Expected values in the order in-flight limit, queue size, lag warning. Rows with an error
    // fill them with zeros that are not compared.
    int64_t inFlight, queue, lag;
    const char* error;  // nullptr: loads
  };
  // A queue size of 0 passes the check and stays 0 in the Config; the loader does not put 10000 in
  // its place, so code that reads the field has to treat 0 itself. The third row sets the
  // in-flight limit in both places, 8 in the file and 2 in the environment, and expects 2.
  const std::vector<Case> cases = {
      {"", {}, 4, 10000, 60, nullptr},
      {"rocketchat: {max_in_flight: 8, queue_size: 500, delivery_lag_warning_seconds: 120}", {}, 8, 500, 120, nullptr},
      {"rocketchat: {max_in_flight: 8}",
       {{"ROCKETCHAT_MAX_IN_FLIGHT", "2"}, {"ROCKETCHAT_QUEUE_SIZE", "50"}, {"ROCKETCHAT_DELIVERY_LAG_WARNING_SECONDS", "5"}},
       2, 50, 5, nullptr},
      {"rocketchat: {queue_size: 0}", {}, 4, 0, 60, nullptr},
      {"rocketchat: {max_in_flight: -1}", {}, 0, 0, 0, "invalid rocketchat.max_in_flight: -1"},
      {"", {{"ROCKETCHAT_QUEUE_SIZE", "-5"}}, 0, 0, 0, "invalid rocketchat.queue_size: -5"},
      {"rocketchat: {delivery_lag_warning_seconds: -60}", {}, 0, 0, 0,
       "invalid rocketchat.delivery_lag_warning_seconds: -60"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    Write("c.yaml", tc.yaml);
    // Rows set different variables, so the three are removed before each row and a value from an
    // earlier one cannot leak in.
    for (const char* name : {"ROCKETCHAT_MAX_IN_FLIGHT", "ROCKETCHAT_QUEUE_SIZE", "ROCKETCHAT_DELIVERY_LAG_WARNING_SECONDS"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : tc.env) SetEnv(name, value);
    if (auto cfg = LoadExpecting(tc.error)) {
      EXPECT_EQ(cfg->RocketChat.MaxInFlight, tc.inFlight);
      EXPECT_EQ(cfg->RocketChat.QueueSize, tc.queue);
      EXPECT_EQ(cfg->RocketChat.DeliveryLagWarningSeconds, tc.lag);
    }
  }
}

// Framing and TLS settings come from the file or the environment (which wins);
// an unknown framing falls back with a warning, while TLS settings that would
// weaken or break the listener are refused.
TEST_F(ConfigTest, FramingAndTLS) {
  struct Case {
    // The first three members are given in each row; the rest have defaults, so rows that expect
    // an error can stop after the message.
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;  // nullptr: loads
    std::string framing = "";
    int64_t tlsPort = 0;
    std::string minVersion = "";
    size_t warnings = 0;
  };
  const std::string tls = "server: {tls: {port: 6514, cert_file: c.pem, key_file: k.pem, client_ca_file: ca.pem}}";
  // The certificate files named here do not exist in the test directory and the rows still load,
  // so loading checks that the names are given and does not open the files. The row with
  // min_version 1.0 is refused even though no TLS port is set. Auto is folded to lower case, and
  // the unknown framing lines costs one warning.
  const std::vector<Case> cases = {
      {"", {}, nullptr, "octet-counted", 0, "1.2", 0},
      {"server: {framing: Auto}", {}, nullptr, "auto", 0, "1.2", 0},
      {"server: {framing: lines}", {}, nullptr, "octet-counted", 0, "1.2", 1},
      {"", {{"SERVER_FRAMING", "auto"}}, nullptr, "auto", 0, "1.2", 0},
      {tls, {}, nullptr, "octet-counted", 6514, "1.2", 0},
      {tls, {{"SERVER_TLS_PORT", "7514"}, {"SERVER_TLS_MIN_VERSION", "1.3"}}, nullptr, "octet-counted", 7514, "1.3", 0},
      {"", {{"SERVER_TLS_PORT", "6514"}, {"SERVER_TLS_CERT_FILE", "c.pem"}, {"SERVER_TLS_KEY_FILE", "k.pem"}},
       nullptr, "octet-counted", 6514, "1.2", 0},
      {"server: {tls: {port: 6514, key_file: k.pem}}", {}, "server.tls.port is set but server.tls.cert_file is empty"},
      {"server: {tls: {port: 6514, cert_file: c.pem}}", {}, "server.tls.port is set but server.tls.key_file is empty"},
      {"server: {tls: {min_version: '1.0'}}", {}, "invalid server.tls.min_version \"1.0\""},
      {"server: {tls: {port: 70000}}", {}, "invalid server tls port: 70000"},
  };
  const char* const vars[] = {"SERVER_FRAMING", "SERVER_TLS_PORT", "SERVER_TLS_CERT_FILE", "SERVER_TLS_KEY_FILE",
                              "SERVER_TLS_MIN_VERSION"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& [name, value] : tc.env) SetEnv(name, value);
    Write("c.yaml", tc.yaml);
    std::vector<ConfigWarning> warnings;
    // Called directly and not through LoadExpecting, because one of the rows loads with a warning.
    auto cfg = LoadConfig("c.yaml", &warnings);
    if (tc.error) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error().message(), HasSubstr(tc.error));
      // There is no Config to compare after an expected error, so the loop moves on to the next
      // row.
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Framing, tc.framing);
    EXPECT_EQ(cfg->Server.TLS.Port, tc.tlsPort);
    EXPECT_EQ(cfg->Server.TLS.MinVersion, tc.minVersion);
    EXPECT_EQ(warnings.size(), tc.warnings);
  }
  for (const char* v : vars) ::unsetenv(v);
}

// No limit on a frame would let one connection hold gigabytes: 0 or less means
// the default, from the file and from the environment alike.
TEST_F(ConfigTest, MaxMessageSizeOfZeroOrLessIsTheDefault) {
  struct Case {
    std::string yaml;
    const char* env;
    // The offending value as the warning has to show it.
    std::string shown;
  };
  // In the last row the file holds a usable 4096, but the variable replaces it before the check.
  // The result is the default 65536, not a return to the file's value.
  const std::vector<Case> cases = {
      {"server: {max_message_size: 0}", nullptr, "0"},
      {"server: {max_message_size: -5}", nullptr, "-5"},
      {"server: {max_message_size: 4096}", "-1", "-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    ::unsetenv("SERVER_MAX_MESSAGE_SIZE");
    if (tc.env != nullptr) SetEnv("SERVER_MAX_MESSAGE_SIZE", tc.env);
    Write("c.yaml", tc.yaml);
    std::vector<ConfigWarning> warnings;
    auto cfg = LoadConfig("c.yaml", &warnings);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.MaxMessageSize, 65536);
    // The warning names the file key even when the value came from the variable, and the exact
    // comparison shows that it is the only one.
    EXPECT_EQ(warnings, (std::vector<ConfigWarning>{Invalid("server.max_message_size", tc.shown, "65536")}));
  }
}

}  // namespace
}  // namespace vantrel
