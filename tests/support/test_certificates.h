// Certificates made for one test run: a CA, another CA, a server
// certificate for localhost, 127.0.0.1 and ::1, and client certificates for
// any name (signed by either CA, valid or expired), all with P-256 keys,
// written as PEM files into a private temporary folder (mode 700, keys 600)
// that goes with the object. No key is ever kept in the repository.
//
// Made with OpenSSL's library; a build without it has this class too, but
// ok() is false and why() says so, for the tests to skip.
//
// Thread safety: none; one test's object, used on its thread.
#pragma once

#include <map>
#include <string>

namespace test_support {

class TestCertificates {
  public:
    struct Pair {
        std::string certificate;  // path of the PEM certificate
        std::string key;          // path of the PEM private key
    };

    TestCertificates();
    ~TestCertificates();  // removes the folder and every file in it

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

    const std::string& folder() const { return m_folder; }
    const std::string& ca() const { return m_ca.certificate; }
    const std::string& other_ca() const { return m_other_ca.certificate; }
    // Signed by ca(): for localhost, 127.0.0.1 and ::1.
    const Pair& server() const { return m_server; }

    // A certificate whose subject's common name is name, signed by ca() or,
    // with by_other_ca, by other_ca(); expired ended a day ago. Made on
    // first ask; empty paths (and why() set) when that failed.
    Pair client(const std::string& name, bool by_other_ca = false, bool expired = false);

    // What another server certificate is made to be.
    enum class Variant {
        FOR_THIS_HOST,     // valid, for the names of server()
        EXPIRED,           // for the names of server(), ended a day ago
        FOR_ANOTHER_HOST,  // valid, for elsewhere.test alone
    };

    // Another server certificate, signed by ca(), whose subject's common
    // name is common_name: for telling a reloaded certificate from the
    // first one, or for a client to refuse. Made on first ask; empty paths
    // (and why() set) when that failed.
    Pair another_server(const std::string& common_name, Variant variant = Variant::FOR_THIS_HOST);

  private:
    std::string m_folder;
    std::string m_why;
    Pair m_ca;
    Pair m_other_ca;
    Pair m_server;
    std::map<std::string, Pair> m_made;  // by file stem
};

}  // namespace test_support
