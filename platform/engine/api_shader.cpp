// engine/api_shader.cpp — LoadVertexProgram and LoadPixelProgram.
//
// Reads the whole file (at most kMaxProgramBytes), decodes and validates it,
// refuses the wrong stage, shader model 1 and models above the device's cap,
// prepares it for the interpreter, and stores both in the handle's slot under
// the stage's kind (LoadedProgram). Drawing reads the prepared form through
// the handle; ReleaseHandle frees both.
// Every refusal is one log line: `LoadPixelProgram: x.pso: byte 0x2c: what`.
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "engine/engine.h"
#include "log/log.h"
#include "shader/interpreter.h"
#include "shader/program.h"

namespace lantern {
namespace {

// Decodes, checks and stores a program's bytes (read from a file or given).
EngineHandle AddProgram(const char* operation, const std::string& subject, std::span<const uint8_t> bytes,
                        shader::Stage stage) {
  Engine& engine = TheEngine();
  try {
    shader::Problem problem;
    std::shared_ptr<shader::Program> program = shader::LoadProgram(bytes, stage, problem);
    if (!program) return log::Fail(operation, subject, problem.Format());
    if (program->major * 100 > engine.settings.shaderModelCap) {
      return log::Fail(operation, subject,
                       program->ProfileName() + " needs shader model " + std::to_string(program->major) +
                           ".0; the device is capped at " + std::to_string(engine.settings.shaderModelCap / 100) +
                           ".0 (LANTERN_SHADER_MODEL)");
    }
    auto loaded = std::make_shared<LoadedProgram>();
    // A program the interpreter refuses still loads: drawing logs why and uses Lantern's own.
    loaded->prepared = shader::PrepareProgram(*program, loaded->refusal);
    loaded->program = std::move(program);
    const HandleKind kind = stage == shader::Stage::Vertex ? HandleKind::VertexProgram : HandleKind::PixelProgram;
    const EngineHandle handle = engine.handles.Add(kind, std::move(loaded));
    if (handle < 0) return log::Fail(operation, subject, "the handle table is full");
    return handle;
  } catch (const std::exception& e) {
    return log::Fail(operation, subject, e.what());
  }
}

// The checks every load makes first; "" when it may go on.
std::string Refusal(const Engine& engine) {
  if (!engine.running) return "the library is not running";
  if (engine.settings.shaderModelCap == 0) return "programmable shading is turned off (LANTERN_SHADER_MODEL=0)";
  return "";
}

EngineHandle LoadProgramFile(const char* operation, const char* path, shader::Stage stage) {
  Engine& engine = TheEngine();
  const std::string subject = path ? path : "";
  if (!engine.running) return log::Fail(operation, subject, Refusal(engine));
  if (path == nullptr || *path == '\0') return log::Fail(operation, subject, "no file name given");
  if (!Refusal(engine).empty()) return log::Fail(operation, subject, Refusal(engine));
  try {
    std::vector<uint8_t> bytes;
    std::string what;
    if (!shader::ReadProgramFile(subject, shader::kMaxProgramBytes, bytes, what)) {
      return log::Fail(operation, subject, what);
    }
    return AddProgram(operation, subject, bytes, stage);
  } catch (const std::exception& e) {
    return log::Fail(operation, subject, e.what());
  }
}

EngineHandle LoadProgramMemory(const char* operation, const void* bytes, size_t size, shader::Stage stage) {
  Engine& engine = TheEngine();
  const std::string subject = "memory";
  if (!Refusal(engine).empty()) return log::Fail(operation, subject, Refusal(engine));
  if (bytes == nullptr) return log::Fail(operation, subject, "no buffer given");
  if (size == 0) return log::Fail(operation, subject, "the buffer is empty");
  if (size > shader::kMaxProgramBytes) {
    return log::Fail(operation, subject,
                     "the buffer is larger than " + std::to_string(shader::kMaxProgramBytes >> 20) + " MiB");
  }
  return AddProgram(operation, subject, std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size), stage);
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
