// What chathub tells the service manager that started it, seen from that
// manager's side of NOTIFY_SOCKET: READY=1 once every listener accepts and
// never when one could not be opened, a STATUS= line that follows the
// connections and rooms, RELOADING=1 (with the time) and READY=1 around a
// SIGHUP, with TLS or without (when there is nothing to reload and the
// server must live on all the same), and STOPPING=1 before a signal ends it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "notify_socket.h"
#include "service_notifier.h"
#include "test_certificates.h"

namespace service_test {
namespace {

using chathub_test::logged_in;
using chathub_test::receiver_in;
using test_support::ChathubProcess;
using test_support::ChildProcess;
using test_support::milliseconds;
using test_support::TestCertificates;

constexpr milliseconds WAIT = test_support::scaled(milliseconds(10000));

unsigned long long monotonic_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

bool accepts(int port) {
    const int fd = test_support::connect_raw(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

class ServiceNoticesTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!service_notices_built_in()) {
            GTEST_SKIP() << "built without libsystemd (libsystemd-dev): no notices to see";
        }
    }

    // The TLS options for a TLS port, or empty (with a skip) in a build
    // without TLS.
    std::vector<std::string> tls_options(int tls_port) {
        if (!m_certificates.ok()) return {};
        return {"--tls-port", std::to_string(tls_port),
                "--tls-cert", m_certificates.server().certificate,
                "--tls-key",  m_certificates.server().key};
    }

    ChildProcess::Options notified() const {
        ChildProcess::Options options;
        options.pipe_stdin = false;
        options.environment = {m_socket.environment()};
        return options;
    }

    // A chathub told to notify the socket, started with arguments before
    // the port (and with TLS when asked), once it has said it is ready;
    // EXPECTs READY=1 as its first notice, and every listener accepting
    // when it comes. m_port and m_tls_port are its ports.
    std::unique_ptr<ChildProcess> start_ready(bool tls) {
        std::unique_ptr<ChildProcess> chathub;
        m_port = test_support::on_free_port([&](int port) {
            std::vector<std::string> argv{test_support::chathub_path()};
            m_tls_port = -1;
            if (tls) {
                m_tls_port = test_support::pick_free_port();
                if (m_tls_port < 0 || m_tls_port == port) return false;
                const std::vector<std::string> options = tls_options(m_tls_port);
                argv.insert(argv.end(), options.begin(), options.end());
            }
            argv.push_back(std::to_string(port));
            chathub = std::make_unique<ChildProcess>(argv, notified());
            const std::optional<std::string> first = m_socket.next(WAIT);
            if (!first) {
                // Lost a port to someone else, or never said it was ready.
                chathub->wait_exit(WAIT);
                if (chathub->stderr_text().find("Could not listen") != std::string::npos) {
                    return false;
                }
                ADD_FAILURE() << "no notice within the wait: " << chathub->stderr_text();
                return true;
            }
            EXPECT_EQ(*first, "READY=1\nSTATUS=0 connections, 0 rooms");
            EXPECT_TRUE(accepts(port)) << "ready before port " << port << " accepts";
            EXPECT_TRUE(!tls || accepts(m_tls_port)) << "ready before TLS port accepts";
            return true;
        });
        return chathub;
    }

    TestCertificates m_certificates;
    NotifySocket m_socket;
    int m_port = -1;
    int m_tls_port = -1;
};

TEST_F(ServiceNoticesTest, ReadyComesOnlyOnceEveryListenerAccepts) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with TLS" : "without TLS");
        if (tls && !m_certificates.ok()) continue;
        auto chathub = start_ready(tls);
        ASSERT_TRUE(chathub && chathub->running());
    }
    if (!m_certificates.ok()) GTEST_SKIP() << "only without TLS: " << m_certificates.why();
}

// A listener that cannot be opened, the plain one or the TLS one: the
// server ends, and never says it was ready.
TEST_F(ServiceNoticesTest, NoReadyWhenAListenerCannotBeOpened) {
    ChathubProcess holder;  // holds the port taken from the other
    for (const bool tls_taken : {false, true}) {
        SCOPED_TRACE(tls_taken ? "TLS port taken" : "plain port taken");
        if (tls_taken && !m_certificates.ok()) continue;
        std::vector<std::string> argv{test_support::chathub_path()};
        int port = holder.port();
        if (tls_taken) {
            const std::vector<std::string> options = tls_options(holder.port());
            argv.insert(argv.end(), options.begin(), options.end());
            port = test_support::pick_free_port();
        }
        argv.push_back(std::to_string(port));
        ChildProcess chathub(argv, notified());
        EXPECT_EQ(chathub.wait_exit(WAIT), 1);
        EXPECT_NE(
            chathub.stderr_text().find("Could not listen on port " + std::to_string(holder.port())),
            std::string::npos)
            << chathub.stderr_text();
        EXPECT_EQ(m_socket.next(milliseconds(0)), std::nullopt);
    }
    if (!m_certificates.ok()) GTEST_SKIP() << "only without TLS: " << m_certificates.why();
}

TEST_F(ServiceNoticesTest, StatusFollowsTheConnectionsAndRooms) {
    auto chathub = start_ready(false);
    ASSERT_TRUE(chathub);
    auto alice = receiver_in(m_port, "alice", "lobby");
    ASSERT_TRUE(alice);
    EXPECT_TRUE(m_socket.next_starting("STATUS=1 connection, 1 room", WAIT));
    auto bob = receiver_in(m_port, "bob", "kitchen");
    auto carol = logged_in(m_port, "slogin", "carol");
    ASSERT_TRUE(bob && carol);
    EXPECT_TRUE(m_socket.next_starting("STATUS=3 connections, 2 rooms", WAIT));
    alice.reset();
    bob.reset();
    carol.reset();
    EXPECT_TRUE(m_socket.next_starting("STATUS=0 connections, 0 rooms", WAIT));
}

// With TLS the files are read again; without, there is nothing to read, but
// the server, told to reload as systemctl reload tells it, must not die of
// it. Either way the reload is framed by its notices, and the server serves
// on.
TEST_F(ServiceNoticesTest, ReloadIsFramedByReloadingAndReady) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with TLS" : "without TLS");
        if (tls && !m_certificates.ok()) continue;
        auto chathub = start_ready(tls);
        ASSERT_TRUE(chathub);
        auto alice = logged_in(m_port, "slogin", "alice");
        ASSERT_TRUE(alice);
        for (int reload = 0; reload < 2; ++reload) {
            const unsigned long long before = monotonic_microseconds();
            ASSERT_EQ(kill(chathub->pid(), SIGHUP), 0);
            const std::optional<std::string> reloading = m_socket.next_starting("RELOADING=", WAIT);
            const unsigned long long after = monotonic_microseconds();
            ASSERT_TRUE(reloading);
            const std::string stamp_start = "RELOADING=1\nMONOTONIC_USEC=";
            ASSERT_EQ(reloading->rfind(stamp_start, 0), 0u) << *reloading;
            const unsigned long long stamp = std::stoull(reloading->substr(stamp_start.size()));
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            // Then ready again, with the status brought up to date.
            const std::optional<std::string> ready = m_socket.next_starting("READY=", WAIT);
            ASSERT_TRUE(ready);
            EXPECT_EQ(ready->rfind("READY=1\nSTATUS=", 0), 0u) << *ready;
            EXPECT_NE(ready->find(" connection"), std::string::npos) << *ready;
        }
        EXPECT_TRUE(logged_in(m_port, "slogin", "bob"));
        EXPECT_TRUE(chathub->running());
        EXPECT_EQ(chathub->stderr_text(), "");
    }
    if (!m_certificates.ok()) GTEST_SKIP() << "only without TLS: " << m_certificates.why();
}

// Started by hand (no NOTIFY_SOCKET), a server without TLS lives through
// SIGHUP too.
TEST(ServiceSignalsTest, HangupWithoutAManagerLeavesTheServerServing) {
    ChathubProcess chathub;
    ASSERT_EQ(kill(chathub.process().pid(), SIGHUP), 0);
    ASSERT_EQ(kill(chathub.process().pid(), SIGHUP), 0);
    // A default action would have ended it before the login is answered.
    EXPECT_TRUE(logged_in(chathub.port(), "slogin", "alice"));
    EXPECT_TRUE(chathub.process().running());
    EXPECT_EQ(chathub.process().stderr_text(), "");
}

TEST_F(ServiceNoticesTest, StoppingComesBeforeASignalEndsTheServer) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        auto chathub = start_ready(false);
        ASSERT_TRUE(chathub);
        ASSERT_EQ(kill(chathub->pid(), signal_number), 0);
        EXPECT_EQ(m_socket.next_starting("STOPPING=", WAIT),
                  std::optional<std::string>("STOPPING=1"));
        // Ended by the signal, as it would have been without a manager.
        EXPECT_EQ(chathub->wait_exit(WAIT), -signal_number);
    }
}

}  // namespace
}  // namespace service_test
