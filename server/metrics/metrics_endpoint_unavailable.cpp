// The endpoint of a build without Boost.Beast: there is none to start.
#include <cstdio>

#include "metrics_endpoint.h"

MetricsEndpoint::MetricsEndpoint(int port, std::vector<std::string> addresses, Render render)
    : m_port(port), m_addresses(std::move(addresses)), m_render(std::move(render)) {}

MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::built_in() { return false; }

bool MetricsEndpoint::start_listening() {
    std::fputs("The metrics endpoint is not built in (Boost.Beast)\n", stderr);
    return false;
}

bool MetricsEndpoint::start() { return false; }
