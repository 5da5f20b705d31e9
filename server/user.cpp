/*
 * Makes a user by storing the constructor's arguments; nothing is checked.
 */
#include "user.h"

User::User(const std::string& name, bool accepts_deliveries, int descriptor)
    : name(name), accepts_deliveries(accepts_deliveries), descriptor(descriptor) {}
