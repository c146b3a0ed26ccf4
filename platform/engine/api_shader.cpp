// engine/api_shader.cpp — LoadVertexProgram and LoadPixelProgram.
//
// Reads the whole file (at most kMaxProgramBytes), decodes and validates it,
// refuses the wrong stage, shader model 1 and models above the device's cap,
// and stores the Program in the handle table under the stage's kind. The
// device and the interpreter read it through the handle; ReleaseHandle frees it.
// Every refusal is one log line: `LoadPixelProgram: x.pso: byte 0x2c: what`.
#include <exception>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "log/log.h"
#include "shader/program.h"

namespace lantern {
namespace {

EngineHandle LoadProgramFile(const char* operation, const char* path, shader::Stage stage) {
  Engine& engine = TheEngine();
  const std::string subject = path ? path : "";
  if (!engine.running) return log::Fail(operation, subject, "the library is not running");
  if (path == nullptr || *path == '\0') return log::Fail(operation, subject, "no file name given");
  if (engine.settings.shaderModelCap == 0) {
    return log::Fail(operation, subject, "programmable shading is turned off (LANTERN_SHADER_MODEL=0)");
  }
  try {
    std::vector<uint8_t> bytes;
    std::string what;
    if (!shader::ReadProgramFile(subject, shader::kMaxProgramBytes, bytes, what)) {
      return log::Fail(operation, subject, what);
    }
    shader::Problem problem;
    std::shared_ptr<shader::Program> program = shader::LoadProgram(bytes, stage, problem);
    if (!program) return log::Fail(operation, subject, problem.Format());
    if (program->major * 100 > engine.settings.shaderModelCap) {
      return log::Fail(operation, subject,
                       program->ProfileName() + " needs shader model " + std::to_string(program->major) +
                           ".0; the device is capped at " + std::to_string(engine.settings.shaderModelCap / 100) +
                           ".0 (LANTERN_SHADER_MODEL)");
    }
    const HandleKind kind = stage == shader::Stage::Vertex ? HandleKind::VertexProgram : HandleKind::PixelProgram;
    const EngineHandle handle = engine.handles.Add(kind, std::move(program));
    if (handle < 0) return log::Fail(operation, subject, "the handle table is full");
    return handle;
  } catch (const std::exception& e) {
    return log::Fail(operation, subject, e.what());
  }
}

}  // namespace
}  // namespace lantern

EngineHandle LoadVertexProgram(const char* path) {
  return lantern::LoadProgramFile("LoadVertexProgram", path, lantern::shader::Stage::Vertex);
}

EngineHandle LoadPixelProgram(const char* path) {
  return lantern::LoadProgramFile("LoadPixelProgram", path, lantern::shader::Stage::Pixel);
}
