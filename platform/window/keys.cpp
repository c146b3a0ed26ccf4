// window/keys.cpp — the table from SDL scancodes (USB HID usage numbers) to
// DirectInput scan codes. SDL keeps the position of a key whatever the layout,
// as DirectInput does, so one table covers every keyboard.
#include "window/keys.h"

#include <SDL.h>

#include <array>
#include <cstdint>

#include "lantern.h"

namespace lantern::window {
namespace {

struct KeyPair {
  SDL_Scancode scancode;
  int key;
};

// One row per key; a scancode appears once, a key code may come from two
// scancodes where keyboards differ (ISO #~ shares the position of \|).
constexpr KeyPair kPairs[] = {
    {SDL_SCANCODE_ESCAPE, KEY_ESCAPE},  // 0x01
    {SDL_SCANCODE_1, KEY_1}, {SDL_SCANCODE_2, KEY_2}, {SDL_SCANCODE_3, KEY_3},
    {SDL_SCANCODE_4, KEY_4}, {SDL_SCANCODE_5, KEY_5}, {SDL_SCANCODE_6, KEY_6},
    {SDL_SCANCODE_7, KEY_7}, {SDL_SCANCODE_8, KEY_8}, {SDL_SCANCODE_9, KEY_9},
    {SDL_SCANCODE_0, KEY_0},                          // 0x02..0x0B
    {SDL_SCANCODE_MINUS, KEY_MINUS},                  // 0x0C
    {SDL_SCANCODE_EQUALS, KEY_EQUALS},                // 0x0D
    {SDL_SCANCODE_BACKSPACE, KEY_BACK},               // 0x0E
    {SDL_SCANCODE_TAB, KEY_TAB},                      // 0x0F
    {SDL_SCANCODE_Q, KEY_Q}, {SDL_SCANCODE_W, KEY_W}, {SDL_SCANCODE_E, KEY_E},
    {SDL_SCANCODE_R, KEY_R}, {SDL_SCANCODE_T, KEY_T}, {SDL_SCANCODE_Y, KEY_Y},
    {SDL_SCANCODE_U, KEY_U}, {SDL_SCANCODE_I, KEY_I}, {SDL_SCANCODE_O, KEY_O},
    {SDL_SCANCODE_P, KEY_P},                          // 0x10..0x19
    {SDL_SCANCODE_LEFTBRACKET, KEY_LBRACKET},         // 0x1A
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RBRACKET},        // 0x1B
    {SDL_SCANCODE_RETURN, KEY_RETURN},                // 0x1C
    {SDL_SCANCODE_LCTRL, KEY_LCONTROL},               // 0x1D
    {SDL_SCANCODE_A, KEY_A}, {SDL_SCANCODE_S, KEY_S}, {SDL_SCANCODE_D, KEY_D},
    {SDL_SCANCODE_F, KEY_F}, {SDL_SCANCODE_G, KEY_G}, {SDL_SCANCODE_H, KEY_H},
    {SDL_SCANCODE_J, KEY_J}, {SDL_SCANCODE_K, KEY_K}, {SDL_SCANCODE_L, KEY_L},  // 0x1E..0x26
    {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},          // 0x27
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE},        // 0x28
    {SDL_SCANCODE_GRAVE, KEY_GRAVE},                  // 0x29
    {SDL_SCANCODE_LSHIFT, KEY_LSHIFT},                // 0x2A
    {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},          // 0x2B
    {SDL_SCANCODE_NONUSHASH, KEY_BACKSLASH},          // 0x2B, ISO #~ in the same place
    {SDL_SCANCODE_Z, KEY_Z}, {SDL_SCANCODE_X, KEY_X}, {SDL_SCANCODE_C, KEY_C},
    {SDL_SCANCODE_V, KEY_V}, {SDL_SCANCODE_B, KEY_B}, {SDL_SCANCODE_N, KEY_N},
    {SDL_SCANCODE_M, KEY_M},                          // 0x2C..0x32
    {SDL_SCANCODE_COMMA, KEY_COMMA},                  // 0x33
    {SDL_SCANCODE_PERIOD, KEY_PERIOD},                // 0x34
    {SDL_SCANCODE_SLASH, KEY_SLASH},                  // 0x35
    {SDL_SCANCODE_RSHIFT, KEY_RSHIFT},                // 0x36
    {SDL_SCANCODE_KP_MULTIPLY, KEY_MULTIPLY},         // 0x37
    {SDL_SCANCODE_LALT, KEY_LMENU},                   // 0x38
    {SDL_SCANCODE_SPACE, KEY_SPACE},                  // 0x39
    {SDL_SCANCODE_CAPSLOCK, KEY_CAPITAL},             // 0x3A
    {SDL_SCANCODE_F1, KEY_F1}, {SDL_SCANCODE_F2, KEY_F2}, {SDL_SCANCODE_F3, KEY_F3},
    {SDL_SCANCODE_F4, KEY_F4}, {SDL_SCANCODE_F5, KEY_F5}, {SDL_SCANCODE_F6, KEY_F6},
    {SDL_SCANCODE_F7, KEY_F7}, {SDL_SCANCODE_F8, KEY_F8}, {SDL_SCANCODE_F9, KEY_F9},
    {SDL_SCANCODE_F10, KEY_F10},                      // 0x3B..0x44
    {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUMLOCK},         // 0x45
    {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLL},            // 0x46
    {SDL_SCANCODE_KP_7, KEY_NUMPAD7},                 // 0x47
    {SDL_SCANCODE_KP_8, KEY_NUMPAD8},                 // 0x48
    {SDL_SCANCODE_KP_9, KEY_NUMPAD9},                 // 0x49
    {SDL_SCANCODE_KP_MINUS, KEY_SUBTRACT},            // 0x4A
    {SDL_SCANCODE_KP_4, KEY_NUMPAD4},                 // 0x4B
    {SDL_SCANCODE_KP_5, KEY_NUMPAD5},                 // 0x4C
    {SDL_SCANCODE_KP_6, KEY_NUMPAD6},                 // 0x4D
    {SDL_SCANCODE_KP_PLUS, KEY_ADD},                  // 0x4E
    {SDL_SCANCODE_KP_1, KEY_NUMPAD1},                 // 0x4F
    {SDL_SCANCODE_KP_2, KEY_NUMPAD2},                 // 0x50
    {SDL_SCANCODE_KP_3, KEY_NUMPAD3},                 // 0x51
    {SDL_SCANCODE_KP_0, KEY_NUMPAD0},                 // 0x52
    {SDL_SCANCODE_KP_PERIOD, KEY_DECIMAL},            // 0x53
    {SDL_SCANCODE_NONUSBACKSLASH, KEY_OEM_102},       // 0x56, ISO <>|
    {SDL_SCANCODE_F11, KEY_F11},                      // 0x57
    {SDL_SCANCODE_F12, KEY_F12},                      // 0x58
    {SDL_SCANCODE_F13, KEY_F13},                      // 0x64
    {SDL_SCANCODE_F14, KEY_F14},                      // 0x65
    {SDL_SCANCODE_F15, KEY_F15},                      // 0x66
    {SDL_SCANCODE_INTERNATIONAL2, KEY_KANA},          // 0x70, katakana/hiragana
    {SDL_SCANCODE_LANG3, KEY_KANA},                   // 0x70, katakana
    {SDL_SCANCODE_LANG4, KEY_KANA},                   // 0x70, hiragana
    {SDL_SCANCODE_INTERNATIONAL1, KEY_ABNT_C1},       // 0x73, ro (\_)
    {SDL_SCANCODE_INTERNATIONAL4, KEY_CONVERT},       // 0x79, henkan
    {SDL_SCANCODE_INTERNATIONAL5, KEY_NOCONVERT},     // 0x7B, muhenkan
    {SDL_SCANCODE_INTERNATIONAL3, KEY_YEN},           // 0x7D
    {SDL_SCANCODE_KP_EQUALS, KEY_NUMPADEQUALS},       // 0x8D
    {SDL_SCANCODE_AUDIOPREV, KEY_PREVTRACK},          // 0x90
    {SDL_SCANCODE_LANG5, KEY_KANJI},                  // 0x94, zenkaku/hankaku
    {SDL_SCANCODE_LANG2, KEY_KANJI},                  // 0x94, hanja
    {SDL_SCANCODE_STOP, KEY_STOP},                    // 0x95
    {SDL_SCANCODE_AUDIONEXT, KEY_NEXTTRACK},          // 0x99
    {SDL_SCANCODE_KP_ENTER, KEY_NUMPADENTER},         // 0x9C
    {SDL_SCANCODE_RCTRL, KEY_RCONTROL},               // 0x9D
    {SDL_SCANCODE_MUTE, KEY_MUTE},                    // 0xA0
    {SDL_SCANCODE_AUDIOMUTE, KEY_MUTE},               // 0xA0
    {SDL_SCANCODE_CALCULATOR, KEY_CALCULATOR},        // 0xA1
    {SDL_SCANCODE_AUDIOPLAY, KEY_PLAYPAUSE},          // 0xA2
    {SDL_SCANCODE_AUDIOSTOP, KEY_MEDIASTOP},          // 0xA4
    {SDL_SCANCODE_VOLUMEDOWN, KEY_VOLUMEDOWN},        // 0xAE
    {SDL_SCANCODE_VOLUMEUP, KEY_VOLUMEUP},            // 0xB0
    {SDL_SCANCODE_AC_HOME, KEY_WEBHOME},              // 0xB2
    {SDL_SCANCODE_KP_COMMA, KEY_NUMPADCOMMA},         // 0xB3
    {SDL_SCANCODE_KP_DIVIDE, KEY_DIVIDE},             // 0xB5
    {SDL_SCANCODE_PRINTSCREEN, KEY_SYSRQ},            // 0xB7
    {SDL_SCANCODE_SYSREQ, KEY_SYSRQ},                 // 0xB7
    {SDL_SCANCODE_RALT, KEY_RMENU},                   // 0xB8
    {SDL_SCANCODE_PAUSE, KEY_PAUSE},                  // 0xC5
    {SDL_SCANCODE_HOME, KEY_HOME},                    // 0xC7
    {SDL_SCANCODE_UP, KEY_UP},                        // 0xC8
    {SDL_SCANCODE_PAGEUP, KEY_PRIOR},                 // 0xC9
    {SDL_SCANCODE_LEFT, KEY_LEFT},                    // 0xCB
    {SDL_SCANCODE_RIGHT, KEY_RIGHT},                  // 0xCD
    {SDL_SCANCODE_END, KEY_END},                      // 0xCF
    {SDL_SCANCODE_DOWN, KEY_DOWN},                    // 0xD0
    {SDL_SCANCODE_PAGEDOWN, KEY_NEXT},                // 0xD1
    {SDL_SCANCODE_INSERT, KEY_INSERT},                // 0xD2
    {SDL_SCANCODE_DELETE, KEY_DELETE},                // 0xD3
    {SDL_SCANCODE_LGUI, KEY_LWIN},                    // 0xDB
    {SDL_SCANCODE_RGUI, KEY_RWIN},                    // 0xDC
    {SDL_SCANCODE_APPLICATION, KEY_APPS},             // 0xDD
    {SDL_SCANCODE_MENU, KEY_APPS},                    // 0xDD
    {SDL_SCANCODE_POWER, KEY_POWER},                  // 0xDE
    {SDL_SCANCODE_SLEEP, KEY_SLEEP},                  // 0xDF
    // Keys DirectInput numbers that lantern.h has no name for yet.
    {SDL_SCANCODE_AC_SEARCH, 0xE5},                   // WEBSEARCH
    {SDL_SCANCODE_AC_BOOKMARKS, 0xE6},                // WEBFAVORITES
    {SDL_SCANCODE_AC_REFRESH, 0xE7},                  // WEBREFRESH
    {SDL_SCANCODE_AC_STOP, 0xE8},                     // WEBSTOP
    {SDL_SCANCODE_AC_FORWARD, 0xE9},                  // WEBFORWARD
    {SDL_SCANCODE_AC_BACK, 0xEA},                     // WEBBACK
    {SDL_SCANCODE_COMPUTER, 0xEB},                    // MYCOMPUTER
    {SDL_SCANCODE_MAIL, 0xEC},                        // MAIL
    {SDL_SCANCODE_MEDIASELECT, 0xED},                 // MEDIASELECT
};

using KeyTable = std::array<uint8_t, SDL_NUM_SCANCODES>;

// Builds the table at compile time; a repeated scancode or a key code out of
// range makes it fail to compile.
constexpr KeyTable BuildTable() {
  KeyTable table{};
  for (const KeyPair& pair : kPairs) {
    const int scancode = static_cast<int>(pair.scancode);
    if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) throw "scancode out of range";
    if (pair.key <= 0 || pair.key >= KEY_CODE_COUNT) throw "key code out of range";
    if (table[scancode] != 0) throw "scancode listed twice";
    table[scancode] = static_cast<uint8_t>(pair.key);
  }
  return table;
}

constexpr KeyTable kKeyTable = BuildTable();
static_assert(kKeyTable.size() == SDL_NUM_SCANCODES, "one entry per SDL scancode");
static_assert(KEY_CODE_COUNT == 256, "key codes fit the table's bytes");
static_assert(kKeyTable[SDL_SCANCODE_ESCAPE] == KEY_ESCAPE, "Escape is key 1");

}  // namespace

int KeyCodeForScancode(int scancode) {
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return 0;
  return kKeyTable[static_cast<std::size_t>(scancode)];
}

bool IsToggleKey(int key) { return key == KEY_CAPITAL || key == KEY_KANA || key == KEY_KANJI; }

}  // namespace lantern::window
