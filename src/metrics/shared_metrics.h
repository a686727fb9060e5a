// The process-wide metrics that exist whether or not the metrics endpoint is
// enabled: the chat client's delivery counters and the disk buffer's gauges.
// Created once on first use (thread-safe); NewMetrics registers them in its
// registry so they appear on the metrics page. Callable from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <string>

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
}

namespace vantrel {

void RocketChatSendSuccess();
void RocketChatSendFailure();
// A post that the chat server refused for good; also counted as a failure.
void RocketChatSendRejected();
void SetBufferedMessages(int64_t count);
// An open alert dropped to keep the open-alert store within its bound.
void OpenAlertEvicted();
void SetBufferedBytes(int64_t bytes);

// The delivery figures of one output, labelled {output="<id>"}; made on
// first use, the same objects for every later call with that id.
struct DeliveryMetrics {
  prometheus::Gauge* queueLength;       // vantrel_delivery_queue_length
  prometheus::Gauge* oldestSeconds;     // vantrel_delivery_oldest_seconds
  prometheus::Histogram* deliverySeconds;  // vantrel_alert_delivery_seconds
  prometheus::Counter* droppedQueueFull;   // vantrel_notifications_dropped_total{reason="queue_full"}
  // vantrel_delivery_posts_total{result=...}
  prometheus::Counter* postsSucceeded;
  prometheus::Counter* postsFailed;
  prometheus::Counter* postsRejected;
};
DeliveryMetrics DeliveryMetricsFor(const std::string& output);

// Current values, for tests and the health report.
double RocketChatSendSuccessValue();
double RocketChatSendFailureValue();
double RocketChatSendRejectedValue();
double BufferedMessagesValue();
double BufferedBytesValue();
double OpenAlertEvictedValue();

// The shared metrics as one collectable, for the metrics page. Creates
// them on first call; every call returns the same object, alive until exit.
std::shared_ptr<prometheus::Collectable> SharedMetricsCollectable();

}  // namespace vantrel
