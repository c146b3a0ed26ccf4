// window/backend.h — what shows the pixels: an SDL window or the headless twin.
//
// Chosen once, at Window::Open. Both run on SDL's event queue (so signals,
// pushed events and pads work alike); they differ in what is on screen and
// in whether the refresh can be waited for.
#ifndef LANTERN_WINDOW_BACKEND_H
#define LANTERN_WINDOW_BACKEND_H

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "log/notes.h"

namespace lantern::window {

struct Options;

class Backend {
 public:
  virtual ~Backend() = default;

  // Shows the pixels now. `waitForRefresh`: the renderer may wait for the
  // vertical refresh (only when RendererWaitsForRefresh()).
  virtual void Show(const uint32_t* pixels, int width, int height, bool waitForRefresh) = 0;

  // Shows the last pixels again (the window was uncovered).
  virtual void Redraw() = 0;

  // True when Show(..., true) itself waits for a real vertical refresh.
  virtual bool RendererWaitsForRefresh() const = 0;

  // The display's refresh rate in Hz, 0 when it reports none.
  virtual double RefreshHz() const = 0;

  // True while the display server itself has a key down that counts as input
  // (not Caps Lock, Kana or Kanji). Events alone miss a key that was already
  // held when the window appeared: the server's auto-repeat of it then looks
  // like a fresh press. False where the server cannot be asked.
  virtual bool AnyKeyHeldOnDisplay() const { return false; }

  // True once the connection to the display server is broken (the server
  // died): nothing can be shown any more.
  virtual bool DisplayIsLost() const { return false; }
};

// Each returns nullptr after noting why. SDL's video must be running. The
// backend notes what it finds later in `notes` too (the window's, which outlive it).
std::unique_ptr<Backend> OpenSdlBackend(const Options& options, log::Notes& notes);
std::unique_ptr<Backend> OpenHeadlessBackend(const Options& options, log::Notes& notes);

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_BACKEND_H
