// log/log.h — Log.txt: the one writer every room calls.
//
// One line per event: `elapsed-ms  Operation: subject: what happened`.
// Lines go to the open log file (if any) and to a capture sink (if set, for
// tests). Errors are flushed at once; everything is flushed at Close.
// Thread-safe: rooms may log from worker threads.
#ifndef LANTERN_LOG_LOG_H
#define LANTERN_LOG_LOG_H

#include <functional>
#include <string>
#include <string_view>

namespace lantern::log {

// Opens (truncating) the log file and restarts the elapsed-time clock.
// Returns false when the file cannot be opened; logging then goes on to the
// sink only.
bool Open(const std::string& path);

// Flushes and closes the log file. Safe to call when nothing is open.
void Close();

// Writes one informational line.
void Info(std::string_view operation, std::string_view subject, std::string_view fact);

// Writes one error line and flushes it.
void Error(std::string_view operation, std::string_view subject, std::string_view fact);

// Writes an error line and returns -1: the one-line failure path of an operation.
int Fail(std::string_view operation, std::string_view subject, std::string_view fact);

// Receives every line as written (without the elapsed-time prefix and the
// newline), in addition to the file. Pass nullptr to remove it. For tests.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace lantern::log

#endif  // LANTERN_LOG_LOG_H
