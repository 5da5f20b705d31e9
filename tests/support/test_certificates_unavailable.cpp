// TestCertificates in a build without OpenSSL: nothing can be made, and the
// TLS tests skip with this reason.
#include "test_certificates.h"

namespace test_support {

TestCertificates::TestCertificates() : m_why("this build has no TLS (built without libssl-dev)") {}

TestCertificates::~TestCertificates() {}

TestCertificates::Pair TestCertificates::client(const std::string&, bool, bool) { return Pair(); }

TestCertificates::Pair TestCertificates::another_server(const std::string&, Variant) {
    return Pair();
}

}  // namespace test_support
