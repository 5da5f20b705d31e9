// Stands in for the notices in a build without libsystemd: none is sent
// (main says so when NOTIFY_SOCKET asks for them).
#include <cstdlib>

#include "service_notifier.h"

bool service_notices_built_in() { return false; }

bool service_manager_listens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void notify_service(const std::string&) {}
