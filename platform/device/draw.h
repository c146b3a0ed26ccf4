// device/draw.h — the drawing scratch of a Device and its program contexts (private).
#ifndef LANTERN_DEVICE_DRAW_H
#define LANTERN_DEVICE_DRAW_H

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/raster.h"
#include "shader/interpreter.h"

namespace lantern::device {

// A program bound to its execution context. Binding allocates, so contexts are
// kept per program and reused from frame to frame.
struct BoundProgram {
  std::shared_ptr<const shader::PreparedProgram> program;
  std::unique_ptr<shader::ExecutionContext> context;
  uint64_t lastUse = 0;
};

// Where a pixel-program input comes from.
struct PixelInputLink {
  const shader::IoRegister* input = nullptr;
  int varyingOffset = -1;  // first float among the varyings; -1: a constant
  float constant[4] = {0, 0, 0, 1};
  bool clamp01 = false;    // colour inputs of ps 2.x are limited to 0..1
};

// Where a varying comes from in the vertex program's outputs.
struct VaryingSource {
  const shader::IoRegister* output = nullptr;  // nullptr: the defaults
  float defaults[4] = {0, 0, 0, 1};
  bool clamp01 = false;                        // colour outputs of vs 2.x
};

class PixelStage : public QuadSink {
 public:
  void Flush(QuadBatch& batch) override;

  shader::ExecutionContext* context = nullptr;
  const PixelInputLink* links = nullptr;
  int linkCount = 0;
  const shader::IoRegister* screenPosition = nullptr;  // vPos
  const shader::IoRegister* face = nullptr;            // vFace
  const shader::IoRegister* color = nullptr;           // oC0
  const shader::IoRegister* depthOut = nullptr;        // oDepth
  uint32_t* pixels = nullptr;
  float* depth = nullptr;
  int pitch = 0;
};

// A decoded program and its prepared form.
struct PreparedEntry {
  const shader::Program* program = nullptr;
  int32_t key = 0;
  std::shared_ptr<const shader::PreparedProgram> prepared;  // nullptr: refused
  uint64_t lastUse = 0;
};

struct Device::Impl {
  static constexpr int kVertexLanes = 256;
  static constexpr int kContextsPerStage = 4;
  static constexpr int kPreparedPrograms = 8;

  PreparedEntry prepared[kPreparedPrograms];

  Rasterizer raster;
  PixelStage pixelStage;
  std::shared_ptr<const shader::PreparedProgram> builtinVertex;
  std::shared_ptr<const shader::PreparedProgram> builtinPixel;
  std::shared_ptr<const shader::PreparedProgram> builtinPixelTextured;
  BoundProgram vertexContexts[kContextsPerStage];
  BoundProgram pixelContexts[kContextsPerStage];
  uint64_t useCounter = 0;
  std::vector<float> clipVertices;  // grows to the largest group, then stays
  bool loggedNoPosition = false;
  bool loggedCutShort = false;

  shader::ExecutionContext* Context(BoundProgram (&slots)[kContextsPerStage],
                                    const std::shared_ptr<const shader::PreparedProgram>& program, int lanes);
};

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_DRAW_H
