// log/log.cpp — owns the log's destination, the lines kept while none is
// open, and the capture sink.
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace lantern::log {
namespace {

enum class Mode { Closed, File, Stderr, Off };

struct LogState {
  std::mutex mutex;
  Mode mode = Mode::Closed;
  int fd = -1;
  std::string path;
  Sink sink;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::deque<std::string> kept;  // lines written while closed, for the next file
  std::size_t dropped = 0;       // kept lines pushed out by newer ones
};

LogState& State() {
  static LogState state;
  return state;
}

// Writes all of it; a non-blocking descriptor gets 100 ms to take more.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) continue;
      errno = EAGAIN;
      return false;
    }
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

// A write that a pipe without a reader (SIGPIPE) or the file size limit
// (SIGXFSZ) fails with an error instead of ending the process: both signals
// are blocked around it, and one it raised is taken back before unblocking.
bool WriteQuietly(int fd, const std::string& text) {
  sigset_t mask, old, pending;
  sigemptyset(&mask);
  sigaddset(&mask, SIGPIPE);
  sigaddset(&mask, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &mask, &old);
  sigpending(&pending);
  const bool pipeBefore = sigismember(&pending, SIGPIPE) == 1;
  const bool sizeBefore = sigismember(&pending, SIGXFSZ) == 1;
  const bool ok = WriteAll(fd, text.data(), text.size());
  const int error = errno;
  if (!ok) {
    sigset_t raised;
    sigemptyset(&raised);
    if (!pipeBefore) sigaddset(&raised, SIGPIPE);
    if (!sizeBefore) sigaddset(&raised, SIGXFSZ);
    const timespec zero{0, 0};
    while (sigtimedwait(&raised, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return ok;
}

void ToStderr(const std::string& line) { WriteQuietly(STDERR_FILENO, line); }

std::string Format(std::string_view time, Level level, std::string_view text) {
  char head[40];
  std::snprintf(head, sizeof head, "%8.*s  %-7s  ", static_cast<int>(time.size()), time.data(), LevelName(level));
  std::string line(head);
  line.append(text).push_back('\n');
  return line;
}

std::string Elapsed(const LogState& state) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        state.start)
                      .count();
  return std::to_string(static_cast<long long>(ms));
}

// What LANTERN_LOG asks for while no log is open: "off" keeps quiet,
// "stderr" needs nothing kept, anything else is a file to come.
Mode WantedWhileClosed() {
  const char* wanted = std::getenv("LANTERN_LOG");
  if (wanted != nullptr && std::strcmp(wanted, "off") == 0) return Mode::Off;
  if (wanted != nullptr && std::strcmp(wanted, "stderr") == 0) return Mode::Stderr;
  return Mode::File;
}

void CloseFile(LogState& state) {
  if (state.fd >= 0) ::close(state.fd);  // also releases the lock
  state.fd = -1;
  state.path.clear();
}

// The line could not be written to the file: from here on lines go to
// standard error, after one line that says why (in the failing line's name).
// `line`, when given, goes there too.
void FallBack(LogState& state, int error, std::string_view operation, const std::string* line) {
  std::string why(operation);
  if (!why.empty()) why.append(": ");
  why.append(state.path).append(": cannot be written (").append(std::strerror(error));
  why.append("); the lines go to standard error from here");
  CloseFile(state);
  state.mode = Mode::Stderr;
  ToStderr(Format(Elapsed(state), Level::Warning, why));
  if (line != nullptr) ToStderr(*line);
  if (state.sink) state.sink(why);
}

void WriteLine(LogState& state, Level level, std::string_view operation, const std::string& text) {
  switch (state.mode) {
    case Mode::Off:
      break;
    case Mode::Stderr:
      ToStderr(Format(Elapsed(state), level, text));
      break;
    case Mode::File: {
      const std::string line = Format(Elapsed(state), level, text);
      if (!WriteQuietly(state.fd, line)) FallBack(state, errno, operation, &line);
      break;
    }
    case Mode::Closed: {
      const Mode wanted = WantedWhileClosed();
      if (wanted == Mode::Off) break;
      std::string line = Format("-", level, text);
      ToStderr(line);
      if (wanted != Mode::File) break;
      if (state.kept.size() == kKeptLines) {
        state.kept.pop_front();
        ++state.dropped;
      }
      state.kept.push_back(std::move(line));
      break;
    }
  }
  if (state.sink) state.sink(text);
}

// NAME-PID.EXT beside `path` (Log.txt gives Log-1234.txt).
std::string Sibling(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= base) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(static_cast<long long>(::getpid())) + path.substr(dot);
}

constexpr int kInUse = -2;

// Opens a log file for this process alone: never through a symbolic link,
// never blocking on a FIFO, only a regular file, truncated once locked.
// Returns the descriptor, kInUse when another process holds the lock, or -1
// with `why`.
int OpenLogFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    // ENXIO: a FIFO nobody reads (opening it without O_NONBLOCK would wait for ever).
    why = errno == ELOOP ? "it is a symbolic link" : errno == ENXIO ? "it is not a regular file" : std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    why = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return kInUse;
    why = std::strerror(error);
    return -1;
  }
  if (::ftruncate(fd, 0) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool Open(std::string_view destination, Notes& notes) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CloseFile(state);
  state.start = std::chrono::steady_clock::now();
  if (destination == "off" || destination == "stderr") {
    state.mode = destination == "off" ? Mode::Off : Mode::Stderr;
    state.kept.clear();  // already on standard error
    state.dropped = 0;
    return true;
  }
  const std::string wanted(destination);
  std::string path = wanted, why;
  int fd = OpenLogFile(path, why);
  if (fd == kInUse) {
    path = Sibling(wanted);
    fd = OpenLogFile(path, why);
    if (fd >= 0) notes.Warning(wanted, "in use by another process; this one writes " + path);
    if (fd == kInUse) why = "in use by another process";
  }
  if (fd < 0) {
    state.mode = Mode::Stderr;
    state.kept.clear();
    state.dropped = 0;
    notes.Warning(path, "cannot be opened (" + why + "); the lines go to standard error");
    return false;
  }
  state.fd = fd;
  state.path = path;
  state.mode = Mode::File;
  std::string early;
  if (state.dropped > 0) {
    early = Format("-", Level::Warning,
                   std::to_string(state.dropped) + " earlier lines were written to standard error only");
  }
  for (const std::string& line : state.kept) early += line;
  state.kept.clear();
  state.dropped = 0;
  if (!early.empty() && !WriteQuietly(state.fd, early)) FallBack(state, errno, "", nullptr);  // already on standard error
  return state.mode == Mode::File;
}

void Close() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  CloseFile(state);
  state.mode = Mode::Closed;
}

void Write(Level level, std::string_view operation, std::string_view subject, std::string_view fact) {
  std::string text;
  text.reserve(operation.size() + subject.size() + fact.size() + 4);
  text.append(operation);
  if (!subject.empty()) text.append(": ").append(subject);
  text.append(": ").append(fact);
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  WriteLine(state, level, operation, text);
}

int Fail(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(Level::Error, operation, subject, fact);
  return -1;
}

void Write(std::string_view operation, const std::vector<Note>& notes) {
  for (const Note& note : notes) Write(note.level, operation, note.where, note.what);
}

void SetSink(Sink sink) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace lantern::log
