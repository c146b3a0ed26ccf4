// engine/not_built.h — the refusal of an operation whose room is not built yet.
#ifndef LANTERN_ENGINE_NOT_BUILT_H
#define LANTERN_ENGINE_NOT_BUILT_H

#include "log/log.h"

namespace lantern {

// Logs once per operation (a frame loop would repeat it) and returns -1.
#define LANTERN_NOT_BUILT(operation, room)                                      \
  ([]() {                                                                       \
    static bool logged = false;                                                 \
    if (!logged) {                                                              \
      logged = true;                                                            \
      ::lantern::log::Error(operation, "", "the " room " room is not built yet"); \
    }                                                                           \
    return -1;                                                                  \
  }())

}  // namespace lantern

#endif  // LANTERN_ENGINE_NOT_BUILT_H
