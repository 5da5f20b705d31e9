// The TLS listener's set-up at start and its reload: the options judged into
// the files a context is made from, the warnings about what the operator
// should know (a key others may read, plain logins open to the network while
// TLS logins need a certificate), and the reload that loads the files anew
// (on SIGHUP, see service_signals.h), so that a renewed certificate is used
// for new connections while established ones keep theirs.
//
// Thread safety: the functions may be called from any thread; reload_tls
// from one at a time.
#pragma once

#include "options.h"
#include "server.h"
#include "tls.h"

// Judges the TLS options: none given, or --tls-port with --tls-cert and
// --tls-key (and --tls-listen, --tls-client-ca only with --tls-port) in a
// build that has TLS. *wanted tells whether a TLS listener is asked for.
// False after writing the line that says what is wrong.
bool read_tls_options(const ServerOptions& options, TlsServerFiles* files, bool* wanted);

// Writes one line when the key file may be read by its group or by others.
void warn_if_key_is_readable_by_others(const std::string& key);

// Loads files anew and gives the new context to server, or keeps the old
// one and writes one line that says why.
void reload_tls(Server* server, const TlsServerFiles& files);
