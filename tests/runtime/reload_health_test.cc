/*
 * Runs single reloads from a real file with stubbed plugin hooks, and builds the health detail
 * from a real registry and output manager. The reload test compares the log, the level left in the
 * holder and whether the reload hook ran. The health tests bring about one fault each, a plugin
 * that fails to initialize and a chat server that answers late, and read the statuses out of the
 * nested ValueMap.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "output/log_capture.h"
#include "output/rocketchat/rocketchat_output.h"
#include "support/chat_stand_in.h"
#include "support/net_util.h"
#include "runtime/health.h"
#include "runtime/reload.h"

namespace vantrel {
namespace {

using testing::LogCapture;

// Owns a temporary directory and removes it when destroyed. The config file does not exist until
// Write is called, and each Write replaces the whole content.
struct ConfigFile {
  std::string dir;
  std::string path;
  ConfigFile() {
    char tmpl[] = "/tmp/vt-reload-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/config.yaml";
  }
  ~ConfigFile() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
  void Write(const std::string& level) const {
    std::ofstream(path) << "logging:\n  level: " << level << "\nplugins:\n  - id: r\n    type: rule-based\n"
                        << "    enabled: true\n    config:\n      patterns:\n        - regex: x\n";
  }
};

// One reload as the SIGHUP task runs it: a refused plugin configuration is a
// refused reload that changes nothing (not even the level); a plugin that
// cannot be rebuilt makes the reload fail instead of "complete".
TEST(ReloadOnce, RefusesInvalidPluginsWholeAndReportsFailedRebuilds) {
  ConfigFile file;
  file.Write("debug");
  Config start;
  // Differs from the "debug" in the file, so the level found in the holder afterwards tells
  // whether the new configuration was taken over.
  start.Logging.Level = "info";
  ConfigHolder holder(start);
  // validate and reload are what the stub hooks return; each message in want must be logged
  // exactly once, those in notWant not at all.
  struct Case {
    std::string name;
    Error validate, reload;
    std::vector<std::string> want, notWant;
    std::string level;  // in the holder afterwards
  } cases[] = {
      {"refused", Error::New("plugin r: pattern 0: invalid regex: missing ): ("), Error::Ok(),
       {"Received SIGHUP, reloading configuration", "Failed to validate plugin configurations, skipping reload"},
       {"Updated logging level", "Configuration reload complete", "Failed to reload configuration"}, "info"},
      {"rebuild failed", Error::Ok(), Error::New("failed to build 1 plugin(s): plugin r: boom"),
       {"Updated logging level", "Failed to reload plugins"}, {"Configuration reload complete"}, "debug"},
      {"complete", Error::Ok(), Error::Ok(), {"Configuration reload complete"}, {"Failed to reload plugins"}, "debug"},
  };
  for (const auto& c : cases) {
    LogCapture log("info");
    // A case that passes validation leaves "debug" in the holder; without this reset the next case
    // would not start from "info".
    holder.Set(start);
    bool reloaded = false;
    PluginReloadHooks hooks;
    hooks.validate = [&](const std::vector<PluginConfig>&) { return c.validate; };
    hooks.reload = [&](const CallContext&, const std::vector<PluginConfig>&) {
      reloaded = true;
      return c.reload;
    };
    ReloadTask::ReloadOnce(*log.logger, holder, file.path, hooks);
    for (const auto& msg : c.want) EXPECT_EQ(log.Count(msg), 1u) << c.name << ": " << msg;
    for (const auto& msg : c.notWant) EXPECT_EQ(log.Count(msg), 0u) << c.name << ": " << msg;
    // A failed rebuild does not roll the configuration back: that case ends at "debug" although
    // the reload hook returned an error.
    EXPECT_EQ(holder.Get()->Logging.Level, c.level) << c.name;
    EXPECT_EQ(reloaded, c.validate.ok()) << c.name << ": plugins are touched only after validation";
    if (!c.validate.ok()) {
      EXPECT_EQ(log.Record("Failed to validate plugin configurations, skipping reload").value("error", ""),
                c.validate.message());
    }
  }
}

class FailingPlugin : public Plugin {
 public:
  std::string ID() const override { return "links"; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override {
    return Error::New("cannot read state");
  }
  ProcessResult ProcessMessage(const CallContext&, MessageMap&) override { return {}; }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }
};

// Creation itself succeeds, so the failure comes from Initialize and not from the factory.
struct FailingCreator : PluginCreator {
  Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig&) override {
    return std::shared_ptr<Plugin>(std::make_shared<FailingPlugin>());
  }
};

TEST(Health, AFailedPluginMakesTheServiceDegradedAndIsNamed) {
  Registry registry(Logger::Discard());
  FailingCreator creator;
  registry.SetFactory(&creator);
  const PluginConfig entry{"links", "linkstates", true, ValueMap{}};
  ASSERT_TRUE(registry.ReloadPluginConfigurations(CallContext::Background(), {entry}));

  const ValueMap health = BuildHealthDetail("dev", nullptr, nullptr, &registry);
  const ValueMap& plugins = *health.Find("components")->AsMap()->Find("plugins")->AsMap();
  // Two levels are checked: the plugins component is "failed", while the service as a whole is
  // only "degraded".
  EXPECT_EQ(health.Find("status")->StringOr(), "degraded");
  EXPECT_EQ(plugins.Find("status")->StringOr(), "failed");
  EXPECT_EQ(plugins.Find("failed")->AsMap()->Find("links")->StringOr(), "cannot read state");

  // Without a registry there are no plugins to report on, and the component counts as "ok".
  const ValueMap fine = BuildHealthDetail("dev", nullptr, nullptr, nullptr);
  EXPECT_EQ(fine.Find("components")->AsMap()->Find("plugins")->AsMap()->Find("status")->StringOr(), "ok");
}

// While the oldest undelivered notification is older than the lag warning
// the outputs are "degraded", and the health detail says why; once it is
// delivered they are "available" again.
TEST(Health, DeliveryLagMakesTheOutputsDegraded) {
  // Declared before the manager, so it is destroyed after it and the output never outlives its
  // server.
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  // The answer takes 2.5 s against a warning at 1 s, which leaves a window in which the
  // notification is overdue but not delivered. The high rate limit below keeps throttling from
  // adding to the delay.
  chat.SetDelay(std::chrono::milliseconds(2500));
  RocketChatOutputConfig c;
  c.WebhookURL = chat.webhook_url();
  c.RateLimitPerSec = 1000;
  c.DeliveryLagWarningSeconds = 1;
  auto manager = NewManager(Logger::Discard());
  auto chatOutput = NewRocketChatOutput(&c, Logger::Discard());
  ASSERT_TRUE(chatOutput.ok()) << chatOutput.error().message();
  ASSERT_TRUE(manager->RegisterOutput(*chatOutput).ok());
  // Builds a fresh health detail on each call. The map is returned by value because the detail it
  // sits in is a temporary that ends with the statement.
  auto outputs = [&] { return *BuildHealthDetail("dev", manager.get(), nullptr, nullptr).Find("components")->AsMap()->Find("outputs")->AsMap(); };
  EXPECT_EQ(outputs().StringAt("status"), "available");

  ASSERT_FALSE(manager->Send(CallContext::Background(), NewNotification("#ops", "disk full")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return outputs().StringAt("status") == "degraded"; }, std::chrono::seconds(3)));
  // One snapshot serves both checks. It has to be taken before the delayed answer arrives, after
  // which the reason and the queued entry are gone.
  const ValueMap lagging = outputs();
  EXPECT_EQ(lagging.StringAt("reason"), "oldest undelivered notification is 2s old (warning at 1s)");
  EXPECT_EQ(lagging.Find("queue_length")->AsInt(), 1);

  ASSERT_TRUE(chat.WaitForDelivered(1, std::chrono::seconds(5)));
  // Polled, since the server may count the delivery before the output has processed the answer.
  EXPECT_TRUE(testsupport::WaitFor([&] { return outputs().StringAt("status") == "available"; }));
  EXPECT_FALSE(outputs().Contains("reason"));
  EXPECT_FALSE(manager->Close());
}

}  // namespace
}  // namespace vantrel
