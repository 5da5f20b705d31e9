// The fan-out of other servers' lines: a room whose deliveries are held up
// holds up no other room, every room's lines go out in the order posted
// however many threads serve them, and a room whose backlog passes its
// bound is cut off once and its backlog dropped, instead of growing.
#include "remote_fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

constexpr seconds WAIT{20};

ClusterLine line_in(const std::string& room, const std::string& text) {
    ClusterLine line;
    line.room = room;
    line.sender = "alice";
    line.text = text;
    return line;
}

// What the fan-out delivered and cut, with a gate that holds every delivery
// to one room until it is opened.
class Recorder {
  public:
    explicit Recorder(std::string held_room = "") : m_held_room(std::move(held_room)) {}

    void deliver(const ClusterLine& line) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (line.room == m_held_room) {
            ++m_held_waiting;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            --m_held_waiting;
        }
        m_delivered[line.room].push_back(line.text);
        m_changed.notify_all();
    }

    void cut_off(const std::string& room) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cut.push_back(room);
    }

    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    // True once room has count deliveries, within WAIT.
    bool wait_for(const std::string& room, std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, WAIT, [&] { return m_delivered[room].size() >= count; });
    }

    // True once a delivery to the held room is waiting at the gate.
    bool wait_for_held() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, WAIT, [&] { return m_held_waiting > 0; });
    }

    std::vector<std::string> delivered(const std::string& room) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered[room];
    }
    std::vector<std::string> cut() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cut;
    }

  private:
    const std::string m_held_room;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_held_waiting = 0;
    std::map<std::string, std::vector<std::string>> m_delivered;
    std::vector<std::string> m_cut;
};

struct Fanout {
    Fanout(Recorder* recorder, std::size_t threads,
           std::size_t max_backlog = RemoteFanout::MAX_ROOM_BACKLOG_BYTES)
        : fanout([recorder](const ClusterLine& line) { recorder->deliver(line); },
                 [recorder](const std::string& room) { recorder->cut_off(room); }, threads,
                 "Cluster link to test", max_backlog) {
        EXPECT_EQ(fanout.start(), 0);
    }
    RemoteFanout fanout;
};

TEST(RemoteFanoutTest, HeldRoomHoldsUpNoOtherRoom) {
    Recorder recorder("busy");
    {
        Fanout served(&recorder, 2);
        for (int i = 0; i < 40; ++i) served.fanout.post(line_in("busy", std::to_string(i)));
        ASSERT_TRUE(recorder.wait_for_held());
        // Posted after forty lines of the held room, delivered before them.
        served.fanout.post(line_in("quiet", "q1"));
        served.fanout.post(line_in("quiet", "q2"));
        EXPECT_TRUE(recorder.wait_for("quiet", 2));
        EXPECT_TRUE(recorder.delivered("busy").empty());

        recorder.open();
        EXPECT_TRUE(recorder.wait_for("busy", 40));
    }
    std::vector<std::string> in_order;
    for (int i = 0; i < 40; ++i) in_order.push_back(std::to_string(i));
    EXPECT_EQ(recorder.delivered("busy"), in_order);
    EXPECT_EQ(recorder.delivered("quiet"), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_TRUE(recorder.cut().empty());
}

TEST(RemoteFanoutTest, EveryRoomsLinesGoOutInTheOrderPosted) {
    constexpr int ROOMS = 20;
    constexpr int LINES = 300;
    for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Recorder recorder;
        {
            Fanout served(&recorder, threads);
            for (int i = 0; i < LINES; ++i) {
                for (int room = 0; room < ROOMS; ++room) {
                    served.fanout.post(line_in("room" + std::to_string(room), std::to_string(i)));
                }
            }
            for (int room = 0; room < ROOMS; ++room) {
                EXPECT_TRUE(recorder.wait_for("room" + std::to_string(room), LINES));
            }
        }
        std::vector<std::string> in_order;
        for (int i = 0; i < LINES; ++i) in_order.push_back(std::to_string(i));
        for (int room = 0; room < ROOMS; ++room) {
            EXPECT_EQ(recorder.delivered("room" + std::to_string(room)), in_order) << room;
        }
    }
}

TEST(RemoteFanoutTest, RoomPastItsBoundIsCutOffOnceAndItsBacklogDropped) {
    Recorder recorder("busy");
    const std::string text(100, 'x');
    // Room for the lines of nine posts beside the one held at the gate.
    const std::size_t line_size = line_in("busy", text).room.size() + 5 + text.size();
    {
        Fanout served(&recorder, 2, 9 * line_size);
        served.fanout.post(line_in("busy", text));
        ASSERT_TRUE(recorder.wait_for_held());
        for (int i = 0; i < 9; ++i) served.fanout.post(line_in("busy", text));
        EXPECT_TRUE(recorder.cut().empty());
        served.fanout.post(line_in("busy", "one too many"));
        EXPECT_EQ(recorder.cut(), (std::vector<std::string>{"busy"}));
        // The room goes on with the lines that come after the cut; another
        // room never noticed.
        served.fanout.post(line_in("busy", "after"));
        served.fanout.post(line_in("quiet", "q"));
        EXPECT_TRUE(recorder.wait_for("quiet", 1));
        recorder.open();
        EXPECT_TRUE(recorder.wait_for("busy", 2));
    }
    EXPECT_EQ(recorder.delivered("busy"), (std::vector<std::string>{text, "after"}));
    EXPECT_EQ(recorder.cut(), (std::vector<std::string>{"busy"}));
}

}  // namespace
