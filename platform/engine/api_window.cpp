// engine/api_window.cpp — the window room's start and end, messages, input, presentation.
#include "engine/engine.h"
#include "engine/not_built.h"

namespace lantern {

int StartWindowRoom(Engine&) {
  log::Error("StartEngine", "window", "the window room is not built yet: no window is shown");
  return 0;
}
void EndWindowRoom(Engine&) {}

}  // namespace lantern

int PumpMessages(void) { return LANTERN_NOT_BUILT("PumpMessages", "window"); }
int IsKeyDown(int) { return 0; }
int PresentFrame(void) { return LANTERN_NOT_BUILT("PresentFrame", "window"); }
int WaitForAnyInput(void) { return LANTERN_NOT_BUILT("WaitForAnyInput", "window"); }
