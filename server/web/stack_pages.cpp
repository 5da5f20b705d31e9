#include "stack_pages.h"

#include <pthread.h>
#include <sys/mman.h>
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
    char here = 0;
    // The stack grows down: what lies below this frame is no call's.
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(&here);
    const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
    // The page of this frame stays, for the calls the caller makes next.
    const std::uintptr_t top = frame & ~(page - 1);
    if (frame < bottom || top <= bottom) return;
    (void)madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}
