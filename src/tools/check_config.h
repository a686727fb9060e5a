// `vantrel --check-config`: loads and checks a configuration as start-up
// would, without binding a port or contacting anyone. Every setting is read,
// every regular expression compiled, every plugin built (without its state
// file), the TLS certificate and key loaded, every file the service would
// write checked for being creatable, and the state directory created when
// missing and written to (a probe file, removed; its lock is not taken). Prints the warnings start-up would log,
// the errors, and one summary line per component (never a token or a webhook
// path). Runs on the calling thread.
#pragma once

#include <iosfwd>
#include <string>

namespace vantrel {

// Returns 0 when the service would start with the configuration at
// `configPath` ("" searches the default places), 1 otherwise.
int RunCheckConfig(const std::string& configPath, std::ostream& out, std::ostream& err);

}  // namespace vantrel
