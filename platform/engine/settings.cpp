// engine/settings.cpp — library settings, read once from the environment at start.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "log/log.h"

namespace lantern {
namespace {

// Builds the settings from environment variables, treating an empty variable as unset.
// ReadSettings starts from the defaults in Settings and overwrites a numeric field only when its
// variable parses and lies in range; otherwise Unusable logs a warning and the default stays.
// LogSetting stands apart, so the log's destination can be had without reading the rest.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Parses a whole decimal integer in [low, high]; false for anything else.
bool ParseInt(const char* text, long long low, long long high, long long* out) {
  // strtoll leaves errno alone on success, so an earlier error would make a good number look out
  // of range.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  // No digits leave end at text, and a leftover character refuses input such as 12abc. The
  // caller's number is written only after every check.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

void Unusable(const char* name, const char* value, const char* expected) {
  log::Warning("StartEngine", name, std::string("ignored \"") + value + "\": expected " + expected);
}

}  // namespace

std::string LogSetting() {
  const char* v = Env("LANTERN_LOG");
  return v != nullptr ? v : "Log.txt";
}

Settings ReadSettings(bool windowed) {
  Settings s;
  s.windowed = windowed;
  long long n = 0;

  if (const char* v = Env("LANTERN_HEADLESS")) {
    if (ParseInt(v, 0, 1, &n)) s.headless = n == 1;
    else Unusable("LANTERN_HEADLESS", v, "0 or 1");
  } else {
    // Consulted only when LANTERN_HEADLESS is unset or empty; an unusable value keeps the Settings
    // default instead.
    s.headless = Env("DISPLAY") == nullptr && Env("WAYLAND_DISPLAY") == nullptr;
  }
  if (const char* v = Env("LANTERN_VSYNC")) {
    if (ParseInt(v, 0, 1, &n)) s.vsync = n == 1;
    else Unusable("LANTERN_VSYNC", v, "0 or 1");
  }
  if (const char* v = Env("LANTERN_FRAME_LIMIT")) {
    if (ParseInt(v, 0, (1LL << 62), &n)) s.frameLimit = n;
    else Unusable("LANTERN_FRAME_LIMIT", v, "a whole number of frames, 0 or more");
  }
  if (const char* v = Env("LANTERN_CAPTURE_DIR")) s.captureDir = v;
  if (const char* v = Env("LANTERN_CAPTURE_FRAMES")) s.captureFrames = v;
  if (const char* v = Env("LANTERN_SHADER_MODEL")) {
    // The range alone would admit 250, hence the test for exact values.
    if (ParseInt(v, 0, 300, &n) && (n == 0 || n == 200 || n == 300)) s.shaderModelCap = static_cast<int>(n);
    else Unusable("LANTERN_SHADER_MODEL", v, "0, 200 or 300");
  }
  if (const char* v = Env("LANTERN_FONT")) s.fontPath = v;
  if (const char* v = Env("LANTERN_TEXTURE_BUDGET")) {
    // The shift turns MiB into bytes: 64 becomes 67108864.
    if (ParseInt(v, 0, 1 << 20, &n)) s.textureBudget = static_cast<std::size_t>(n) << 20;
    else Unusable("LANTERN_TEXTURE_BUDGET", v, "a whole number of MiB from 0 to 1048576");
  }
  if (const char* v = Env("LANTERN_THREADS")) {
    if (ParseInt(v, 0, 256, &n)) s.threads = static_cast<int>(n);
    else Unusable("LANTERN_THREADS", v, "a whole number from 0 to 256");
  }
  return s;
}

}  // namespace lantern
