// log/log.cpp — owns the Log.txt file handle and the capture sink.
#include "log/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace lantern::log {
namespace {

struct LogState {
  std::mutex mutex;
  std::FILE* file = nullptr;
  Sink sink;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

LogState& State() {
  static LogState state;
  return state;
}

void Write(std::string_view operation, std::string_view subject, std::string_view fact,
           bool flush) {
  std::string line;
  line.reserve(operation.size() + subject.size() + fact.size() + 4);
  line.append(operation);
  if (!subject.empty()) {
    line.append(": ").append(subject);
  }
  line.append(": ").append(fact);

  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.file != nullptr) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - state.start)
                       .count();
    std::fprintf(state.file, "%8lld  %s\n", static_cast<long long>(elapsed), line.c_str());
    if (flush) std::fflush(state.file);
  }
  if (state.sink) state.sink(line);
}

}  // namespace

bool Open(const std::string& path) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.file != nullptr) std::fclose(state.file);
  state.file = std::fopen(path.c_str(), "w");
  state.start = std::chrono::steady_clock::now();
  return state.file != nullptr;
}

void Close() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.file != nullptr) {
    std::fclose(state.file);
    state.file = nullptr;
  }
}

void Info(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(operation, subject, fact, false);
}

void Error(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(operation, subject, fact, true);
}

int Fail(std::string_view operation, std::string_view subject, std::string_view fact) {
  Write(operation, subject, fact, true);
  return -1;
}

void SetSink(Sink sink) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace lantern::log
