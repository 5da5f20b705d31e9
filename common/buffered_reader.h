// The buffered line reader of a Connection: lines cut out of a ByteStream's
// bytes, so that a burst of short lines costs one read of the stream rather
// than one per line.
//
// Thread safety: a rio_t belongs to one thread at a time, like the
// Connection that holds it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "byte_stream.h"
#include "deadline.h"

// One read of the stream fetches up to this many bytes.
constexpr std::size_t RIO_BUFSIZE = 8192;

// Read state of one stream. rio_bufptr points into rio_buf, so a rio_t is
// never copied or moved once set up.
struct rio_t {
    ByteStream* rio_stream;  // not owned: read from; outlives the reader
    ssize_t rio_cnt;         // bytes read from the stream but not yet handed out
    char* rio_bufptr;        // next such byte
    Deadline rio_deadline;   // every refill waits no later than this
    char rio_buf[RIO_BUFSIZE];
};

// Sets rp to an empty buffer over stream, without a deadline. Cannot fail.
void rio_readinitb(rio_t* rp, ByteStream* stream);

// From now on every refill of rp's buffer waits for bytes no later than
// deadline, and fails with errno ETIMEDOUT once it has passed;
// Deadline::never() (the default) lets reads wait for ever. A deadline
// bounds a whole line, however slowly its bytes come.
void rio_setdeadline(rio_t* rp, const Deadline& deadline);

// Copies bytes up to and including the first line feed into usrbuf, but never
// more than maxlen - 1, and ends them with a NUL. Refills the buffer with one
// read of the stream whenever it is empty. Returns the count copied; 0 at the
// end of the stream before any byte (a last line without a line feed comes
// back as a line); -1 on a read error, or with errno ETIMEDOUT when the
// deadline passed first (the bytes of the line read until then are dropped).
// REQUIRES: maxlen >= 2.
ssize_t rio_readlineb(rio_t* rp, void* usrbuf, std::size_t maxlen);

// Drops the bytes rp holds and not yet handed out.
void rio_dropb(rio_t* rp);
