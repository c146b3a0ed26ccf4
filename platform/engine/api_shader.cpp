// engine/api_shader.cpp — LoadVertexProgram and LoadPixelProgram.
#include "engine/engine.h"
#include "engine/not_built.h"

EngineHandle LoadVertexProgram(const char*) { return LANTERN_NOT_BUILT("LoadVertexProgram", "shader"); }
EngineHandle LoadPixelProgram(const char*) { return LANTERN_NOT_BUILT("LoadPixelProgram", "shader"); }
