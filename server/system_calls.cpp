/*
 * Fills the table of calls with the real ones: accept4 and a non-throwing operator new through
 * thin wrappers, send and pthread_create directly.
 */
#include "system_calls.h"

#include <new>

namespace {

int accept_cloexec(int listen_fd, sockaddr* address, socklen_t* length) {
    return accept4(listen_fd, address, length, SOCK_CLOEXEC);
}

void* allocate_nothrow(std::size_t bytes) { return ::operator new(bytes, std::nothrow); }

}  // namespace

const SystemCalls& SystemCalls::real() {
    static const SystemCalls calls{accept_cloexec, ::send, pthread_create, allocate_nothrow};
    return calls;
}
