// Once Room::remove_user has returned, no thread touches the removed user
// again, however busy the room: the worker deletes the user right after.
//
// Members come and go while senders sweep the room. Each coming and going
// member lives in pages of its own; as soon as remove_user returns, the test
// destroys it and makes its pages inaccessible, so any late touch of it (a
// post to its queue's semaphore, which no sanitizer sees inside the C
// library, as much as any other) crashes the test in every build.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "room.h"

namespace {

// Members that stay for the whole test and wait in dequeue_batch, so that every
// post to them wakes a thread: a system call each, which keeps a sweep's
// posts going for a while after it has let go of the room's mutex.
constexpr int WAITING_MEMBERS = 32;
constexpr int SENDERS = 2;
constexpr int CHURNERS = 4;
constexpr int VISITS_PER_CHURNER = 400;

// Pages for one visiting member, kept mapped (but inaccessible) until the
// end, so that no later member reuses the address and hides a late touch.
class GuardedUser {
  public:
    explicit GuardedUser(const std::string& name) {
        m_size = (sizeof(User) + page_size() - 1) / page_size() * page_size();
        m_pages = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_pages != MAP_FAILED) m_user = new (m_pages) User(name, true);
    }
    ~GuardedUser() {
        if (m_pages != MAP_FAILED) munmap(m_pages, m_size);
    }
    GuardedUser(const GuardedUser&) = delete;
    GuardedUser& operator=(const GuardedUser&) = delete;

    User* user() const { return m_user; }

    // Destroys the user, as the worker does, and makes its pages fault on
    // any access.
    void destroy() {
        m_user->~User();
        m_user = nullptr;
        mprotect(m_pages, m_size, PROT_NONE);
    }

  private:
    static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

    std::size_t m_size = 0;
    void* m_pages = MAP_FAILED;
    User* m_user = nullptr;
};

TEST(RoomRemovalTest, RemovedMemberIsNeverTouchedAgain) {
    Room room("lobby");
    std::atomic<bool> stop{false};

    std::vector<std::unique_ptr<User>> waiting;
    std::vector<std::thread> consumers;
    for (int i = 0; i < WAITING_MEMBERS; ++i) {
        waiting.push_back(std::make_unique<User>("w" + std::to_string(i), true));
        room.add_user(waiting.back().get());
    }
    for (const auto& member : waiting) {
        consumers.emplace_back([&stop, user = member.get()] {
            std::vector<SharedMessage> batch;
            while (!stop) {
                batch.clear();
                user->queue.dequeue_batch(&batch, 1, 64 * 1024);
            }
        });
    }

    std::atomic<long> sweeps{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&] {
            while (!stop) {
                room.deliver_to_all("sender", "hello");
                ++sweeps;
            }
        });
    }

    // Visitors that got a delivery before they left: the race the test is
    // about was run that many times.
    std::atomic<long> reached{0};
    std::vector<std::vector<std::unique_ptr<GuardedUser>>> visitors(CHURNERS);
    std::vector<std::thread> churners;
    for (int c = 0; c < CHURNERS; ++c) {
        churners.emplace_back([&, c] {
            for (int v = 0; v < VISITS_PER_CHURNER; ++v) {
                visitors[c].push_back(std::make_unique<GuardedUser>("v"));
                GuardedUser& visitor = *visitors[c].back();
                ASSERT_NE(visitor.user(), nullptr) << "mmap failed";
                room.add_user(visitor.user());
                std::this_thread::yield();
                room.remove_user(visitor.user());
                if (visitor.user()->queue.size() > 0) ++reached;
                visitor.destroy();
            }
        });
    }
    for (std::thread& t : churners) t.join();
    stop = true;
    for (std::thread& t : senders) t.join();
    for (const auto& member : waiting) room.remove_user(member.get());
    for (std::thread& t : consumers) t.join();

    EXPECT_GT(sweeps, 0);
    EXPECT_GT(reached, 0) << "no visitor was ever delivered to: the test shows nothing";
}

}  // namespace
