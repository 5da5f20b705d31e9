#include "user.h"

User::User(const std::string& name, bool accepts_deliveries, int descriptor, DeliveryBudget* budget)
    : name(name),
      accepts_deliveries(accepts_deliveries),
      descriptor(descriptor),
      queue(accepts_deliveries ? budget : nullptr, descriptor) {}
