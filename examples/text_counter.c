// text_counter: text over a coloured background and a frame counter with
// the frames per second, measured with Lantern's clock. Escape ends.
#include <stdio.h>

#include "lantern.h"

int main(void) {
  if (StartEngine() != 0) return 1;
  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  SetBackgroundColor((ColorRGBAf){0.05f, 0.15f, 0.10f, 1});

  long frame = 0;
  int64_t secondStart = QueryClockMilliseconds();
  int framesThisSecond = 0, perSecond = 0;
  while (PumpMessages() == 0 && !IsKeyDown(KEY_ESCAPE)) {
    ++frame;
    ++framesThisSecond;
    const int64_t now = QueryClockMilliseconds();
    if (now - secondStart >= 1000) {
      perSecond = framesThisSecond;
      framesThisSecond = 0;
      secondStart = now;
    }
    char line[64];
    snprintf(line, sizeof line, "frame %ld   %d per second", frame, perSecond);

    ClearTarget();
    // Shift_JIS text: plain ASCII is valid Shift_JIS.
    PrintText(20, 20, "Lantern", PackColor(255, 255, 255), PackColor(0, 0, 0));
    PrintText(20, 60, line, PackColor(255, 220, 80), 0);
    // Japanese: \x93\xfa\x96\x7b\x8c\xea is "nihongo" in Shift_JIS.
    PrintText(20, 100, "\x93\xfa\x96\x7b\x8c\xea", PackColor(120, 200, 255), PackColor(0, 0, 80));
    PresentFrame();
  }
  EndEngine();
  return 0;
}
