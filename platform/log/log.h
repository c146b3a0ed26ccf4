// log/log.h — the log writer (Log.txt by default), used by the API layer only.
//
// Rooms do not include this header: they hand back log::Notes (log/notes.h)
// and the API layer in engine/ writes them under the operation's name.
//
// One line per event: `elapsed-ms  level  Operation: subject: what happened`,
// the level `info`, `warning` or `error`. Every line is written to the file
// at once (one write per line, nothing buffered), so the log is whole however
// the process ends.
//
// Where lines go:
//   - after Open: the log file, standard error ("stderr") or nowhere ("off");
//   - while no log is open (before the first Open, after Close): standard
//     error at once, and the last kKeptLines of them are also kept and written
//     first (with `-` for the time) when the next log file opens.
// A log file is opened without following a symbolic link and without
// blocking, must be a regular file, and is locked for this process; a file
// in use by another process gives way to NAME-PID.EXT beside it. When the file
// cannot be opened or written, the lines go to standard error and one line
// says why. Writes to a pipe whose reader has gone fail quietly (no SIGPIPE).
// Thread-safe: lines may come from any thread.
#ifndef LANTERN_LOG_LOG_H
#define LANTERN_LOG_LOG_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/notes.h"

namespace lantern::log {

// Lines kept while no log is open, for the next log file.
constexpr std::size_t kKeptLines = 256;

// Opens the log: a file path (truncated once this process holds its lock),
// "stderr" or "off", and restarts the elapsed-time clock. What went wrong or
// what was chosen instead (another file, standard error) is added to `notes`
// for the caller to write. Returns false when the lines do not go where asked.
bool Open(std::string_view destination, Notes& notes);

// Closes the log; later lines go to standard error (and are kept) until the
// next Open. Safe to call when nothing is open.
void Close();

// Writes one line at a level.
void Write(Level level, std::string_view operation, std::string_view subject, std::string_view fact);
inline void Info(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(Level::Info, operation, subject, fact);
}
inline void Warning(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(Level::Warning, operation, subject, fact);
}
inline void Error(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(Level::Error, operation, subject, fact);
}

// Writes an error line and returns -1: the one-line failure path of an operation.
int Fail(std::string_view operation, std::string_view subject, std::string_view fact);

// Writes each note as one line under the operation's name.
void Write(std::string_view operation, const std::vector<Note>& notes);
inline void Write(std::string_view operation, Notes& notes) { Write(operation, notes.Take()); }

// Receives every line as written (`Operation: subject: what`, without the
// time, the level and the newline), wherever the line goes, also with the log
// off. Pass nullptr to remove it. For tests.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace lantern::log

#endif  // LANTERN_LOG_LOG_H
