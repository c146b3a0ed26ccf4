// window/window.h — the window, input and presentation (SDL2, or the headless twin).
//
// The only room that includes SDL. The engine's facade (engine/api_window.cpp)
// opens one Window at StartEngine and passes it the pixels to show.
//
// A Window owns: SDL's start and end, one backend chosen at Open (an SDL
// window with a renderer and a streaming texture, or the headless twin on
// SDL's offscreen driver with nothing on screen), the input state built from
// the events it pumps (keys, mouse, game pads), the pause of an inactive
// window, the refresh pacing of Present, the frame capture to PNG and the
// frame limit. It does not draw: it shows pixels it is handed.
#ifndef LANTERN_WINDOW_WINDOW_H
#define LANTERN_WINDOW_WINDOW_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/notes.h"

union SDL_Event;

namespace lantern::window {

struct Options {
  bool headless = false;       // the offscreen twin: no window on any display
  bool windowed = true;        // false: full screen at the desktop's size
  bool vsync = true;           // false: Present does not wait for the refresh
  int width = 640;             // the drawing area
  int height = 480;
  std::string title = "Lantern";
  int64_t frameLimit = 0;      // after this many presented frames the window counts as closed (0: never)
  std::string captureDir;      // where presented frames are written as PNG ("": nowhere)
  std::string captureFrames;   // which: "1,79,157" or "every:10" ("" with a folder: every frame)
};

class Backend;
class InputState;
class Pacer;
class Capture;

class Window {
 public:
  // Starts SDL and opens the window. What it finds (the driver, the
  // renderer, an unusable capture setting) goes into `notes`. Returns nullptr
  // (with the reason in `notes`) when SDL, the window or its renderer cannot
  // start; then nothing stays open. Only one Window may be open at a time.
  static std::unique_ptr<Window> Open(const Options& options, log::Notes& notes);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows these X8R8G8B8 pixels at once, without waiting for the refresh
  // (used for drawing on the front screen, such as text).
  void Show(const uint32_t* pixels, int width, int height);

  // Shows a presented frame: counts it, captures it when chosen, shows it,
  // then waits for the next refresh (unless vsync is off). Holds while the
  // window is inactive. After the frame limit the window counts as closed.
  void Present(const uint32_t* pixels, int width, int height);

  // Handles every pending event and, while the window is inactive, waits for
  // it to become active again. Returns false once the window is closed.
  bool Pump();

  // True while the key (a KEY_ code of lantern.h) is held.
  bool IsKeyDown(int key) const;

  // The pointer's position over the drawing area (-1, -1 when unknown) and
  // whether SDL mouse button `sdlButton` (1 left, 2 middle, 3 right, 4, 5) is held.
  void PointerPosition(int* x, int* y) const;
  bool IsMouseButtonDown(int sdlButton) const;

  // Waits while any input is present, then until input is present again,
  // pumping and sleeping 1 ms between checks. False when the window closed.
  bool WaitForAnyInput();

  // Ends the capture; its summary becomes a note. Call before the last TakeNotes.
  void Finish();

  // What the window noted since the last call (a frame not captured, the
  // frame limit, an inactive pause), for the caller to log.
  std::vector<log::Note> TakeNotes() { return notes_.Take(); }

  bool IsClosed() const { return closed_; }
  bool IsActive() const { return active_; }
  int64_t PresentedFrames() const { return presentedFrames_; }
  // The video driver SDL runs on ("x11", "offscreen", ...).
  const char* DriverName() const;

 private:
  explicit Window(const Options& options);
  bool Start();
  void HandleEvents();
  void Dispatch(const SDL_Event& event);
  void HoldWhileInactive();
  // Closes the window on a quit signal, or (once, with a line) when the
  // display server has gone away.
  void NoticeOutsideClose();

  Options options_;
  log::Notes notes_;  // before the parts that note into it
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<InputState> input_;
  std::unique_ptr<Pacer> pacer_;
  std::unique_ptr<Capture> capture_;
  bool sdlStarted_ = false;
  bool closed_ = false;
  bool active_ = true;  // a window starts out active, so headless drivers never block
  bool displayLost_ = false;
  int64_t presentedFrames_ = 0;
};

// Set from SIGINT or SIGTERM while a window is open (cleared when one opens):
// the window then counts as closed at its next pump. Safe to read from any
// thread, so long work can stop early.
const std::atomic<bool>& QuitRequested();

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_WINDOW_H
