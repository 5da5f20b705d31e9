// The page has the same series whatever the number of users and rooms: no
// label takes a value per user or per room.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "metrics_fixture.h"

namespace chathub_test {
namespace {

constexpr int ROOMS = 100;
constexpr int FEW_USERS = 10;
constexpr int MANY_USERS = 1000;

// The series' names and labels, without their values.
std::vector<std::string> names_of(const Series& series) {
    std::vector<std::string> names;
    for (const auto& entry : series) names.push_back(entry.first);
    return names;
}

class MetricsSeriesTest : public MetricsTest {};

TEST_F(MetricsSeriesTest, TheSeriesAreTheSameForTenAndForAThousandUsers) {
    // A descriptor for each user's connection, in this process too.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < MANY_USERS + 100) {
        GTEST_SKIP() << "the limit on open files (" << limit.rlim_max << ") is below "
                     << MANY_USERS + 100;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? MANY_USERS + 100 : limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::unique_ptr<Connection>> users;
    // Receivers and senders in turn, each in one of the rooms.
    const auto add_users = [&](int count) {
        for (int i = static_cast<int>(users.size()); i < count; ++i) {
            const std::string name = "u" + std::to_string(i);
            const std::string room = "r" + std::to_string(i % ROOMS);
            users.push_back(i % 2 == 0 ? receiver_in(server().port(), name, room)
                                       : sender_in(server().port(), name, room));
            ASSERT_TRUE(users.back()) << name;
        }
    };
    add_users(FEW_USERS);
    const Series few = server().wait_for("chathub_connections{state=\"receiver\"}", FEW_USERS / 2);
    EXPECT_EQ(few.at("chathub_rooms"), FEW_USERS);
    add_users(MANY_USERS);
    ASSERT_EQ(users.size(), static_cast<std::size_t>(MANY_USERS));
    const Series many =
        server().wait_for("chathub_connections{state=\"receiver\"}", MANY_USERS / 2);
    EXPECT_EQ(many.at("chathub_connections{state=\"sender\"}"), MANY_USERS / 2);
    EXPECT_EQ(many.at("chathub_rooms"), ROOMS);
    EXPECT_EQ(names_of(few), names_of(many));
}

}  // namespace
}  // namespace chathub_test
