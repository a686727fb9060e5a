// NotificationGate: what the output Manager asks before it delivers a
// notification. Two gates implement it: the silences (output/silence/, held
// through SetSilences) and the storm aggregator (held through SetAggregator).
// Offer is called from many threads at once (every producer's Send), never
// with a Manager lock held.
#pragma once

#include <memory>

#include "output/notification.h"

namespace vantrel {

class NotificationGate {
 public:
  virtual ~NotificationGate() = default;
  // True: the caller delivers `notification` itself. False: the gate has taken
  // it over (counted into a running storm, or replaced by a storm notice that
  // the gate has already handed on before returning). The gate may keep the
  // shared record; nobody changes it after it was handed over.
  virtual bool Offer(std::shared_ptr<const Notification> notification) = 0;
};

}  // namespace vantrel
