// The access log (--access-log): one line per served connection, written by
// the port, never on the console, from what the HTTP server tells the socket
// (the request line as received, the response's status code) and the bytes
// the socket sent:
//
//   2024-05-01T12:34:56.789Z 127.0.0.1:51234 "GET / HTTP/1.0" 200 1834 2
//
// time of the hand-over (UTC, milliseconds), client address and port, the
// request line without its line end (at most kAccessRequestMax bytes; a
// backslash as \\, control bytes, '"' and bytes from 0x7F as \xNN), the
// status code ("-" when the response had none), the bytes sent, and the
// milliseconds from the hand-over to the close.
#pragma once

#include <cstdint>
#include <cstdio>

namespace host {

inline constexpr int kAccessRequestMax = 200;

struct AccessEntry;

// Opens the log: "-" is standard error (standard output is the console),
// anything else a file that lines are appended to. 0, or -1 after a message
// on `errors`.
int AccessLogOpen(const char* path, std::FILE* errors);

// One connection's record, from the hand-over (address in network order,
// port in host order) to the close. Null while the log is off (or when no
// memory is left); every call takes null and then does nothing.
AccessEntry* AccessLogBegin(std::uint32_t address, std::uint16_t port);
// The request line as received (the first call counts; its line end is
// dropped), the response's status code (the first call counts), and the
// bytes sent.
void AccessLogRequestLine(AccessEntry* entry, const char* line);
void AccessLogStatus(AccessEntry* entry, int code);
void AccessLogSent(AccessEntry* entry, int size);
// Writes the line and releases the record; `entry` becomes null.
void AccessLogEnd(AccessEntry*& entry);

}  // namespace host
