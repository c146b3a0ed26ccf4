// engine/version.cpp — the library's own version, as its header numbers it.
#include "lantern.h"

int QueryLanternVersion(void) { return LANTERN_VERSION; }
