// engine/api_shader.cpp — LoadVertexProgram and LoadPixelProgram.
//
// Reads the whole file (at most kMaxProgramBytes), decodes and validates it,
// refuses the wrong stage, ps_1_0 and models above the device's cap,
// prepares it for the interpreter, and stores both in the handle's slot under
// the stage's kind (LoadedProgram). Drawing reads the prepared form through
// the handle; ReleaseHandle frees both.
// Every refusal is one log line: `LoadPixelProgram: x.pso: byte 0x2c: what`.
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "engine/engine.h"
#include "shader/interpreter.h"
#include "shader/program.h"

namespace lantern {
namespace {

// Decodes, checks and stores a program's bytes (read from a file or given).
EngineHandle AddProgram(const Call& call, Engine& engine, const std::string& subject, std::span<const uint8_t> bytes,
                        shader::Stage stage) {
  try {
    shader::Problem problem;
    std::shared_ptr<shader::Program> program = shader::LoadProgram(bytes, stage, problem);
    if (!program) return call.Fail(subject, problem.Format());
    if (program->major * 100 > engine.settings.shaderModelCap) {
      return call.Fail(subject, program->ProfileName() + " needs shader model " + std::to_string(program->major) +
                                    ".0; the device is capped at " +
                                    std::to_string(engine.settings.shaderModelCap / 100) + ".0 (LANTERN_SHADER_MODEL)");
    }
    auto loaded = std::make_shared<LoadedProgram>();
    // A program the interpreter refuses still loads: drawing logs why and uses Lantern's own.
    loaded->prepared = shader::PrepareProgram(*program, loaded->refusal);
    loaded->program = std::move(program);
    const HandleKind kind = stage == shader::Stage::Vertex ? HandleKind::VertexProgram : HandleKind::PixelProgram;
    const EngineHandle handle = engine.handles.Add(kind, std::move(loaded));
    if (handle < 0) return call.Fail(subject, "the handle table is full");
    return handle;
  } catch (const std::exception& e) {
    return call.Fail(subject, e.what());
  }
}

constexpr const char* kShadingOff = "programmable shading is turned off (LANTERN_SHADER_MODEL=0)";

EngineHandle LoadProgramFile(const char* operation, const char* path, shader::Stage stage) {
  const Call call(operation);
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  const std::string subject = path ? path : "";
  if (path == nullptr || *path == '\0') return call.Fail(subject, "no file name given");
  if (engine->settings.shaderModelCap == 0) return call.Fail(subject, kShadingOff);
  try {
    std::vector<uint8_t> bytes;
    std::string what;
    if (!shader::ReadProgramFile(subject, shader::kMaxProgramBytes, bytes, what)) return call.Fail(subject, what);
    return AddProgram(call, *engine, subject, bytes, stage);
  } catch (const std::exception& e) {
    return call.Fail(subject, e.what());
  }
}

EngineHandle LoadProgramMemory(const char* operation, const void* bytes, size_t size, shader::Stage stage) {
  const Call call(operation);
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  const std::string subject = "memory";
  if (engine->settings.shaderModelCap == 0) return call.Fail(subject, kShadingOff);
  if (bytes == nullptr) return call.Fail(subject, "no buffer given");
  if (size == 0) return call.Fail(subject, "the buffer is empty");
  if (size > shader::kMaxProgramBytes) {
    return call.Fail(subject, "the buffer is larger than " + std::to_string(shader::kMaxProgramBytes >> 20) + " MiB");
  }
  return AddProgram(call, *engine, subject, std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size), stage);
}

}  // namespace
}  // namespace lantern

EngineHandle LoadVertexProgram(const char* path) {
  return lantern::LoadProgramFile("LoadVertexProgram", path, lantern::shader::Stage::Vertex);
}

EngineHandle LoadPixelProgram(const char* path) {
  return lantern::LoadProgramFile("LoadPixelProgram", path, lantern::shader::Stage::Pixel);
}

EngineHandle LoadVertexProgramFromMemory(const void* bytes, size_t size) {
  return lantern::LoadProgramMemory("LoadVertexProgramFromMemory", bytes, size, lantern::shader::Stage::Vertex);
}

EngineHandle LoadPixelProgramFromMemory(const void* bytes, size_t size) {
  return lantern::LoadProgramMemory("LoadPixelProgramFromMemory", bytes, size, lantern::shader::Stage::Pixel);
}
