// The guard at every thread entry of the service (the intake's pollers and
// workers, and each connection's work on a worker; the serving, reload,
// signal and statistics tasks, periodic tasks, the HTTP server thread): an
// exception that escapes the thread's body is reported instead of ending the
// process through std::terminate.
#pragma once

#include <exception>
#include <string_view>

namespace vantrel {

// Runs `body()`. An exception escaping it is passed to `report` as its what()
// text ("unknown exception" when it is not a std::exception). Returns false
// when one was caught.
template <typename Body, typename Report>
bool RunGuarded(Body&& body, Report&& report) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report(std::string_view(e.what()));
  } catch (...) {
    report(std::string_view("unknown exception"));
  }
  return false;
}

}  // namespace vantrel
