/*
 * Builds a user together with its queue.
 */
#include "user.h"

// A non-receiver's queue gets no budget, even if one is passed.
User::User(const std::string& name, bool accepts_deliveries, ByteStream* stream,
           DeliveryBudget* budget)
    : name(name),
      accepts_deliveries(accepts_deliveries),
      stream(stream),
      queue(accepts_deliveries ? budget : nullptr, stream) {}
