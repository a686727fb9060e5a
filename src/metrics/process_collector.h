// Collectors for the metrics page beyond the service's own metrics.
//
// ProcessCollector reads /proc at every scrape and reports the standard
// Prometheus process families: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds.
//
// RuntimeCollector reports the service's run-time statistics:
// vantrel_build_info{version} (always 1), vantrel_runtime_threads (OS threads
// of the process) and vantrel_runtime_heap_allocated_bytes (bytes the memory
// allocator has handed out and not taken back).
//
// Both are stateless apart from fixed values set at construction; Collect is
// safe to call from any thread at any time. A value that cannot be read is
// left out of the page rather than reported as 0.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace vantrel {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

class RuntimeCollector : public prometheus::Collectable {
 public:
  // `version` empty means "dev".
  explicit RuntimeCollector(std::string version);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string version_;
};

}  // namespace vantrel
