// The TLS contexts of a build without OpenSSL: every load fails and says
// what the build lacks, so that a TLS option ends the program with that line
// and everything else works as ever.
#include <unistd.h>

#include <new>

#include "tls.h"

namespace {

const char* const UNAVAILABLE = "TLS: this build has no TLS support (built without libssl-dev)";

}  // namespace

bool tls_built_in() { return false; }

TlsServerContext::TlsServerContext(ssl_ctx_st* context, bool asks_client)
    : m_context(context), m_asks_client(asks_client) {}

TlsServerContext::~TlsServerContext() {}

std::shared_ptr<const TlsServerContext> TlsServerContext::load(const TlsServerFiles&,
                                                               std::string* error) {
    *error = UNAVAILABLE;
    return nullptr;
}

std::unique_ptr<ByteStream> TlsServerContext::open_stream(int fd) const {
    (void)close(fd);
    throw std::bad_alloc();  // never reached: no context can be loaded
}

TlsClientContext::TlsClientContext(ssl_ctx_st* context) : m_context(context) {}

TlsClientContext::~TlsClientContext() {}

std::unique_ptr<TlsClientContext> TlsClientContext::load(const TlsClientFiles&,
                                                         std::string* error) {
    *error = UNAVAILABLE;
    return nullptr;
}

std::unique_ptr<ByteStream> TlsClientContext::open_stream(int fd, const std::string&) const {
    (void)close(fd);
    throw std::bad_alloc();  // never reached: no context can be loaded
}
