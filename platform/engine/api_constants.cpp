// engine/api_constants.cpp — constants for a game's own shader programs.
//
// Checks the stage and the register range against the device's files and
// stores the values in the device's per-stage constants; by name, finds the
// register through the bound program's constant table first. Every refusal
// is one log line and changes nothing.
#include <algorithm>
#include <cmath>
#include <string>

#include "device/device.h"
#include "engine/engine.h"
#include "shader/program.h"

namespace lantern {
namespace {

// Both routes in, by register and by name, end in Store, which writes straight into the
// StageConstants the device hands out for a stage. The by-register functions share SetByRegister
// and count in registers, while SetShaderConstant counts in single values, takes floats for each
// kind of constant and picks the file from the constant table. Store can neither refuse nor undo,
// so each check runs before the first call to it. Float, integer and boolean registers are
// separate files: float register 3 and integer register 3 hold different values.
enum class File { Float, Int, Bool };

const char* FileName(File file) { return file == File::Float ? "float" : file == File::Int ? "integer" : "boolean"; }

// The stage must already be checked, since any value other than vertex gets the pixel sizes. Only
// the float file differs by stage; for pixels it also depends on the shader model cap, so a cap of
// 300 gives registers 0..223 and a cap of 200 gives 0..31.
int FileSize(const Engine& engine, int stage, File file) {
  if (file == File::Int) return device::StageConstants::kIntRegisters;
  if (file == File::Bool) return device::StageConstants::kBoolRegisters;
  if (stage == SHADER_STAGE_VERTEX) return device::StageConstants::kFloatRegisters;
  return engine.settings.shaderModelCap >= 300 ? 224 : 32;
}

const char* StageName(int stage) { return stage == SHADER_STAGE_VERTEX ? "vertex" : "pixel"; }

// The device to set constants on, or nullptr after logging why not.
device::Device* CheckedDevice(const Call& call, const std::string& subject, int stage) {
  Engine* engine = call.Running();
  if (engine == nullptr) return nullptr;
  if (stage != SHADER_STAGE_VERTEX && stage != SHADER_STAGE_PIXEL) {
    call.Fail(subject, "unknown stage (expected 0, vertex, or 1, pixel)");
    return nullptr;
  }
  return engine->device.get();
}

// Stores count registers from start; the checks are the caller's.
template <class T>
void Store(device::StageConstants& k, File file, int start, const T* values, int count) {
  // A float or integer register takes four consecutive values and a boolean register takes one, so
  // values must hold count * 4 or count elements. With start 10 and count 2, values[4..7] land in
  // float register 11.
  for (int r = 0; r < count; ++r) {
    const int reg = start + r;
    if (file == File::Float) {
      k.floats[reg] = {static_cast<float>(values[r * 4]), static_cast<float>(values[r * 4 + 1]),
                       static_cast<float>(values[r * 4 + 2]), static_cast<float>(values[r * 4 + 3])};
    } else if (file == File::Int) {
      // The cast drops any fraction, so 2.7 becomes 2. Float input must be known to fit 32 bits
      // before it gets here.
      for (int c = 0; c < 4; ++c) k.ints[reg][c] = static_cast<int32_t>(values[r * 4 + c]);
    } else {
      k.bools[reg] = values[r] != 0 ? 1 : 0;
    }
  }
  int& used = file == File::Float ? k.floatsUsed : file == File::Int ? k.intsUsed : k.boolsUsed;
  // The mark is one past the highest register written and never goes down here: registers 4..7
  // raise it to 8, and a later write to register 0 leaves it at 8.
  used = std::max(used, start + count);
}

template <class T>
int SetByRegister(const char* operation, File file, int stage, int start, const T* values, int count) {
  const std::string subject = std::string(StageName(stage)) + " " + std::to_string(start) + ", " +
                              std::to_string(count);
  const Call call(operation);
  device::Device* device = CheckedDevice(call, subject, stage);
  if (device == nullptr) return -1;
  if (values == nullptr) return call.Fail(subject, "no values given");
  const int size = FileSize(TheEngine(), stage, file);
  if (count < 1) return call.Fail(subject, "the count must be 1 or more");
  // Comparing count with size - start avoids the sum start + count, which could overflow for a
  // huge count. With 224 registers and start 220, a count of 4 fits and 5 is refused whole.
  if (start < 0 || start >= size || count > size - start) {
    return call.Fail(subject,
                     std::string("registers past the ") + StageName(stage) + " stage's " + FileName(file) + " file (0.." +
                         std::to_string(size - 1) + "); nothing is set");
  }
  Store(device->UserConstants(stage), file, start, values, count);
  return 0;
}

}  // namespace
}  // namespace lantern

using lantern::File;

int SetShaderFloatConstants(int stage, int start, const float* values, int count) {
  return lantern::SetByRegister("SetShaderFloatConstants", File::Float, stage, start, values, count);
}

int SetShaderIntConstants(int stage, int start, const int32_t* values, int count) {
  return lantern::SetByRegister("SetShaderIntConstants", File::Int, stage, start, values, count);
}

int SetShaderBoolConstants(int stage, int start, const int32_t* values, int count) {
  return lantern::SetByRegister("SetShaderBoolConstants", File::Bool, stage, start, values, count);
}

int SetShaderConstant(int stage, const char* name, const float* values, int count) {
  using namespace lantern;
  const char* operation = "SetShaderConstant";
  const std::string subject = name ? name : "";
  const Call call(operation);
  device::Device* device = CheckedDevice(call, subject, stage);
  if (device == nullptr) return -1;
  // The table is searched by name, so a null name has to be turned away before the comparison
  // below; subject already replaced it with an empty string for the log.
  if (name == nullptr || *name == '\0') return call.Fail(subject, "no name given");
  if (values == nullptr) return call.Fail(subject, "no values given");
  Engine& engine = TheEngine();
  const EngineHandle bound = stage == SHADER_STAGE_VERTEX ? engine.boundVertexProgram : engine.boundPixelProgram;
  const HandleKind kind = stage == SHADER_STAGE_VERTEX ? HandleKind::VertexProgram : HandleKind::PixelProgram;
  // Handles start at 1, and 0 means that nothing is bound. A binding can also outlive its program,
  // in which case the lookup gives null and the call reports that no program is bound.
  const auto* loaded = bound >= 1 ? engine.handles.Get<LoadedProgram>(bound, kind) : nullptr;
  const shader::Program* program = loaded ? loaded->program.get() : nullptr;
  if (program == nullptr) {
    return call.Fail(subject, std::string("no ") + StageName(stage) + " program is bound");
  }
  if (!program->hasConstantTable) {
    return call.Fail(subject,
                     "the bound " + program->ProfileName() + " program has no constant table; set it by register");
  }
  const shader::ConstantInfo* found = nullptr;
  for (const shader::ConstantInfo& c : program->constantTable.constants) {
    // The whole name must match, including case, and the first match wins.
    if (c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    return call.Fail(subject, "not in the constant table of the bound " + program->ProfileName() + " program");
  }
  File file = File::Float;
  if (found->registerSet == shader::RegisterSet::Sampler) {
    return call.Fail(subject, "names a sampler, not a constant");
  }
  if (found->registerSet == shader::RegisterSet::Int4) file = File::Int;
  if (found->registerSet == shader::RegisterSet::Bool) file = File::Bool;
  // Turns registers into values: a boolean register holds one, the others four components.
  const int perRegister = file == File::Bool ? 1 : 4;
  const int size = FileSize(engine, stage, file);
  const int start = found->registerIndex;
  // Clips the constant to the part inside the file. A constant of 4 registers at 222 in a file of
  // 224 keeps 2, so up to 8 values are accepted; one starting at or past the end gets 0 and is
  // refused below.
  const int registers = std::min<int>(found->registerCount, std::max(size - start, 0));
  if (registers < 1) {
    return call.Fail(subject, "its registers lie outside the stage's " + std::string(FileName(file)) + " file");
  }
  if (count < 1 || count > registers * perRegister) {
    return call.Fail(subject,
                     "count " + std::to_string(count) + " is not 1.." + std::to_string(registers * perRegister) +
                         " (its registers hold " + std::to_string(registers * perRegister) + " values)");
  }
  if (file == File::Int) {
    for (int i = 0; i < count; ++i) {
      // Converting a float outside the int32_t range is undefined behaviour in C++, so such values
      // stop here. The whole array is checked before anything is stored, so a bad value at the end
      // leaves the earlier registers alone too.
      if (!std::isfinite(values[i]) || std::fabs(values[i]) >= 2147483648.0f) {
        return call.Fail(subject, "value " + std::to_string(i) + " is not a finite 32-bit integer");
      }
    }
  }
  // A partial last register keeps its other components.
  device::StageConstants& k = device->UserConstants(stage);
  // For a float constant, count 6 gives one whole register from values 0..3 and a remainder of 2:
  // values 4 and 5 replace x and y of the next register, whose z and w are read back first.
  // Booleans have one value per register and never leave a remainder.
  const int whole = count / perRegister;
  Store(k, file, start, values, whole);
  if (count % perRegister != 0) {
    float last[4];
    if (file == File::Float) {
      const device::Float4& held = k.floats[start + whole];
      last[0] = held.x; last[1] = held.y; last[2] = held.z; last[3] = held.w;
    } else {
      for (int c = 0; c < 4; ++c) last[c] = static_cast<float>(k.ints[start + whole][c]);
    }
    for (int c = 0; c < count % perRegister; ++c) last[c] = values[whole * perRegister + c];
    Store(k, file, start + whole, last, 1);
  }
  return 0;
}
