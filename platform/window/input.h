// window/input.h — input state built from the events the window pumps.
//
// SDL's own keyboard and mouse state ignore pushed events, so Lantern keeps
// its own, fed by every event it handles: real and pushed input alike.
// Game pads are read from SDL's joystick and game-controller state.
#ifndef LANTERN_WINDOW_INPUT_H
#define LANTERN_WINDOW_INPUT_H

#include <SDL.h>

#include <array>
#include <vector>

namespace lantern::window {

class InputState {
 public:
  // Axis travel from rest that counts as pad input (of 32767).
  static constexpr int kAxisDeadZone = 8000;

  InputState(int width, int height);
  ~InputState();
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;

  // Updates the state from one event (keys, mouse, pads coming and going).
  void Handle(const SDL_Event& event);

  // Forgets every key and mouse button: the window lost focus, so their
  // releases will not arrive.
  void ReleaseAll();

  bool IsKeyDown(int key) const;

  // The pointer's last position in the drawing area's pixels (-1, -1 before
  // it is known or after it left the window) and the held buttons (bit b-1
  // for SDL button b).
  int PointerX() const { return pointerX_; }
  int PointerY() const { return pointerY_; }
  uint32_t MouseButtons() const { return mouseButtons_; }

  // Any key held (except Caps Lock, Kana and Kanji), any pad input, or a
  // mouse button held with the pointer over the drawing area.
  bool AnyHeld() const;

  // True when such input began since the last ClearPressed, even if it has
  // been released again: a press shorter than one check still counts.
  bool AnyPressed() const { return pressed_; }
  void ClearPressed() { pressed_ = false; }

 private:
  struct Pad {
    SDL_JoystickID id = -1;
    SDL_GameController* controller = nullptr;  // when SDL knows the pad's layout
    SDL_Joystick* joystick = nullptr;          // otherwise
  };
  bool PointerOverArea() const;
  bool AnyPadInput() const;
  void AddPad(int deviceIndex);
  void RemovePad(SDL_JoystickID id);

  int width_;
  int height_;
  std::array<bool, 256> keys_{};
  uint32_t mouseButtons_ = 0;  // bit b-1 for SDL button b
  int pointerX_ = -1;
  int pointerY_ = -1;
  bool pressed_ = false;
  std::vector<Pad> pads_;
};

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_INPUT_H
