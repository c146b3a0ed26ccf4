// engine/api_text.cpp — PackColor and PrintText.
#include "engine/engine.h"
#include "engine/not_built.h"

namespace lantern {

int StartTextRoom(Engine&) { return 0; }
void EndTextRoom(Engine&) {}

}  // namespace lantern

uint32_t PackColor(int red, int green, int blue) {
  return (static_cast<uint32_t>(red & 0xFF) << 16) | (static_cast<uint32_t>(green & 0xFF) << 8) |
         static_cast<uint32_t>(blue & 0xFF);
}

int PrintText(int, int, const char*, uint32_t, uint32_t) { return LANTERN_NOT_BUILT("PrintText", "text"); }
