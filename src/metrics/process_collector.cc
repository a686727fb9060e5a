/*
 * Turns kernel figures under /proc, the descriptor limit and allocator statistics into Prometheus
 * metric families each time Collect runs. Small readers return an empty optional when their source
 * cannot be read, and the Collect methods then skip the families that depend on it. Both
 * collectors share ReadProcStat and the Single builder, and nothing read is kept from one scrape
 * to the next.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace vantrel {
namespace {

// The fields of /proc/self/stat that the collectors report.
struct ProcStat {
  // Times here are raw clock ticks and the resident size is in pages. ProcessCollector::Collect
  // converts them with the sysconf tick rate and page size.
  double utime_ticks = 0;
  double stime_ticks = 0;
  double num_threads = 0;
  double start_ticks = 0;  // since boot
  double vsize_bytes = 0;
  double rss_pages = 0;
};

std::optional<ProcStat> ReadProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces or ')';
  // the fields after the last ')' are plain numbers, starting with field 3.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a b) c) S 1", what is left is " S 1", so the state letter becomes fields[0] whatever
  // the command name holds.
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  std::string f;
  while (rest >> f) fields.push_back(f);
  // Field 24 is the highest one read below and sits at index 21, so 22 entries are the least that
  // keep num within bounds.
  if (fields.size() < 22) return std::nullopt;
  // Takes the field number counted from 1, so num(14) reads fields[11].
  auto num = [&](int field_no) { return std::strtod(fields[field_no - 3].c_str(), nullptr); };
  ProcStat s;
  s.utime_ticks = num(14);
  s.stime_ticks = num(15);
  s.num_threads = num(20);
  s.start_ticks = num(22);
  s.vsize_bytes = num(23);
  s.rss_pages = num(24);
  return s;
}

std::optional<double> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is matched at the start of the line only, and its six characters are skipped to
    // reach the number.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (struct dirent* e = readdir(dir)) {
    // Skips "." and ".."; descriptor entries are named by number, so none of them starts with a
    // dot.
    if (e->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

// Builds a family with one unlabelled sample. A type other than Counter is stored in the gauge
// field, so this suits counters and gauges only.
prometheus::MetricFamily Single(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily fam;
  fam.name = std::move(name);
  fam.help = std::move(help);
  fam.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  fam.metric.push_back(std::move(m));
  return fam;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::optional<ProcStat> stat = ReadProcStat();
  // sysconf returns -1 on failure, so the tick rate is checked before it is used as a divisor.
  if (stat && ticks > 0) {
    // 250 user and 50 system ticks at 100 ticks a second give 3 seconds.
    out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::Counter, (stat->utime_ticks + stat->stime_ticks) / ticks));
  }
  if (std::optional<double> fds = OpenFds()) {
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // An unlimited soft limit is reported as -1 instead of the huge number RLIM_INFINITY stands
    // for.
    double max = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, max));
  }
  if (stat) {
    out.push_back(
        Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, stat->vsize_bytes));
    out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                         stat->rss_pages * page));
    std::optional<double> boot = BootTimeSeconds();
    if (boot && ticks > 0) {
      // The start is counted from boot, so a boot time of 1000 and 500 ticks at 100 a second give
      // 1005.
      out.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + stat->start_ticks / ticks));
    }
  }
  return out;
}

RuntimeCollector::RuntimeCollector(std::string version) : version_(version.empty() ? "dev" : std::move(version)) {}

std::vector<prometheus::MetricFamily> RuntimeCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  prometheus::MetricFamily info =
      Single("vantrel_build_info", "A metric with a constant '1' value labeled by the version vantrel was built from.",
             MetricType::Gauge, 1);
  // Single pushes exactly one metric and no labels, so index 0 exists and the version is added
  // here.
  info.metric[0].label.push_back({"version", version_});
  out.push_back(std::move(info));
  if (std::optional<ProcStat> stat = ReadProcStat()) {
    out.push_back(Single("vantrel_runtime_threads", "Number of OS threads of the process.", MetricType::Gauge,
                         stat->num_threads));
  }
  // Bytes in use from the main heap plus large blocks mapped on their own.
  struct mallinfo2 mi = mallinfo2();
  // The fields of mallinfo2 are size_t, so heaps beyond the range of an int are still counted in
  // full.
  out.push_back(Single("vantrel_runtime_heap_allocated_bytes", "Bytes of heap memory allocated and still in use.",
                       MetricType::Gauge, static_cast<double>(mi.uordblks + mi.hblkhd)));
  return out;
}

}  // namespace vantrel
