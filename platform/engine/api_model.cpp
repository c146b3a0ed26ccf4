// engine/api_model.cpp — LoadModelFile.
#include "engine/engine.h"
#include "engine/not_built.h"

EngineHandle LoadModelFile(const char*) { return LANTERN_NOT_BUILT("LoadModelFile", "model"); }
