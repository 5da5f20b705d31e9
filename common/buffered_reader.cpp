#include "buffered_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Refills the buffer when it is empty. Returns the count of buffered bytes,
// 0 at the end of the stream, -1 on a read error or a passed deadline.
ssize_t rio_fill(rio_t* rp) {
    if (rp->rio_cnt > 0) return rp->rio_cnt;
    const ssize_t n = rp->rio_stream->read(rp->rio_buf, sizeof(rp->rio_buf), rp->rio_deadline);
    if (n <= 0) return n;
    rp->rio_cnt = n;
    rp->rio_bufptr = rp->rio_buf;
    return n;
}

}  // namespace

void rio_readinitb(rio_t* rp, ByteStream* stream) {
    rp->rio_stream = stream;
    rp->rio_cnt = 0;
    rp->rio_bufptr = rp->rio_buf;
    rp->rio_deadline = Deadline::never();
}

void rio_setdeadline(rio_t* rp, const Deadline& deadline) { rp->rio_deadline = deadline; }

void rio_dropb(rio_t* rp) {
    rp->rio_cnt = 0;
    rp->rio_bufptr = rp->rio_buf;
}

ssize_t rio_readlineb(rio_t* rp, void* usrbuf, std::size_t maxlen) {
    assert(maxlen >= 2);
    char* out = static_cast<char*>(usrbuf);
    std::size_t copied = 0;
    const std::size_t room = maxlen - 1;
    while (copied < room) {
        const ssize_t available = rio_fill(rp);
        if (available < 0) return -1;
        if (available == 0) break;  // end of stream: hand out what we have
        std::size_t take = std::min(room - copied, static_cast<std::size_t>(available));
        const void* newline = std::memchr(rp->rio_bufptr, '\n', take);
        const bool found = newline != nullptr;
        if (found) {
            take = static_cast<std::size_t>(static_cast<const char*>(newline) - rp->rio_bufptr) + 1;
        }
        std::memcpy(out + copied, rp->rio_bufptr, take);
        copied += take;
        rp->rio_bufptr += take;
        rp->rio_cnt -= static_cast<ssize_t>(take);
        if (found) break;
    }
    out[copied] = '\0';
    return static_cast<ssize_t>(copied);
}
