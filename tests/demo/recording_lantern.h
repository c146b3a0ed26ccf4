// A stand-in of the library that records every call with its arguments and
// returns scripted results, for checking the demo's call sequence.
#ifndef LANTERN_TESTS_DEMO_RECORDING_LANTERN_H
#define LANTERN_TESTS_DEMO_RECORDING_LANTERN_H

#include <string>
#include <vector>

#include "lantern.h"

struct Script {
  int startResult = 0;
  int shaderModel = 300;
  EngineHandle vertexProgram = 11;
  EngineHandle pixelProgram = 12;
  EngineHandle model = 13;
  int pumpsBeforeClose = 3;   // PumpMessages returns 0 this many times, then -1
  int escapeFromPump = -1;    // Escape is held from this PumpMessages call on (1-based; -1 never)
};

// Resets the record and sets what the next run returns.
void ResetRecording(const Script& script);

// Every call since the reset, one per entry, as "Name(arg, arg, ...)". Floats
// are printed with 9 significant digits, so -0 and exact values show.
const std::vector<std::string>& RecordedCalls();

// The files the run named to a load (for "no file is opened" checks).
const std::vector<std::string>& RecordedFiles();

#endif  // LANTERN_TESTS_DEMO_RECORDING_LANTERN_H
