// log/notes.h — what a room found during a call, handed back to the API layer.
//
// Rooms never write log lines themselves and never name an API operation: a
// room adds a Note ({level, where, what}) and the API layer (engine/) writes
// each note as one line under the name of the operation that was running.
// Thread-safe: a room's worker threads may add notes.
#ifndef LANTERN_LOG_NOTES_H
#define LANTERN_LOG_NOTES_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lantern::log {

// How much a line matters:
//   Info     what happened, as asked;
//   Warning  the call went on, but not quite as asked (a default kept, a
//            repair, a fallback such as a texture drawn untextured);
//   Error    the call failed (it returns -1) or something asked for is lost.
enum class Level : uint8_t { Info, Warning, Error };

// "info", "warning" or "error".
const char* LevelName(Level level);

struct Note {
  Level level = Level::Error;
  std::string where;  // the subject: a file, file:line, a setting, "window"; may be empty
  std::string what;   // what happened
};

class Notes {
 public:
  Notes() = default;
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  void Add(Level level, std::string where, std::string what);
  void Info(std::string where, std::string what) { Add(Level::Info, std::move(where), std::move(what)); }
  void Warning(std::string where, std::string what) { Add(Level::Warning, std::move(where), std::move(what)); }
  void Error(std::string where, std::string what) { Add(Level::Error, std::move(where), std::move(what)); }

  // The notes so far, oldest first; none are left.
  std::vector<Note> Take();
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Note> notes_;
};

}  // namespace lantern::log

#endif  // LANTERN_LOG_NOTES_H
