// window/keys.h — SDL scancodes to the library's key codes (the DirectInput
// scan-code numbering of lantern.h, where Escape is 1).
#ifndef LANTERN_WINDOW_KEYS_H
#define LANTERN_WINDOW_KEYS_H

namespace lantern::window {

// The key code for an SDL scancode, or 0 when the key has none (or the
// scancode is out of range).
int KeyCodeForScancode(int scancode);

// True for keys that never count as input for WaitForAnyInput: Caps Lock,
// Kana and Kanji (toggle keys whose state outlives the press).
bool IsToggleKey(int key);

}  // namespace lantern::window

#endif  // LANTERN_WINDOW_KEYS_H
