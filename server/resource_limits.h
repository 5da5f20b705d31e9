// What the host lets the server hold, read once at start-up: the process's
// limits on descriptors and threads, and physical memory. The defaults of
// the connection cap and of the delivery budget are worked out from them.
#pragma once

#include <cstddef>

// Descriptors and threads kept back from connections: standard streams, the
// listening socket, the socket of a connection being refused, the main
// thread, and what the C library and a sanitizer runtime may open or start.
// With this many to spare, accept never fails for lack of a descriptor while
// the server holds as many connections as the cap allows.
constexpr std::size_t RESOURCE_RESERVE = 16;

// The longest delivery budget taken by default: with 8 MiB per receiver this
// still holds 256 receivers at their bound, and no host's memory is given
// over to queues by default beyond it.
constexpr std::size_t MAX_DEFAULT_DELIVERY_MEMORY = std::size_t{2} << 30;

// Raises the soft open-file limit to the hard limit, so that the server can
// hold as many connections as the system permits; if that fails the server
// runs with the limit it was given.
void raise_open_file_limit();

// How many connections the process can serve at once: one descriptor and
// one thread each, so the least of the open-file limit, the process-count
// limit (which counts threads, for an unprivileged user), the system's
// thread limit and the task limit of the process's control group, each less
// RESOURCE_RESERVE. At least 1.
std::size_t default_max_connections();

// The most buckets size_futex_hash asks for: 64 bytes of kernel memory each,
// 4 MiB in all, for a server of 65,536 connections or more.
constexpr std::size_t MAX_FUTEX_HASH_SLOTS = std::size_t{1} << 16;

// Gives the process a futex hash of its own with a bucket for each of
// threads (the power of two at or above, at most MAX_FUTEX_HASH_SLOTS), so
// that the threads of thousands of connections, each sleeping on a futex of
// its own, do not share a few buckets. Linux 6.16 and later size a
// process's hash for at most four threads a core whatever the threads it
// runs (64 buckets on 15 cores): with 10,000 waiting receivers every wake-up
// and every timed-out wait then walks a chain of a hundred and more. Where
// the kernel has no hash of the process's own (before 6.16), it changes
// nothing; a failure leaves the kernel's choice.
void size_futex_hash(std::size_t threads);

// A quarter of physical memory, at most MAX_DEFAULT_DELIVERY_MEMORY.
std::size_t default_delivery_memory();
