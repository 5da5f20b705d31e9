/*
 * Checks the TLS options at start and swaps in freshly loaded files later. read_tls_options turns
 * accepted options into a TlsServerFiles, and reload_tls takes such a set, builds a whole context
 * from it and hands that to the server only if loading succeeded.
 */
#include "tls_reload.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "log.h"

bool read_tls_options(const ServerOptions& options, TlsServerFiles* files, bool* wanted) {
    *wanted = options.tls_port > 0;
    // The last option found wins: with --tls-cert and --tls-listen but no port, the line names
    // --tls-listen.
    const char* given_alone = nullptr;
    if (options.tls_cert != nullptr) given_alone = "--tls-cert";
    if (options.tls_key != nullptr) given_alone = "--tls-key";
    if (options.tls_client_ca != nullptr) given_alone = "--tls-client-ca";
    if (!options.tls_listen_addresses.empty()) given_alone = "--tls-listen";
    if (!*wanted) {
        if (given_alone == nullptr) return true;
        log_line(LogPriority::ERROR, "%s needs --tls-port", given_alone);
        return false;
    }
    if (!tls_built_in()) {
        log_line(LogPriority::ERROR,
                 "--tls-port: this chathub was built without TLS support (libssl-dev)");
        return false;
    }
    if (options.tls_cert == nullptr || options.tls_key == nullptr) {
        log_line(LogPriority::ERROR, "--tls-port needs --tls-cert and --tls-key");
        return false;
    }
    // Nothing is written to *files before this point, so a refusal leaves it as it was.
    files->certificate = options.tls_cert;
    files->key = options.tls_key;
    if (options.tls_client_ca != nullptr) files->client_ca = options.tls_client_ca;
    return true;
}

void warn_if_key_is_readable_by_others(const std::string& key) {
    struct stat status {};
    if (stat(key.c_str(), &status) != 0) return;
    // Mode 0640 leaves 0040 here and warns; 0600 leaves 0 and stays silent.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        log_line(LogPriority::WARNING,
                 "Warning: TLS key file %s may be read by its group or by others (mode %03o)",
                 key.c_str(), static_cast<unsigned>(status.st_mode & 0777));
    }
}

void reload_tls(Server* server, const TlsServerFiles& files) {
    std::string error;
    std::shared_ptr<const TlsServerContext> context = TlsServerContext::load(files, &error);
    if (!context) {
        log_line(LogPriority::ERROR, "TLS reload failed, the certificate in use is kept: %s",
                 error.c_str());
        return;
    }
    // Checked on each successful reload, since a renewed key file may have another mode.
    warn_if_key_is_readable_by_others(files.key);
    server->set_tls(std::move(context));
}
