// text/font_lookup.cpp — finding the default font through fontconfig.
//
// Uses a private fontconfig configuration, destroyed after the lookup, so
// nothing of fontconfig stays loaded while the library runs.
#include <fontconfig/fontconfig.h>

#include "text/text.h"

namespace lantern::text {

FontChoice FindFont(const std::string& pattern) {
  FontChoice choice;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return choice;
  FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (wanted != nullptr) {
    FcConfigSubstitute(config, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, wanted, &result);
    if (match != nullptr) {
      FcChar8* file = nullptr;
      FcChar8* family = nullptr;
      int index = 0;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
        choice.path = reinterpret_cast<const char*>(file);
        if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) choice.faceIndex = index;
        if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
          choice.family = reinterpret_cast<const char*>(family);
        }
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(wanted);
  }
  FcConfigDestroy(config);
  return choice;
}

}  // namespace lantern::text
