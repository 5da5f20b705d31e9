#include "tls_reload.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Reloader {
    Server* server;  // not owned: lives until the process ends
    TlsServerFiles files;
};

void* reload_on_hangup(void* arg) {
    Reloader* const reloader = static_cast<Reloader*>(arg);  // this thread's, for ever
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    for (;;) {
        int signal_number = 0;
        if (sigwait(&hangup, &signal_number) != 0) continue;
        std::string error;
        std::shared_ptr<const TlsServerContext> context =
            TlsServerContext::load(reloader->files, &error);
        if (!context) {
            std::fprintf(stderr, "TLS reload failed, the certificate in use is kept: %s\n",
                         error.c_str());
            continue;
        }
        warn_if_key_is_readable_by_others(reloader->files.key);
        reloader->server->set_tls(std::move(context));
    }
    return nullptr;
}

}  // namespace

bool read_tls_options(const ServerOptions& options, TlsServerFiles* files, bool* wanted) {
    // The web port speaks HTTPS only when given the TLS files, with or
    // without a TLS port of the line protocol beside it.
    const bool web_tls =
        options.web_port > 0 && (options.tls_cert != nullptr || options.tls_key != nullptr ||
                                 options.tls_client_ca != nullptr);
    *wanted = options.tls_port > 0 || web_tls;
    const char* given_alone = nullptr;
    if (options.tls_cert != nullptr) given_alone = "--tls-cert";
    if (options.tls_key != nullptr) given_alone = "--tls-key";
    if (options.tls_client_ca != nullptr) given_alone = "--tls-client-ca";
    if (!options.tls_listen_addresses.empty() && options.tls_port == 0) {
        given_alone = "--tls-listen";
        *wanted = false;
    }
    if (!*wanted) {
        if (given_alone == nullptr) return true;
        std::fprintf(stderr, "%s needs --tls-port\n", given_alone);
        return false;
    }
    const char* const option = options.tls_port > 0 ? "--tls-port" : "--web-port";
    if (!tls_built_in()) {
        std::fprintf(stderr, "%s: this chathub was built without TLS support (libssl-dev)\n",
                     option);
        return false;
    }
    if (options.tls_cert == nullptr || options.tls_key == nullptr) {
        std::fprintf(stderr, "%s needs --tls-cert and --tls-key\n", option);
        return false;
    }
    files->certificate = options.tls_cert;
    files->key = options.tls_key;
    if (options.tls_client_ca != nullptr) files->client_ca = options.tls_client_ca;
    return true;
}

void warn_if_key_is_readable_by_others(const std::string& key) {
    struct stat status {};
    if (stat(key.c_str(), &status) != 0) return;
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "Warning: TLS key file %s may be read by its group or by others (mode %03o)\n",
                     key.c_str(), static_cast<unsigned>(status.st_mode & 0777));
    }
}

void block_reload_signal() {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

bool start_tls_reloader(Server* server, const TlsServerFiles& files) {
    Reloader* const reloader = new Reloader{server, files};  // lives until the process ends
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&thread, &attr, reload_on_hangup, reloader);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        std::fprintf(stderr, "Could not start the TLS reload thread: %s\n", std::strerror(error));
        delete reloader;
        return false;
    }
    return true;
}
