// The soak's TLS side in a build without OpenSSL: no context can be loaded,
// so no TLS client is ever made, and the run says why it has no TLS share.
#include <cerrno>

#include "soak_tls.h"

namespace soak {

std::unique_ptr<TlsClientSide> TlsClientSide::load(const std::string&, std::string* error) {
    *error = "this build has no TLS (built without libssl-dev)";
    return nullptr;
}

TlsClientSide::~TlsClientSide() {}

std::unique_ptr<TlsLink> TlsClientSide::open(int, bool) const { return nullptr; }

// Never reached: no link is ever made.
TlsLink::~TlsLink() {}
int TlsLink::handshake() {
    errno = EPROTO;
    return -1;
}
ssize_t TlsLink::read(char*, std::size_t) {
    errno = EPROTO;
    return -1;
}
ssize_t TlsLink::write(const char*, std::size_t) {
    errno = EPROTO;
    return -1;
}
bool TlsLink::close_notify() { return true; }
bool TlsLink::has_pending() const { return false; }
std::string TlsLink::protocol() const { return std::string(); }

}  // namespace soak
