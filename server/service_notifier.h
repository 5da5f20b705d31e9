// What the server tells the service manager that started it (systemd, for a
// unit of Type=notify): that it is ready, reloading or stopping, and a line
// of status that `systemctl status` shows. Each notice is one datagram to the
// socket that NOTIFY_SOCKET names; a server started any other way has no
// such socket, and every notice does nothing.
//
// Thread safety: thread safe.
#pragma once

#include <string>

// True when this build can send notices (it has libsystemd).
bool service_notices_built_in();

// True when the service manager asked for notices (NOTIFY_SOCKET is set).
bool service_manager_listens();

// Sends state: lines of NAME=VALUE, such as "READY=1" or "STATUS=text",
// joined by newlines. Does nothing without NOTIFY_SOCKET or libsystemd.
void notify_service(const std::string& state);
