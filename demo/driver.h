// demo/driver.h — the demo's whole control flow over the library.
#ifndef LANTERN_DEMO_DRIVER_H
#define LANTERN_DEMO_DRIVER_H

// Runs the demo: start, check, either the notice or the scene's frame loop,
// release, end. Returns the exit status: -1 when the library fails to start,
// 0 otherwise.
int RunDemo();

#endif  // LANTERN_DEMO_DRIVER_H
