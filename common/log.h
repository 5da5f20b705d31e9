// The programs' diagnostics: one line of standard error each. Under
// journald, when standard error is the journal's stream, every line starts
// with its syslog priority ("<3>", "<4>", "<6>"), which journald takes off
// and files the line under, so that `journalctl -p warning` finds the
// warnings and errors; anywhere else the lines are written exactly as given.
//
// Thread safety: log_line may be called from any thread; each call is one
// write, so the lines of two threads never interleave. use_journal_priorities
// is called once, on the main thread, before any other thread starts.
#pragma once

#include <string>

// The syslog priorities that the programs' lines carry.
enum class LogPriority {
    ERROR = 3,    // something failed: a refused command line, a port not bound, a lost link
    WARNING = 4,  // the service goes on, but someone lost something: a receiver cut off
    INFO = 6,     // worth knowing, nothing wrong: a link restored
};

// Writes one line (format and its arguments, then a newline) to standard
// error, prefixed with its priority once use_journal_priorities found the
// journal there.
void log_line(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads JOURNAL_STREAM ("DEVICE:INODE", which systemd sets for a service
// whose output goes to the journal, and which children may inherit with
// some other standard error) and, when it names the file open as standard
// error, prefixes every later line. A program that never calls it writes
// plain lines.
void use_journal_priorities();

// True when journal_stream, as JOURNAL_STREAM gives it (decimal device and
// inode numbers joined by a colon), names the file open at fd. False for
// null, for anything malformed and when fd cannot be looked at.
bool journal_stream_names(const char* journal_stream, int fd);

// text as log_line writes it: with the newline, and with "<N>" before it
// when prefixed.
std::string log_text(LogPriority priority, const std::string& text, bool prefixed);
