// The calls of the accept loop whose failures the server must live
// through, in one table, so that a test can hand a Server one that fails
// where real failures are rare: accepting a connection, writing the
// turn-away reply, starting a worker thread, allocating a worker's record.
// The server makes these calls through its table only; real() is what a
// running chathub uses.
//
// Thread safety: a table is a set of plain function pointers, copied into
// the Server that uses it and never changed there; the functions it points
// to must be safe to call from the accepting thread while others run.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

struct SystemCalls {
    // As accept4(listen_fd, address, length, SOCK_CLOEXEC): the descriptor
    // of the next connection, or -1 with errno set.
    int (*accept)(int listen_fd, sockaddr* address, socklen_t* length);
    // As send(2), for the reply to a connection turned away.
    ssize_t (*send)(int fd, const void* data, std::size_t size, int flags);
    // As pthread_create: 0 or an error number.
    int (*start_thread)(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*),
                        void* arg);
    // Memory for a worker's record: as operator new(bytes, std::nothrow),
    // null when there is none. Released with operator delete.
    void* (*allocate)(std::size_t bytes);

    // The calls themselves.
    static const SystemCalls& real();
};
