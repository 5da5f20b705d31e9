// chathub's start with TLS options: each file that cannot serve, and each
// option without what it needs, ends it at once with status 1 and one line
// that names the file and why; a start that goes on may warn first.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace tls_tests {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT = test_support::scaled(milliseconds(10000));
// The user nobody: one whom a file of mode 000 is closed to.
constexpr uid_t NOBODY = 65534;

struct StartCase {
    std::string what;
    std::vector<std::string> arguments;  // before the port
    // All of standard error, without its line feed; where it ends in ": ",
    // OpenSSL's reason follows, in words of its version.
    std::string line;
    bool as_nobody;  // run by a user the files are closed to
};

// True when text is line and a line feed, or where line ends in ": ", line,
// a reason and a line feed.
bool is_the_line(const std::string& text, const std::string& line) {
    const bool reason_follows = line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0;
    if (!reason_follows) return text == line + "\n";
    return text.rfind(line, 0) == 0 && text.size() > line.size() + 1 && text.back() == '\n' &&
           text.find('\n') == text.size() - 1;
}

class TlsStartupTest : public TlsTest {
  protected:
    // A file of the certificates' folder holding text, of mode mode.
    std::string file_with(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = certificates().folder() + "/" + name;
        std::ofstream(path) << text;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(TlsStartupTest, UnusableFilesAndLoneOptionsEndTheStartWithTheirLine) {
    const std::string cert = certificates().server().certificate;
    const std::string key = certificates().server().key;
    const std::string other_key = certificates().client("someone").key;
    const std::string missing = certificates().folder() + "/missing.pem";
    const std::string not_pem = file_with("not-pem.pem", "no certificate here\n");
    std::ifstream source(cert);
    const std::string closed =
        file_with("closed.pem", std::string(std::istreambuf_iterator<char>(source), {}), 0);
    const std::string tls_port = std::to_string(test_support::pick_free_port());
    const std::vector<StartCase> cases{
        {"a missing certificate",
         {"--tls-port", tls_port, "--tls-cert", missing, "--tls-key", key},
         "Could not read TLS certificate file " + missing + ": No such file or directory",
         false},
        {"an unreadable certificate",
         {"--tls-port", tls_port, "--tls-cert", closed, "--tls-key", key},
         "Could not read TLS certificate file " + closed + ": Permission denied",
         true},
        {"a certificate that is not PEM",
         {"--tls-port", tls_port, "--tls-cert", not_pem, "--tls-key", key},
         "TLS certificate file " + not_pem + ": ",
         false},
        {"a missing key",
         {"--tls-port", tls_port, "--tls-cert", cert, "--tls-key", missing},
         "Could not read TLS key file " + missing + ": No such file or directory",
         false},
        {"a key that is not PEM",
         {"--tls-port", tls_port, "--tls-cert", cert, "--tls-key", not_pem},
         "TLS key file " + not_pem + ": ",
         false},
        {"a key of another certificate",
         {"--tls-port", tls_port, "--tls-cert", cert, "--tls-key", other_key},
         "TLS key file " + other_key + " does not match the certificate in " + cert,
         false},
        {"a missing client CA",
         {"--tls-port", tls_port, "--tls-cert", cert, "--tls-key", key, "--tls-client-ca", missing},
         "Could not read TLS client CA file " + missing + ": No such file or directory",
         false},
        {"--tls-cert alone", {"--tls-cert", cert}, "--tls-cert needs --tls-port", false},
        {"--tls-key alone", {"--tls-key", key}, "--tls-key needs --tls-port", false},
        {"--tls-client-ca alone",
         {"--tls-client-ca", certificates().ca()},
         "--tls-client-ca needs --tls-port",
         false},
        {"--tls-listen alone",
         {"--tls-listen", "127.0.0.1"},
         "--tls-listen needs --tls-port",
         false},
        {"--tls-port without files",
         {"--tls-port", tls_port},
         "--tls-port needs --tls-cert and --tls-key",
         false},
        {"--tls-port without a key",
         {"--tls-port", tls_port, "--tls-cert", cert},
         "--tls-port needs --tls-cert and --tls-key",
         false},
    };
    ASSERT_TRUE(certificates().ok()) << certificates().why();
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{test_support::chathub_path()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(std::to_string(test_support::pick_free_port()));
        test_support::ChildProcess::Options options;
        options.pipe_stdin = false;
        // Root reads a file of mode 000 all the same: the server runs as
        // nobody then, to whom the folder of the files is closed as well.
        if (c.as_nobody && geteuid() == 0) {
            options.before_exec = [] {
                if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(127);
            };
        }
        test_support::ChildProcess server(argv, options);
        EXPECT_EQ(server.wait_exit(EXIT_TIMEOUT), 1);
        EXPECT_TRUE(is_the_line(server.stderr_text(), c.line)) << server.stderr_text();
    }
}

struct WarningCase {
    std::string what;
    mode_t key_mode;
    bool client_ca;
    std::vector<std::string> arguments;  // more, before the port
    std::string warning;  // all of standard error once serving; PORT and KEY stand for those
};

TEST_F(TlsStartupTest, AStartThatGoesOnWarnsOfWhatOthersMayDo) {
    const std::vector<WarningCase> cases{
        {"a key its group may read",
         0640,
         false,
         {},
         "Warning: TLS key file KEY may be read by its group or by others (mode 640)\n"},
        {"a key others may read",
         0604,
         false,
         {},
         "Warning: TLS key file KEY may be read by its group or by others (mode 604)\n"},
        {"client certificates with the plain port open to all",
         0600,
         true,
         {},
         "Warning: TLS logins need a certificate, but the plain port PORT is open beyond "
         "loopback, where anyone may log in under any name\n"},
        {"client certificates with the plain port on loopback",
         0600,
         true,
         {"--listen", "127.0.0.1"},
         ""},
        {"a key its owner alone may read", 0600, false, {}, ""},
    };
    std::ifstream source(certificates().server().key);
    const std::string key_text(std::istreambuf_iterator<char>(source), {});
    const TestCertificates::Pair alice = certificates().client("alice");
    ASSERT_TRUE(certificates().ok()) << certificates().why();
    int made = 0;
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TestCertificates::Pair pair{
            certificates().server().certificate,
            file_with("key-" + std::to_string(made++) + ".key", key_text, c.key_mode)};
        std::vector<std::string> arguments = c.arguments;
        if (c.client_ca)
            arguments.insert(arguments.end(), {"--tls-client-ca", certificates().ca()});
        ChathubProcess& server = start_server(arguments, &pair);
        // A TLS login served: the server got past every warning.
        auto context =
            client_context(certificates().ca(), c.client_ca ? alice : TestCertificates::Pair());
        ASSERT_TRUE(context);
        EXPECT_TRUE(tls_logged_in(server.tls_port(), *context, "slogin", "alice"));
        std::string warning = c.warning;
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"PORT", std::to_string(server.port())},
              {"KEY", pair.key}}) {
            const std::size_t at = warning.find(name);
            if (at != std::string::npos) warning.replace(at, name.size(), value);
        }
        EXPECT_EQ(server.process().stderr_text(), warning);
    }
}

}  // namespace
}  // namespace tls_tests
