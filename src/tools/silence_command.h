// `vantrel silence add|list|expire`: the operator's side of the control
// socket. Reads the configuration (-c) only to find the socket, sends one
// request, prints the result on `out` or the error on `err`. Runs on the
// calling thread; never touches the silence file itself.
#pragma once

#include <iosfwd>
#include <string>

#include "config/config.h"

namespace vantrel {

struct SilenceCommand {
  enum class Kind { kAdd, kList, kExpire };
  Kind kind = Kind::kList;
  std::string configPath;  // "" searches the default places
  std::string socketPath;  // overrides the configuration's control socket
  SilenceConfig silence;   // kAdd: matchers and comment
  std::string forText;     // kAdd: "2h" ...
  std::string untilText;   // kAdd: RFC 3339
  std::string id;          // kExpire
};

// Returns the exit status: 0 done, 1 refused or not reachable.
int RunSilenceCommand(const SilenceCommand& command, std::ostream& out, std::ostream& err);

}  // namespace vantrel
