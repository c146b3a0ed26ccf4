// log/notes.cpp — the notes a room hands back to the API layer.
#include "log/notes.h"

namespace lantern::log {

// Names levels for log lines and guards one list of notes with a mutex, so threads can add while
// another drains it.
const char* LevelName(Level level) {
  switch (level) {
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  // Reached only by a value outside the three enumerators.
  return "error";
}

void Notes::Add(Level level, std::string where, std::string what) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.push_back(Note{level, std::move(where), std::move(what)});
}

std::vector<Note> Notes::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Note> taken;
  // Swapped under the lock, so a concurrent Add lands in this batch or the next.
  taken.swap(notes_);
  return taken;
}

// Another thread's Add can outdate the answer once the lock is released.
bool Notes::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notes_.empty();
}

}  // namespace lantern::log
