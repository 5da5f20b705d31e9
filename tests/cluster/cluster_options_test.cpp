// The command line of a cluster server: the Redis address (IPv6 in
// brackets), the password read from a file and never shown, and a build
// without hiredis that says so.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cluster_fixture.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::next;
using chathub_test::receiver_in;
using chathub_test::sender_in;

// The upper limit for each wait here, both for a run's exit and for a line on stderr. A wait that
// succeeds ends early, so a larger value slows down only failing tests.
constexpr milliseconds WAIT = test_support::scaled(milliseconds(10000));

// chathub run with arguments; its exit status, its stderr in *errors.
std::optional<int> run_chathub(const std::vector<std::string>& arguments, std::string* errors) {
    // The program's own path comes first, as argv[0], so callers list only the options and the
    // port.
    std::vector<std::string> argv{test_support::chathub_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.pipe_stdin = false;
    ChildProcess chathub(argv, options);
    // The exit is awaited before stderr is read, so that the exact comparisons below see the whole
    // output. An empty status is unequal to 1, so a run without an exit status fails its test.
    const std::optional<int> status = chathub.wait_exit(WAIT);
    *errors = chathub.stderr_text();
    return status;
}

// A file holding text, removed when this handle dies.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& text) {
        // mkstemp writes the unique name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/chathub-cluster-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        m_path = name;
        // A short write counts as a failure too: a server given half a password would be refused
        // for the wrong reason.
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd);
            throw std::runtime_error("write failed");
        }
        close(fd);
    }
    // Servers get only the path, so a test must keep the handle in scope until they have read the
    // file.
    ~TemporaryFile() { unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// A line sent on one server reaches a receiver on the other.
void expect_line_crosses(int from_port, int to_port) {
    // The receiver joins first, since a line sent before it was in the room would not be delivered
    // to it.
    auto bob = receiver_in(to_port, "bob", "lobby");
    auto alice = sender_in(from_port, "alice", "lobby");
    // A failed ASSERT returns from this helper only, which must therefore be void; the calling
    // test is marked as failed but goes on.
    ASSERT_TRUE(bob && alice);
    // This reply also shows that the sender's link is up: with the link down it would be the "this
    // server only" error.
    EXPECT_EQ(ask(*alice, "sendall", "across"), "ok:message sent");
    EXPECT_EQ(next(*bob), delivery("lobby", "alice", "across"));
}

class ClusterOptionsTest : public ClusterTest {};

TEST_F(ClusterOptionsTest, AddressesOfAnotherFormAreRefused) {
    const std::string port = std::to_string(test_support::pick_free_port());
    // In turn: no port, an IPv6 address without brackets, no colon after the bracket, port 0, and
    // an empty host.
    for (const char* address : {"redis", "::1:6379", "[::1]6379", "localhost:0", ":6379"}) {
        std::string errors;
        EXPECT_EQ(run_chathub({"--cluster", address, port}, &errors), 1) << address;
        EXPECT_EQ(errors, std::string("Invalid cluster address: ") + address +
                              " (HOST:PORT, or [IPV6]:PORT)\n");
    }
}

TEST_F(ClusterOptionsTest, IncompleteCommandLinesShowTheUsage) {
    const std::string port = std::to_string(test_support::pick_free_port());
    // In turn: an option without its value, the same after a port, no port at all, and one port
    // too many.
    const std::vector<std::vector<std::string>> cases = {
        {"--cluster"},
        {port, "--cluster"},
        {"--cluster", "127.0.0.1:6379"},
        {"--cluster", "127.0.0.1:6379", port, port},
    };
    for (const auto& arguments : cases) {
        std::string errors;
        EXPECT_EQ(run_chathub(arguments, &errors), 1);
        EXPECT_EQ(errors, "Usage: chathub <port>\n");
    }
    std::string errors;
    // The path does not exist, yet the complaint is about the missing --cluster, so that check has
    // to come before the file is read.
    EXPECT_EQ(run_chathub({"--cluster-password-file", "/nonexistent", port}, &errors), 1);
    EXPECT_EQ(errors, "--cluster-password-file needs --cluster\n");
    EXPECT_EQ(
        run_chathub({"--cluster", "127.0.0.1:6379", "--cluster-user", "chathub", port}, &errors),
        1);
    EXPECT_EQ(errors, "--cluster-user needs --cluster-password-file\n");
}

TEST_F(ClusterOptionsTest, PasswordComesFromTheFileAndIsNeverShown) {
    const std::string password = "pw-8c1f2e";
    RedisOptions options;
    options.password = password;
    RedisProcess redis(options);
    // The file ends in a line feed that Redis's password lacks, so the link comes up only if the
    // server drops it.
    const TemporaryFile file(password + "\n");
    const std::string address = "127.0.0.1:" + std::to_string(redis.port());
    ChathubProcess& first = add_server(address, {"--cluster-password-file", file.path()});
    ChathubProcess& second = add_server(address, {"--cluster-password-file", file.path()});
    expect_line_crosses(first.port(), second.port());
    EXPECT_EQ(first.process().stderr_text(), "");

    // A wrong one is reported, as Redis's refusal, without either password.
    const TemporaryFile wrong("wrong-" + password);
    ChathubProcess& refused = add_server(address, {"--cluster-password-file", wrong.path()});
    // Waiting for the report first gives the search below something to search; on an empty stderr
    // it would prove nothing.
    EXPECT_TRUE(refused.process().wait_for_stderr(
        "Cluster link to " + address + " lost: authentication failed", WAIT));
    // The wrong password is "wrong-" followed by the right one, so this one search finds either of
    // them.
    EXPECT_EQ(refused.process().stderr_text().find(password), std::string::npos);
    // A refused link does not end the server: it still takes logins and serves its own clients.
    auto alice = sender_in(refused.port(), "alice", "lobby");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "sendall", "locked out"),
              "err:message sent to this server only: cluster link down");

    // Without a password Redis refuses the link too.
    ChathubProcess& without = add_server(address);
    EXPECT_TRUE(without.process().wait_for_stderr("Cluster link to " + address + " lost: ", WAIT));
}

// A Redis user that may do no more than the link needs (the one the README
// shows) carries the chat; another user's name is refused as a wrong
// password is.
TEST_F(ClusterOptionsTest, AclUserWithOnlyTheLinksRightsCarriesTheChat) {
    const std::string password = "pw-5d09a1";
    RedisOptions options;
    // The default user has a different password, so a server that ignored --cluster-user and sent
    // only the file's password would be refused.
    options.password = "default-user-" + password;
    // Redis applies these rules from left to right, so "-@all" must stand before the commands it
    // leaves allowed. A command the link comes to need has to be added here.
    options.users = {{"chathub", "on", ">" + password, "resetchannels", "&chathub:*", "resetkeys",
                      "~chathub:who:*", "-@all", "+publish", "+subscribe", "+unsubscribe", "+ping",
                      "+time", "+hset", "+hgetall", "+hdel", "+expire"}};
    RedisProcess redis(options);
    const TemporaryFile file(password + "\n");
    const std::string address = "127.0.0.1:" + std::to_string(redis.port());
    const std::vector<std::string> as_chathub{"--cluster-user", "chathub",
                                              "--cluster-password-file", file.path()};
    ChathubProcess& first = add_server(address, as_chathub);
    ChathubProcess& second = add_server(address, as_chathub);
    // This exercises publish and subscribe; the "who" below needs the rights to the hash commands
    // and keys.
    expect_line_crosses(first.port(), second.port());
    // And the names each server keeps for "who".
    auto asker = sender_in(first.port(), "asker", "den");
    auto other = receiver_in(second.port(), "other", "den");
    ASSERT_TRUE(asker && other);
    const std::string both = "ok:den: 2 here: asker other";
    // Asked until it matches, as the other server's name may show up a little after its join.
    EXPECT_EQ(chathub_test::who_until(*asker, both, WAIT), both);
    EXPECT_EQ(first.process().stderr_text(), "");
    EXPECT_EQ(second.process().stderr_text(), "");

    // The password is the right one here, so only the user's name can be the cause of the refusal.
    ChathubProcess& stranger =
        add_server(address, {"--cluster-user", "nobody", "--cluster-password-file", file.path()});
    EXPECT_TRUE(stranger.process().wait_for_stderr(
        "Cluster link to " + address + " lost: authentication failed", WAIT));
    EXPECT_EQ(stranger.process().stderr_text().find(password), std::string::npos);
}

TEST_F(ClusterOptionsTest, UnreadablePasswordFileEndsTheServer) {
    std::string errors;
    EXPECT_EQ(run_chathub({"--cluster", "127.0.0.1:6379", "--cluster-password-file",
                           "/nonexistent/password", std::to_string(test_support::pick_free_port())},
                          &errors),
              1);
    EXPECT_EQ(errors,
              "Could not read cluster password file /nonexistent/password: No such file or "
              "directory\n");
    // Once its line feed is dropped nothing is left, which is reported apart from a file that
    // cannot be read.
    const TemporaryFile empty("\n");
    EXPECT_EQ(run_chathub({"--cluster", "127.0.0.1:6379", "--cluster-password-file", empty.path(),
                           std::to_string(test_support::pick_free_port())},
                          &errors),
              1);
    EXPECT_EQ(errors, "Cluster password file " + empty.path() + " is empty\n");
}

TEST_F(ClusterOptionsTest, Ipv6AddressInBrackets) {
    RedisOptions options;
    options.also_ipv6 = true;
    // A pointer, so that the Redis can be created inside the try block and still live to the end
    // of the test.
    std::unique_ptr<RedisProcess> redis;
    try {
        redis = std::make_unique<RedisProcess>(options);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "redis-server could not listen on ::1";
    }
    const std::string address = "[::1]:" + std::to_string(redis->port());
    ChathubProcess& first = add_server(address);
    ChathubProcess& second = add_server(address);
    expect_line_crosses(first.port(), second.port());
    EXPECT_EQ(first.process().stderr_text(), "");
}

// A plain TEST, since the ClusterTest fixture skips in exactly the builds this one is for.
TEST(ClusterNotBuiltInTest, ClusterOptionSaysSoAndEnds) {
    if (cluster_built_in()) GTEST_SKIP() << "this build has the cluster link";
    std::string errors;
    // The address and port are well formed, so the build alone is the reason for the exit.
    EXPECT_EQ(
        run_chathub({"--cluster", "127.0.0.1:6379", std::to_string(test_support::pick_free_port())},
                    &errors),
        1);
    EXPECT_EQ(errors, "--cluster: this chathub was built without cluster support (hiredis)\n");
}

}  // namespace
}  // namespace cluster_test
