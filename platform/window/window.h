// window/window.h — the window, input and presentation (SDL2, or the headless twin).
//
// The only room that includes SDL. The engine's facade (engine/api_window.cpp)
// creates one Window at StartEngine and passes it the pixels to show.
#ifndef LANTERN_WINDOW_WINDOW_H
#define LANTERN_WINDOW_WINDOW_H

#include <cstdint>
#include <memory>
#include <string>

namespace lantern::window {

class Window {
 public:
  virtual ~Window() = default;

  // Shows these X8R8G8B8 pixels at once, without waiting for the refresh
  // (used for drawing on the front screen, such as text).
  virtual void Show(const uint32_t* pixels, int width, int height) = 0;
};

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_WINDOW_H
