// engine/api_text.cpp — the text room's start and end, PackColor and PrintText.
//
// StartTextRoom opens the default font: LANTERN_FONT when it names a usable
// font file, otherwise fontconfig's choice for Japanese sans-serif text. A
// missing font or one without Japanese glyphs is logged, never fatal: text
// then draws as boxes.
#include <exception>
#include <string>
#include <string_view>

#include "device/device.h"
#include "engine/engine.h"
#include "text/text.h"
#include "window/window.h"

namespace lantern {
namespace {

// Opens the fontconfig choice; always gives a Font (one that draws boxes when nothing was found).
std::shared_ptr<text::Font> OpenFontconfigChoice(const Call& call) {
  const text::FontChoice choice = text::FindFont(text::kDefaultFontPattern);
  if (choice.path.empty()) {
    call.Warning("font",
               std::string("fontconfig found no font for \"") + text::kDefaultFontPattern + "\": text draws as boxes");
    return text::Font::Open("");
  }
  std::string error;
  std::shared_ptr<text::Font> font = text::Font::Open(choice.path, choice.faceIndex, text::kDefaultPixelSize, &error);
  if (!font->HasFace()) call.Warning(choice.path, error + ": text draws as boxes");
  return font;
}

}  // namespace

int StartTextRoom(Engine& engine, const Call& call) {
  std::shared_ptr<text::Font> font;
  const std::string& wanted = engine.settings.fontPath;
  if (!wanted.empty()) {
    std::string error;
    font = text::Font::Open(wanted, 0, text::kDefaultPixelSize, &error);
    if (!font->HasFace()) {
      call.Warning(wanted, "LANTERN_FONT: " + error + "; using fontconfig's choice");
      font.reset();
    }
  }
  if (!font) font = OpenFontconfigChoice(call);

  if (font->HasFace()) {
    call.Info("font",
               "using " + font->FamilyName() + " (" + font->Path() + ") at " +
                   std::to_string(text::kDefaultPixelSize) + " pixels");
    if (!font->CoversJapanese()) {
      call.Warning(font->Path(), "the font lacks Japanese glyphs: they draw as boxes");
    }
  }
  if (!font->HasConverter()) {
    call.Warning("text", "iconv has no CP932 converter: only ASCII text decodes");
  }
  engine.font = std::move(font);
  return 0;
}

void EndTextRoom(Engine& engine, const Call&) { engine.font.reset(); }

}  // namespace lantern

using lantern::Call;
using lantern::Engine;

uint32_t PackColor(int red, int green, int blue) {
  return (static_cast<uint32_t>(red & 0xFF) << 16) | (static_cast<uint32_t>(green & 0xFF) << 8) |
         static_cast<uint32_t>(blue & 0xFF);
}

int PrintText(int x, int y, const char* text, uint32_t color, uint32_t edgeColor) {
  const Call call("PrintText");
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  if (text == nullptr) return call.Fail("", "the text is null");
  if (!engine.font) return call.Fail("", "no font is open");
  try {
    lantern::Surface& target = engine.CurrentTarget();
    if (engine.device) engine.device->FinishClear();
    const lantern::text::Canvas canvas{target.pixels.data(), target.width, target.height, target.width};
    const lantern::text::Box box = engine.font->DrawShiftJis(canvas, x, y, std::string_view(text), color, edgeColor);
    // The next ClearTarget clears the text too.
    if (engine.device) engine.device->MarkDrawn(box.x, box.y, box.width, box.height);
    // The front screen is what the window shows: make the text visible now.
    if (engine.drawTarget == DRAW_TARGET_FRONT_SCREEN && engine.window) {
      engine.window->Show(target.pixels.data(), target.width, target.height);
    }
  } catch (const std::exception& e) {
    return call.Fail("", e.what());
  }
  return 0;
}
