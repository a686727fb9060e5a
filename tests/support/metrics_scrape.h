// Reading the service's metrics page from a test: one GET of /metrics on
// 127.0.0.1 and the value of one series on it. Stateless; safe from any
// thread.
#pragma once

#include <string>

namespace vantrel::testsupport {

// The value of `series` on http://127.0.0.1:`port`/metrics; -1 when the page
// could not be fetched (nothing listening, no reply within 5 s, a status
// other than 200) or has no such series. `series` is the name followed by its
// labels exactly as the page prints them, as in
// `vantrel_messages_by_transport_total{format="rfc5424",transport="udp"}`.
double MetricValue(int port, const std::string& series);

}  // namespace vantrel::testsupport
