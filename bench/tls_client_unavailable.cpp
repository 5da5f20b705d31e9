// The load generator's TLS in a build without OpenSSL: every load fails and
// says so; nothing else can be reached then.
#include "tls_client.h"

bool bench_tls_built_in() { return false; }

TlsSession::~TlsSession() = default;

TlsWait TlsSession::handshake() { return TlsWait::FAILED; }

std::size_t TlsSession::read(char*, std::size_t, TlsWait* wait) {
    *wait = TlsWait::FAILED;
    return 0;
}

std::size_t TlsSession::write(const char*, std::size_t, TlsWait* wait) {
    *wait = TlsWait::FAILED;
    return 0;
}

bool TlsSession::has_pending() const { return false; }

TlsWait TlsSession::wait_of(int) { return TlsWait::FAILED; }

TlsClient::~TlsClient() = default;

std::unique_ptr<TlsClient> TlsClient::load(const std::string&, std::string* error) {
    *error = "TLS is not built in: this chat_load was built without OpenSSL (libssl-dev)";
    return nullptr;
}

std::unique_ptr<TlsSession> TlsClient::open(int, std::string* error) const {
    *error = "TLS is not built in";
    return nullptr;
}
