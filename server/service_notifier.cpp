#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool service_notices_built_in() { return true; }

bool service_manager_listens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void notify_service(const std::string& state) {
    // A notice that cannot be sent leaves the server serving: systemd then
    // judges it by its time-outs, as it judges any service that went quiet.
    (void)sd_notify(0, state.c_str());
}
