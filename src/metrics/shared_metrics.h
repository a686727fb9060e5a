// The process-wide metrics that exist whether or not the metrics endpoint is
// enabled: the chat client's delivery counters and the disk buffer's gauges.
// Created once on first use (thread-safe); NewMetrics registers them in its
// registry so they appear on the metrics page. Callable from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace prometheus {
class Collectable;
}

namespace vantrel {

void RocketChatSendSuccess();
void RocketChatSendFailure();
// A post that the chat server refused for good; also counted as a failure.
void RocketChatSendRejected();
void SetBufferedMessages(int64_t count);
void SetBufferedBytes(int64_t bytes);

// Current values, for tests and the health report.
double RocketChatSendSuccessValue();
double RocketChatSendFailureValue();
double RocketChatSendRejectedValue();
double BufferedMessagesValue();
double BufferedBytesValue();

// The shared metrics as one collectable, for the metrics page. Creates
// them on first call; every call returns the same object, alive until exit.
std::shared_ptr<prometheus::Collectable> SharedMetricsCollectable();

}  // namespace vantrel
