#include "stack_pages.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

void release_unused_stack_pages() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
    // The stack grows down: what lies below this frame is no call's, but
    // this call's own locals and the system call's return address lie a
    // little below the frame's address, so a margin for them stays too.
    // The frame's address, not a local's: a sanitizer may keep locals on a
    // stack of its own elsewhere, and the pages below such an address would
    // be every live frame of this thread.
    constexpr std::uintptr_t OWN_FRAME_MARGIN = 1024;
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t low_end = reinterpret_cast<std::uintptr_t>(low);
    if (frame < low_end + OWN_FRAME_MARGIN || frame >= low_end + size) return;
    const std::uintptr_t bottom = (low_end + page - 1) & ~(page - 1);
    const std::uintptr_t top = (frame - OWN_FRAME_MARGIN) & ~(page - 1);
    if (top <= bottom) return;
    // The system call itself, not the C library's wrapper: a wrapper (or a
    // sanitizer's interceptor of it) could run its frame in the pages being
    // dropped.
    (void)syscall(SYS_madvise, bottom, top - bottom, MADV_DONTNEED);
}
