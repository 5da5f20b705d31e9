// The TLS listener's set-up at start and its reload on SIGHUP: the options
// judged into the files a context is made from, the warnings about what the
// operator should know (a key others may read, plain logins open to the
// network while TLS logins need a certificate), and the thread that loads
// the files anew when SIGHUP comes, so that a renewed certificate is used
// for new connections while established ones keep theirs.
//
// Thread safety: block_reload_signal runs on the main thread before any
// other thread starts (threads inherit its mask); the reloader thread is
// then the only one that takes SIGHUP, through sigwait.
#pragma once

#include "options.h"
#include "server.h"
#include "tls.h"

// Judges the TLS options: none given, or --tls-port or --web-port with
// --tls-cert and --tls-key (--tls-client-ca with either, --tls-listen only
// with --tls-port) in a build that has TLS. *wanted tells whether a TLS
// context is asked for (a TLS listener, or a web port that speaks HTTPS).
// False after writing the line that says what is wrong.
bool read_tls_options(const ServerOptions& options, TlsServerFiles* files, bool* wanted);

// Writes one line when the key file may be read by its group or by others.
void warn_if_key_is_readable_by_others(const std::string& key);

// Blocks SIGHUP in the calling thread, and so in every thread it starts.
void block_reload_signal();

// Starts the detached thread that, on each SIGHUP, loads files anew and
// gives the new context to server, or keeps the old one and writes one line
// that says why. False with a line when the thread cannot be started.
// REQUIRES: block_reload_signal was called; server outlives the process.
bool start_tls_reloader(Server* server, const TlsServerFiles& files);
