// Room delivery rules: who among the members gets a queued delivery, and
// what it says.
#include "room.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// What is queued for user now, as "tag:payload" lines; empties the queue.
std::vector<std::string> queued(User& user) {
    // Messages come out in queue order, one line each, so comparing against Lines checks both the
    // order and the number of deliveries.
    std::vector<std::string> lines;
    std::vector<SharedMessage> batch;
    // The size is read once, before the loop, and bounds the number of dequeues. dequeue_batch
    // waits on an empty queue, so calling it until nothing came back would hang the test.
    for (std::size_t n = user.queue.size(); n > 0; --n) {
        batch.clear();
        if (user.queue.dequeue_batch(&batch, 1, 64 * 1024) != 1) break;
        lines.push_back(batch[0]->tag + ":" + batch[0]->payload);
    }
    return lines;
}

using Lines = std::vector<std::string>;

class RoomTest : public testing::Test {
  protected:
    // The body runs once all five users below are constructed, so taking their addresses here is
    // valid. Every test starts with all of them in the lobby.
    RoomTest() {
        for (User* member : {&bob, &bob_again, &alice, &cap_alice, &bob_sender}) {
            lobby.add_user(member);
        }
    }

    Room lobby{"lobby"};
    User bob{"bob", true};
    User bob_again{"bob", true};
    User alice{"alice", true};
    User cap_alice{"Alice", true};
    User bob_sender{"bob", false};  // a sender connection's user
};

TEST_F(RoomTest, SendToAllSkipsEveryMemberOfTheSendersName) {
    // The text holds a colon of its own: it must arrive unsplit after the sender's name, as "a:b".
    lobby.deliver_to_all("alice", "a:b");
    EXPECT_EQ(queued(bob), Lines{"delivery:lobby:alice:a:b"});
    EXPECT_EQ(queued(bob_again), Lines{"delivery:lobby:alice:a:b"});
    EXPECT_EQ(queued(cap_alice), Lines{"delivery:lobby:alice:a:b"});
    EXPECT_EQ(queued(alice), Lines{});
}

TEST_F(RoomTest, SendToUserReachesEveryMemberOfThatNameOnly) {
    lobby.deliver_to_user("alice", "bob", "hi");
    EXPECT_EQ(queued(bob), Lines{"delivery:lobby:alice:hi"});
    EXPECT_EQ(queued(bob_again), Lines{"delivery:lobby:alice:hi"});
    EXPECT_EQ(queued(alice), Lines{});
    EXPECT_EQ(queued(cap_alice), Lines{});

    // A user can address their own name: the skipping of the sender belongs to deliver_to_all
    // alone.
    lobby.deliver_to_user("alice", "alice", "note");
    EXPECT_EQ(queued(alice), Lines{"delivery:lobby:alice:note"});
    EXPECT_EQ(queued(cap_alice), Lines{});
}

TEST_F(RoomTest, SenderUsersAreQueuedNothing) {
    lobby.deliver_to_all("alice", "hello");
    lobby.deliver_to_user("alice", "bob", "hi");
    EXPECT_EQ(bob_sender.queue.size(), 0u);
    // Both sends match bob's name, so his two deliveries show that bob_sender's empty queue comes
    // from being a sender.
    EXPECT_EQ(bob.queue.size(), 2u);
}

TEST_F(RoomTest, MembershipIsOncePerUserAndEndsWithRemoval) {
    // The fixture has already added bob, so this is a second add of the same User. One removal
    // below must still end his membership.
    lobby.add_user(&bob);
    lobby.deliver_to_user("alice", "bob", "once");
    EXPECT_EQ(queued(bob), Lines{"delivery:lobby:alice:once"});

    lobby.remove_user(&bob);
    lobby.remove_user(&bob);  // not a member any more: nothing changes
    lobby.deliver_to_user("alice", "bob", "gone");
    EXPECT_EQ(queued(bob), Lines{});
    // Removal goes by User, not by name, so the other bob gets both texts. The outer parentheses
    // keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(queued(bob_again), (Lines{"delivery:lobby:alice:once", "delivery:lobby:alice:gone"}));
}

TEST(RoomNameTest, DeliveriesOfTheEmptyRoomBeginWithAColon) {
    Room unnamed("");
    User bob("bob", true);
    unnamed.add_user(&bob);
    unnamed.deliver_to_all("alice:", "hi");
    // The line is "delivery:", the empty room name, ":", the sender "alice:", ":", and "hi", which
    // puts two colons together twice.
    EXPECT_EQ(queued(bob), Lines{"delivery::alice::hi"});
    unnamed.remove_user(&bob);
}

}  // namespace
