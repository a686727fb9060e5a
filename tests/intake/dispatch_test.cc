#include "intake/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "plugins/registry.h"

namespace vantrel {
namespace {

// Handles every message it is given.
class HandlingPlugin : public Plugin {
 public:
  std::string ID() const override { return "handler"; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  ProcessResult ProcessMessage(const CallContext&, MessageMap&) override { return {true, Error::Ok()}; }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }
};

// With metrics off (metrics.enabled: false) and the log above debug, nothing
// at the intake needs the time, but the plugins' statistics and the slow-plugin
// warning still do: each plugin is timed from when it got the message.
TEST(DispatchBatchTest, PluginsAreTimedWithoutMetricsOrDebug) {
  auto writer = std::make_shared<MemoryLogWriter>();
  auto logger = Logger::NewWithWriter(std::make_shared<LoggingSettings>(), writer);
  auto registry = std::make_shared<Registry>(logger->ForComponent("plugin"));
  ASSERT_TRUE(registry->RegisterPlugin(std::make_shared<HandlingPlugin>()).ok());
  auto parser = NewParser(logger->ForComponent("parser"));
  const std::shared_ptr<Logger> server = logger->ForComponent("server");
  const MessageDispatch d{server.get(), parser.get(), registry.get(), nullptr, Metrics::Transport::kTCP};
  {
    DispatchBatch batch(d);
    batch.Dispatch("<13>1 2026-12-15T10:00:00Z h1 app - - - link down", RawForm::kPlain, "127.0.0.1:5000");
  }
  const auto stats = registry->MetricsFor("handler");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->MessageCount, 1);
  EXPECT_LT(stats->MaxProcessingTime, std::chrono::seconds(10));
  EXPECT_FALSE(writer->Contains({"Slow plugin processing"})) << writer->Text();
}

}  // namespace
}  // namespace vantrel
