// window/input.cpp — keys, mouse buttons with the pointer, and game pads.
#include "window/input.h"

#include <cstdlib>

#include "lantern.h"
#include "window/keys.h"

namespace lantern::window {

// Turns SDL events into a queryable picture of held keys, held mouse buttons, pointer position and
// open game pads. Handle is the way in: it updates the key table and button mask and opens or
// closes pads. Pad buttons, hats and axes are not stored but polled from SDL whenever AnyHeld
// runs. Beside this held state, a sticky pressed flag remembers short presses until the caller
// clears it. The pads are closed on destruction, so the object must go before SDL is shut down.
InputState::InputState(int width, int height) : width_(width), height_(height) { pads_.reserve(8); }

InputState::~InputState() {
  for (Pad& pad : pads_) {
    if (pad.controller != nullptr) SDL_GameControllerClose(pad.controller);
    if (pad.joystick != nullptr) SDL_JoystickClose(pad.joystick);
  }
}

void InputState::Handle(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int key = KeyCodeForScancode(event.key.keysym.scancode);
      // Key code 0 means the scancode has no entry in the table, so such keys leave no trace.
      if (key == 0) break;
      const bool down = event.type == SDL_KEYDOWN;
      // Auto-repeat is not a fresh press.
      if (down && !keys_[key] && !IsToggleKey(key)) pressed_ = true;
      // Stored only after the test above, which needs the previous state to tell a fresh press
      // from a repeat.
      keys_[key] = down;
      break;
    }
    case SDL_MOUSEMOTION:
      pointerX_ = event.motion.x;
      pointerY_ = event.motion.y;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      pointerX_ = event.button.x;
      pointerY_ = event.button.y;
      // Keeps the shift below within 32 bits: button 1 gives bit 0, button 32 gives bit 31.
      if (event.button.button < 1 || event.button.button > 32) break;
      const uint32_t bit = 1u << (event.button.button - 1);
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        mouseButtons_ |= bit;
        // Relies on the pointer position taken from this same event just above.
        if (PointerOverArea()) pressed_ = true;
      } else {
        mouseButtons_ &= ~bit;
      }
      break;
    }
    case SDL_WINDOWEVENT:
      // A position of -1 fails PointerOverArea, so a button still held stops counting in AnyHeld.
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) pointerX_ = pointerY_ = -1;
      break;
    case SDL_JOYDEVICEADDED:
      // SDL puts a device index in the added event but an instance id in the removed one.
      AddPad(event.jdevice.which);
      break;
    case SDL_JOYDEVICEREMOVED:
      RemovePad(event.jdevice.which);
      break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYHATMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
      // Marks a press that may be released before the next check.
      if (event.type != SDL_JOYHATMOTION || event.jhat.value != SDL_HAT_CENTERED) pressed_ = true;
      break;
    default:
      break;
  }
}

void InputState::ReleaseAll() {
  keys_.fill(false);
  mouseButtons_ = 0;
}

bool InputState::IsKeyDown(int key) const {
  if (key < 0 || key >= static_cast<int>(keys_.size())) return false;
  return keys_[static_cast<std::size_t>(key)];
}

bool InputState::AnyHeld() const {
  for (std::size_t key = 0; key < keys_.size(); ++key) {
    if (keys_[key] && !IsToggleKey(static_cast<int>(key))) return true;
  }
  if (mouseButtons_ != 0 && PointerOverArea()) return true;
  return AnyPadInput();
}

bool InputState::PointerOverArea() const {
  return pointerX_ >= 0 && pointerY_ >= 0 && pointerX_ < width_ && pointerY_ < height_;
}

bool InputState::AnyPadInput() const {
  for (const Pad& pad : pads_) {
    if (pad.controller != nullptr) {
      for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        if (SDL_GameControllerGetButton(pad.controller, static_cast<SDL_GameControllerButton>(b)) != 0) {
          return true;
        }
      }
      // The controller layout puts every stick and trigger at rest at 0.
      for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        const int value = SDL_GameControllerGetAxis(pad.controller, static_cast<SDL_GameControllerAxis>(a));
        if (std::abs(value) > kAxisDeadZone) return true;
      }
      // A pad opened as a controller has no joystick handle of its own, so the raw checks below
      // are skipped.
      continue;
    }
    SDL_Joystick* joystick = pad.joystick;
    const int buttons = SDL_JoystickNumButtons(joystick);
    for (int b = 0; b < buttons; ++b) {
      if (SDL_JoystickGetButton(joystick, b) != 0) return true;
    }
    const int hats = SDL_JoystickNumHats(joystick);
    for (int h = 0; h < hats; ++h) {
      if (SDL_JoystickGetHat(joystick, h) != SDL_HAT_CENTERED) return true;
    }
    // A raw axis may rest away from 0 (a trigger at -32768): measure travel
    // from the value it had when the pad was opened.
    const int axes = SDL_JoystickNumAxes(joystick);
    for (int a = 0; a < axes; ++a) {
      Sint16 rest = 0;
      if (SDL_JoystickGetAxisInitialState(joystick, a, &rest) == SDL_FALSE) rest = 0;
      // For example, a trigger resting at -32768 and now reading -20000 has travelled 12768, which
      // is beyond the dead zone of 8000.
      const int travel = static_cast<int>(SDL_JoystickGetAxis(joystick, a)) - rest;
      if (std::abs(travel) > kAxisDeadZone) return true;
    }
  }
  return false;
}

void InputState::AddPad(int deviceIndex) {
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(deviceIndex);
  if (id < 0) return;
  // A pad already open is not opened again, so each id appears once in the list.
  for (const Pad& pad : pads_) {
    if (pad.id == id) return;
  }
  Pad pad;
  pad.id = id;
  if (SDL_IsGameController(deviceIndex) == SDL_TRUE) pad.controller = SDL_GameControllerOpen(deviceIndex);
  // Also the fallback when opening as a controller failed; a stored pad therefore has exactly one
  // non-null handle, as AnyPadInput expects.
  if (pad.controller == nullptr) pad.joystick = SDL_JoystickOpen(deviceIndex);
  if (pad.controller == nullptr && pad.joystick == nullptr) return;
  pads_.push_back(pad);
}

void InputState::RemovePad(SDL_JoystickID id) {
  for (std::size_t i = 0; i < pads_.size(); ++i) {
    if (pads_[i].id != id) continue;
    if (pads_[i].controller != nullptr) SDL_GameControllerClose(pads_[i].controller);
    if (pads_[i].joystick != nullptr) SDL_JoystickClose(pads_[i].joystick);
    // Erasing shifts the later pads down, but ids are unique, so the search can end here.
    pads_.erase(pads_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

}  // namespace lantern::window
