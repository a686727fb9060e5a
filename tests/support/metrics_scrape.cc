/*
 * Finds one series by fetching the whole page and matching the start of each line; the first match
 * wins.
 */
#include "metrics_scrape.h"

#include <sstream>

#include <httplib.h>

namespace vantrel::testsupport {

double MetricValue(int port, const std::string& series) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get("/metrics");
  if (!res || res->status != 200) return -1;
  std::istringstream page(res->body);
  // The space stops a name from matching a longer one beginning alike.
  const std::string prefix = series + " ";
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace vantrel::testsupport
