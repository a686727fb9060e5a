/*
 * Keeps one process-wide set of Prometheus metrics that is updated and read through free
 * functions. The first call to any of them builds the set and registers it; later calls reach the
 * same objects through InitSharedCollectors. Metrics without labels are resolved to their single
 * series during construction, while those kept per output stay families until DeliveryMetricsFor
 * adds an output's labels. SharedMetricsCollectable hands out the registry itself, so a scrape
 * reads the very objects that the updates write.
 */
#include "metrics/shared_metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace vantrel {
namespace {

// The shared metrics live in a registry of their own; the metrics page of
// NewMetrics collects it beside its private registry. Prometheus counters and
// gauges are atomic, so no lock of ours is needed to update them.
struct SharedCollectors {
  // Initialised before the constructor body, which registers everything in it. The registry owns
  // the families and they own their series, so the raw pointers below are borrowed and stay valid
  // as long as it lives.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Counter* send_success = nullptr;
  prometheus::Counter* send_failure = nullptr;
  prometheus::Counter* send_rejected = nullptr;
  prometheus::Gauge* buffered_messages = nullptr;
  prometheus::Gauge* buffered_bytes = nullptr;
  // The family pointers have no series of their own at first; an output appears on the page only
  // after DeliveryMetricsFor has been called for it.
  prometheus::Family<prometheus::Gauge>* queue_length = nullptr;
  prometheus::Family<prometheus::Gauge>* oldest_seconds = nullptr;
  prometheus::Family<prometheus::Histogram>* delivery_seconds = nullptr;
  prometheus::Family<prometheus::Counter>* dropped = nullptr;
  prometheus::Family<prometheus::Counter>* posts = nullptr;
  prometheus::Counter* open_alerts_evicted = nullptr;

  // Add({}) creates the one series without labels at once, so those metrics are on the page with
  // value 0 before anything has happened. Where Add is missing, the labels are not known yet and
  // the family itself is kept.
  SharedCollectors() {
    send_success = &prometheus::BuildCounter()
                        .Name("rocketchat_send_success_total")
                        .Help("The total number of messages successfully sent to RocketChat")
                        .Register(*registry)
                        .Add({});
    send_failure = &prometheus::BuildCounter()
                        .Name("rocketchat_send_failure_total")
                        .Help("The total number of failed RocketChat send attempts")
                        .Register(*registry)
                        .Add({});
    send_rejected = &prometheus::BuildCounter()
                         .Name("rocketchat_send_rejected_total")
                         .Help("The total number of messages that RocketChat refused for good (not retried)")
                         .Register(*registry)
                         .Add({});
    buffered_messages = &prometheus::BuildGauge()
                             .Name("vantrel_messages_buffered")
                             .Help("The current number of messages buffered for delivery (memory + disk)")
                             .Register(*registry)
                             .Add({});
    buffered_bytes = &prometheus::BuildGauge()
                          .Name("vantrel_buffer_size_bytes")
                          .Help("The current size of the message buffer in bytes (memory + disk)")
                          .Register(*registry)
                          .Add({});
    queue_length = &prometheus::BuildGauge()
                        .Name("vantrel_delivery_queue_length")
                        .Help("Notifications waiting in an output's delivery queue in memory, posts under way included")
                        .Register(*registry);
    oldest_seconds = &prometheus::BuildGauge()
                          .Name("vantrel_delivery_oldest_seconds")
                          .Help("Age of the oldest notification an output has not delivered yet (memory and disk)")
                          .Register(*registry);
    // Bucket boundaries belong to a series and not to the family, so they are passed later, when
    // an output's series is added.
    delivery_seconds = &prometheus::BuildHistogram()
                            .Name("vantrel_alert_delivery_seconds")
                            .Help("Time from accepting a notification to the chat server's acknowledgement")
                            .Register(*registry);
    posts = &prometheus::BuildCounter()
                 .Name("vantrel_delivery_posts_total")
                 .Help("Posts of notifications by output and result: success, failure (kept and retried) or "
                       "rejected (refused for good)")
                 .Register(*registry);
    // The reason is a label, so a further cause of drops can be a new series of this family
    // instead of a new metric.
    dropped = &prometheus::BuildCounter()
                   .Name("vantrel_notifications_dropped_total")
                   .Help("Notifications an output dropped without delivering them, by reason")
                   .Register(*registry);
    open_alerts_evicted = &prometheus::BuildCounter()
                               .Name("vantrel_open_alerts_evicted_total")
                               .Help("Open alerts dropped, least recently used first, to keep the store bounded")
                               .Register(*registry)
                               .Add({});
  }
};

// Created exactly once, even when first reached from several threads at once
// (function-local static initialisation is thread-safe). Never destroyed, so
// threads still running during process exit can keep counting.
SharedCollectors& InitSharedCollectors() {
  static SharedCollectors* shared = new SharedCollectors();
  return *shared;
}

}  // namespace

void RocketChatSendSuccess() { InitSharedCollectors().send_success->Increment(); }
void RocketChatSendFailure() { InitSharedCollectors().send_failure->Increment(); }
// Raises the rejected counter alone; counting the same post as a failure too takes a separate call
// to RocketChatSendFailure.
void RocketChatSendRejected() { InitSharedCollectors().send_rejected->Increment(); }
void OpenAlertEvicted() { InitSharedCollectors().open_alerts_evicted->Increment(); }
double OpenAlertEvictedValue() { return InitSharedCollectors().open_alerts_evicted->Value(); }
// Overwrites the gauge instead of adding to it, so the caller passes the full current count and
// not a change. A double holds whole numbers exactly up to 2^53.
void SetBufferedMessages(int64_t count) { InitSharedCollectors().buffered_messages->Set(static_cast<double>(count)); }
void SetBufferedBytes(int64_t bytes) { InitSharedCollectors().buffered_bytes->Set(static_cast<double>(bytes)); }

// Creates all of an output's series together, so each result shows as 0 before its first event.
// The returned pointers belong to the shared families, and callers must not delete them. Each call
// looks the labels up again, so a caller that updates often does better to keep the struct.
DeliveryMetrics DeliveryMetricsFor(const std::string& output) {
  // Upper bounds in seconds, which must be in rising order. A delivery of 0.7 s falls in the
  // bucket up to 1, and one longer than 900 s in the final unbounded bucket that the library adds.
  // All outputs share these bounds, so their histograms can be summed.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,
                                                                   2.5,   5,     10,   30,   60,  300, 900};
  // Held by reference because the set is a single object that lives until the process ends.
  SharedCollectors& c = InitSharedCollectors();
  // Family::Add returns the existing series for labels seen before.
  return DeliveryMetrics{
      &c.queue_length->Add({{"output", output}}),
      &c.oldest_seconds->Add({{"output", output}}),
      &c.delivery_seconds->Add({{"output", output}}, kBuckets),
      &c.dropped->Add({{"output", output}, {"reason", "queue_full"}}),
      &c.posts->Add({{"output", output}, {"result", "success"}}),
      &c.posts->Add({{"output", output}, {"result", "failure"}}),
      &c.posts->Add({{"output", output}, {"result", "rejected"}}),
  };
}

// The readers build the set too when they are called first, and then return 0.
double RocketChatSendSuccessValue() { return InitSharedCollectors().send_success->Value(); }
double RocketChatSendFailureValue() { return InitSharedCollectors().send_failure->Value(); }
double RocketChatSendRejectedValue() { return InitSharedCollectors().send_rejected->Value(); }
// Gives the value of the latest Set call, or 0 when there has been none.
double BufferedMessagesValue() { return InitSharedCollectors().buffered_messages->Value(); }
double BufferedBytesValue() { return InitSharedCollectors().buffered_bytes->Value(); }

// The caller shares ownership with the static set. That set never gives up its own reference, so
// dropping the returned pointer does not destroy the metrics.
std::shared_ptr<prometheus::Collectable> SharedMetricsCollectable() { return InitSharedCollectors().registry; }

}  // namespace vantrel
