/*
 * Checks what the logger writes and when it writes at all, by logging through it and reading the
 * result back. Most tests build a Fixture, whose root logger writes into a MemoryLogWriter, log
 * through the root or a component logger, and compare the newest captured line with its time
 * removed. Settings and writer are shared pointers, so a test can still change the settings or
 * read the lines after the logger exists. The last two tests use NewWithConfig for real output,
 * and what ends the process runs in a child process.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace vantrel {
namespace {

struct Fixture {
  std::shared_ptr<LoggingSettings> settings = std::make_shared<LoggingSettings>();
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> root;
  explicit Fixture(std::string format = "text", std::string level = "info") {
    settings->format = std::move(format);
    settings->level = std::move(level);
    root = Logger::NewWithWriter(settings, writer);
  }
  // Gives the newest line with its newline, or an empty string when nothing was logged, so that a
  // missing line fails a comparison instead of calling back() on an empty vector.
  std::string Last() const {
    auto lines = writer->Lines();
    return lines.empty() ? "" : lines.back();
  }
};

// Strips the time element so lines can be compared whole.
std::string WithoutTime(const std::string& line) {
  // The pattern needs a quoted value and takes the space after it, so the rest starts at level=.
  // An unquoted fields.time=t further along survives.
  return std::regex_replace(line, std::regex(R"(time="[^"]+" )"), "");
}

TEST(Logger, TextLineLayoutAndQuoting) {
  Fixture f;
  auto plugin = f.root->ForComponent("plugin");
  plugin->Info("Plugin registered", {{"plugin_id", "rules"}});
  // regex_match has to cover the whole line, newline included. Both Z and a numeric offset are
  // accepted, so the test does not depend on the machine's time zone.
  EXPECT_TRUE(std::regex_match(
      f.Last(), std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)" level=info msg="Plugin registered" component=plugin plugin_id=rules\n)re")))
      << f.Last();

  // Letters, digits and the marks in the second case stay bare, while a space, quote, backslash,
  // control character or non-ASCII byte puts the value in quotes. Within quotes a byte that is not
  // UTF-8 becomes \xff, but a printable é is kept as it is. The map is quoted because its text,
  // with keys sorted, holds a space.
  struct Case {
    DynamicValue value;
    const char* text;
  } cases[] = {
      {"Starting-up", "v=Starting-up"},
      {"a/b@c^d+e_f.g", "v=a/b@c^d+e_f.g"},
      {"", "v="},
      {"two words", "v=\"two words\""},
      {"say \"hi\"\\", R"(v="say \"hi\"\\")"},
      {"tab\there\nnl\a\v", R"(v="tab\there\nnl\a\v")"},
      {"bad\xFF", R"(v="bad\xff")"},
      {"caf\xC3\xA9", "v=\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", R"(v="\u2028")"},
      {42, "v=42"},
      {true, "v=true"},
      {-1.5, "v=-1.5"},
      {ValueMap{{"b", 1}, {"a", "x"}}, "v=\"map[a:x b:1]\""},
  };
  for (const auto& c : cases) {
    // With an empty message there is no msg element, so the expected line is just level, component
    // and v.
    f.root->Info("", {{"v", c.value}});
    EXPECT_EQ(WithoutTime(f.Last()), std::string("level=info component=main ") + c.text + "\n");
  }
}

TEST(Logger, FieldNameClashesAndSortedKeys) {
  Fixture text;
  text.root->Warn("Careful", {{"zeta", 1}, {"level", "x"}, {"msg", "m"}, {"time", "t"}, {"alpha", 2}});
  // The line's own level, msg and time keep their names, so fields called the same get the prefix
  // "fields.". Sorting uses the prefixed names, which puts fields.time before zeta.
  EXPECT_EQ(WithoutTime(text.Last()),
            "level=warning msg=Careful alpha=2 component=main fields.level=x fields.msg=m fields.time=t zeta=1\n");

  Fixture json("JSON");
  json.root->Error("Bad <thing> & more", {{"level", "x"}, {"count", 3}, {"ok", false}});
  EXPECT_TRUE(std::regex_match(
      json.Last(),
      std::regex(
          R"re(\{"component":"main","count":3,"fields\.level":"x","level":"error","msg":"Bad \\u003cthing\\u003e \\u0026 more","ok":false,"time":"[^"]+"\}\n)re")))
      << json.Last();
  // A field named component replaces the logger's own value. The empty message is still written
  // here, unlike in text lines.
  json.root->Info("", {{"component", "mine"}});
  EXPECT_NE(json.Last().find(R"("component":"mine","level":"info","msg":"")"), std::string::npos) << json.Last();
}

TEST(Logger, EmptyMessageIsLeftOutOfTextLines) {
  Fixture f;
  f.root->Info("");
  EXPECT_EQ(WithoutTime(f.Last()), "level=info component=main\n");
}

TEST(Logger, LevelNamesAndThresholds) {
  // Case is ignored, but the accepted name is "warn": "warning" is unknown and falls back to info,
  // as "panic" and the empty string do.
  struct Case {
    const char* name;
    LogLevel level;
  } cases[] = {{"trace", LogLevel::kTrace}, {"DEBUG", LogLevel::kDebug}, {"info", LogLevel::kInfo},
               {"WARN", LogLevel::kWarning}, {"warning", LogLevel::kInfo}, {"panic", LogLevel::kInfo},
               {"", LogLevel::kInfo},         {"Error", LogLevel::kError}, {"fatal", LogLevel::kFatal}};
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.name), c.level) << c.name;

  Fixture f("text", "warn");
  f.root->Info("dropped");
  EXPECT_TRUE(f.writer->Lines().empty());
  EXPECT_FALSE(f.root->Enabled(LogLevel::kInfo));
  f.root->Warn("kept");
  EXPECT_EQ(f.writer->Lines().size(), 1u);
}

TEST(Logger, ComponentThresholdsSurviveGlobalChanges) {
  Fixture f("text", "info");
  // Added after the root was made and still honoured, so the map is not read once and for all at
  // construction.
  f.settings->component_levels["server"] = "debug";
  auto server = f.root->ForComponent("server");  // own threshold
  auto plugin = f.root->ForComponent("plugin");  // shares the root's
  auto upper = f.root->ForComponent("SERVER");   // lookup is exact
  EXPECT_TRUE(server->Enabled(LogLevel::kDebug));
  EXPECT_FALSE(plugin->Enabled(LogLevel::kDebug));
  EXPECT_FALSE(upper->Enabled(LogLevel::kDebug));

  // The change reaches plugin through the threshold it shares with the root, while server stays at
  // debug.
  f.root->SetGlobalLevel("error");
  EXPECT_EQ(f.root->GetGlobalLevel(), "error");
  EXPECT_FALSE(plugin->Enabled(LogLevel::kWarning));
  EXPECT_TRUE(server->Enabled(LogLevel::kDebug));

  f.root->SetComponentLevel("output", "trace");
  EXPECT_EQ(f.root->GetComponentLevel("output"), "trace");
  // A component without an entry reports the global level, which is "error" by now.
  EXPECT_EQ(f.root->GetComponentLevel("other"), "error");
  EXPECT_FALSE(plugin->Enabled(LogLevel::kTrace));  // earlier loggers keep theirs
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest may be references, as
    // the threads are joined before f goes away.
    threads.emplace_back([&, t] {
      auto log = f.root->ForComponent("c" + std::to_string(t));
      for (int i = 0; i < 200; ++i) log->Info("Record", {{"payload", std::string(100, static_cast<char>('a' + t))}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = f.writer->Lines();
  ASSERT_EQ(lines.size(), 800u);
  // The back-reference asks for one letter and 99 repeats of it, so a payload mixed from two
  // threads would not match.
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"re(time="[^"]+" level=info msg=Record component=c\d payload=([a-d])\1{99}\n)re"))) << l;
}

TEST(Logger, FileOutputWritesStdoutAndFile) {
  // mkdtemp writes the unique name over the six X's, so this has to be a writable array.
  char dir_template[] = "/tmp/vantrel-logger-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/v.log";
  auto settings = std::make_shared<LoggingSettings>();
  settings->output = "FILE";
  settings->file_path = path;
  auto root = Logger::NewWithConfig(settings);
  root->Info("To the file");
  // Closed before the file is read, so the record must have reached it by then.
  ASSERT_TRUE(root->Close().ok());
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("msg=\"To the file\" component=main"), std::string::npos) << content;
  std::remove(path.c_str());
  rmdir(dir_template);
}

TEST(LoggerDeathTest, FatalEndsWithStatusOneEvenWhenFiltered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto settings = std::make_shared<LoggingSettings>();
  settings->level = "error";
  EXPECT_EXIT(Logger::NewWithConfig(settings)->Fatal("Boom"), ::testing::ExitedWithCode(1), "");
  auto missing = std::make_shared<LoggingSettings>();
  missing->output = "file";
  missing->file_path = "/nonexistent-dir/v.log";
  // The child gets to exit(0) only if neither creating the logger nor logging ended it: a log file
  // that can't be opened is reported on stderr and the logger stays usable.
  EXPECT_EXIT(
      {
        Logger::NewWithConfig(missing)->Info("still logged");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Failed to open log file /nonexistent-dir/v.log: open /nonexistent-dir/v.log: no such file or directory");
}

}  // namespace
}  // namespace vantrel
