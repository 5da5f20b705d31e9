/*
 * Builds X.509 certificates with OpenSSL and keeps them as PEM files in a temporary folder owned
 * by the object. The constructor makes two self-signed CAs and a server certificate; client()
 * makes further ones when asked and remembers them in m_made by file stem. Each goes through
 * make_pair, which reads the issuer back from its files, generates a key, has make_certificate
 * build and sign, and writes the result with write_pair. An issuer's files must therefore exist
 * before anything is signed by it. Failures are reported through m_why, which ok() tests for being
 * empty.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace test_support {
namespace {

// X509_gmtime_adj counts in seconds from now: -10 days is -10 * 86400 = -864000.
constexpr long DAY_SECONDS = 24 * 60 * 60;

// Null on failure; the caller frees the key.
EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// Writes key (mode 600) and certificate to stem.key and stem.pem in folder.
bool write_pair(const std::string& folder, const std::string& stem, EVP_PKEY* key,
                X509* certificate, TestCertificates::Pair* pair) {
    // The paths are filled in before anything is written, so after a failure they may name missing
    // or partial files; client() returns an empty Pair then.
    pair->certificate = folder + "/" + stem + ".pem";
    pair->key = folder + "/" + stem + ".key";
    FILE* key_file = std::fopen(pair->key.c_str(), "wb");
    if (key_file == nullptr) return false;
    (void)chmod(pair->key.c_str(), 0600);
    // No cipher and no passphrase: the key is stored unencrypted, so read_pair can load it without
    // a prompt.
    const bool key_written =
        PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(key_file);
    FILE* certificate_file = std::fopen(pair->certificate.c_str(), "wb");
    if (certificate_file == nullptr) return false;
    const bool certificate_written = PEM_write_X509(certificate_file, certificate) == 1;
    std::fclose(certificate_file);
    return key_written && certificate_written;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    // The context gives OpenSSL the certificates that some values are computed from: "hash" uses
    // the subject's public key, "keyid" the issuer's key identifier. The public key must be set
    // before this is called.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension != nullptr) {
        // X509_add_ext stores a copy, at the end for -1, so the extension is still ours to free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

// A certificate for key with common name cn, valid from from_days to
// to_days (days from now), signed by issuer_key as issuer (itself when
// issuer is null); alt_names and is_ca as its extensions say.
X509* make_certificate(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                       long from_days, long to_days, const char* alt_names, bool is_ca) {
    // Shared by all certificates of the process, so neither CA gives the same serial number twice.
    static long serial = 1;
    X509* certificate = X509_new();
    // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), from_days * DAY_SECONDS);
    X509_gmtime_adj(X509_getm_notAfter(certificate), to_days * DAY_SECONDS);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the subject's name has to be
    // filled in before this point.
    X509* const signer = issuer != nullptr ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    add_extension(certificate, signer, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (is_ca) add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    // Refers to the identifier that the CA received from the line above when it was made itself.
    if (!is_ca) add_extension(certificate, signer, NID_authority_key_identifier, "keyid");
    if (alt_names != nullptr) add_extension(certificate, signer, NID_subject_alt_name, alt_names);
    // Signing comes last because the signature covers every field and extension; a change after it
    // would make verification fail.
    X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return certificate;
}

// Reads back a certificate and key written by write_pair.
bool read_pair(const TestCertificates::Pair& pair, X509** certificate, EVP_PKEY** key) {
    // Both outputs must be null on entry, as the result is judged by them alone. What was read
    // belongs to the caller.
    FILE* certificate_file = std::fopen(pair.certificate.c_str(), "rb");
    FILE* key_file = std::fopen(pair.key.c_str(), "rb");
    if (certificate_file != nullptr)
        *certificate = PEM_read_X509(certificate_file, nullptr, nullptr, nullptr);
    if (key_file != nullptr) *key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
    if (certificate_file != nullptr) std::fclose(certificate_file);
    if (key_file != nullptr) std::fclose(key_file);
    return *certificate != nullptr && *key != nullptr;
}

// Makes stem's pair in folder, signed by issuer (null: self-signed CA).
bool make_pair(const std::string& folder, const std::string& stem, const std::string& cn,
               const TestCertificates::Pair* issuer, long from_days, long to_days,
               const char* alt_names, bool is_ca, TestCertificates::Pair* pair) {
    // Left null for a CA, which make_certificate takes as self-signed; the free calls below accept
    // null too.
    X509* issuer_certificate = nullptr;
    EVP_PKEY* issuer_key = nullptr;
    if (issuer != nullptr && !read_pair(*issuer, &issuer_certificate, &issuer_key)) return false;
    EVP_PKEY* key = new_key();
    bool ok = key != nullptr;
    if (ok) {
        X509* certificate = make_certificate(key, cn, issuer_certificate, issuer_key, from_days,
                                             to_days, alt_names, is_ca);
        ok = write_pair(folder, stem, key, certificate, pair);
        X509_free(certificate);
    }
    EVP_PKEY_free(key);
    X509_free(issuer_certificate);
    EVP_PKEY_free(issuer_key);
    return ok;
}

// Host and address checks go by this list: a certificate with the common name "reloaded" still
// passes for 127.0.0.1. The last entry is "IP:" followed by ::1.
const char* const SERVER_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

TestCertificates::TestCertificates() {
    char pattern[] = "/tmp/chathub-certificates-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_why = "cannot make a temporary folder";
        return;
    }
    m_folder = pattern;
    // The order matters: the server's certificate is signed with the files of m_ca. The first
    // failure skips the rest.
    if (!make_pair(m_folder, "ca", "chathub test CA", nullptr, -1, 30, nullptr, true, &m_ca) ||
        !make_pair(m_folder, "other-ca", "another test CA", nullptr, -1, 30, nullptr, true,
                   &m_other_ca) ||
        !make_pair(m_folder, "server", "localhost", &m_ca, -1, 30, SERVER_NAMES, false,
                   &m_server)) {
        m_why = "cannot make the test certificates with OpenSSL";
    }
}

TestCertificates::~TestCertificates() {
    // Empty when mkdtemp failed, so there is nothing to remove. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    if (m_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

TestCertificates::Pair TestCertificates::client(const std::string& name, bool by_other_ca,
                                                bool expired) {
    // The stem holds the name and both flags, as in "client-alice-other", so each combination has
    // its own files and its own entry in m_made. As part of a path, name must not contain a slash.
    const std::string stem =
        "client-" + name + (by_other_ca ? "-other" : "") + (expired ? "-expired" : "");
    const auto found = m_made.find(stem);
    if (found != m_made.end()) return found->second;
    Pair pair;
    // An expired one is valid from ten days ago until yesterday, any other from yesterday for 30
    // days ahead. A failure is not remembered, so the next call tries again, but m_why stays set.
    if (!make_pair(m_folder, stem, name, by_other_ca ? &m_other_ca : &m_ca, expired ? -10 : -1,
                   expired ? -1 : 30, nullptr, false, &pair)) {
        m_why = "cannot make the client certificate for " + name;
        return Pair();
    }
    m_made[stem] = pair;
    return pair;
}

TestCertificates::Pair TestCertificates::another_server(const std::string& common_name) {
    const std::string stem = "server-" + common_name;
    const auto found = m_made.find(stem);
    if (found != m_made.end()) return found->second;
    Pair pair;
    if (!make_pair(m_folder, stem, common_name, &m_ca, -1, 30, SERVER_NAMES, false, &pair)) {
        m_why = "cannot make the server certificate " + common_name;
        return Pair();
    }
    m_made[stem] = pair;
    return pair;
}

}  // namespace test_support
