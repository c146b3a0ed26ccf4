// fuzz/device_fuzz.cpp — a vertex program and its geometry through the device:
// the vertex stage, clipping, the rasterizer and Lantern's own pixel program.
// The data is a vertex program (loaded as LoadVertexProgram would); the bytes
// after its end token give the game's constants, the vertices (positions,
// normals, texture coordinates, raw, so NaN, infinities and huge values all
// occur), the triangles' indices and the cull mode.
// Seed with the corpus .bin files; append bytes to vary the geometry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/device.h"
#include "fuzz_params.h"
#include "model/model.h"
#include "shader/interpreter.h"
#include "shader/program.h"

namespace {

using namespace lantern;
using fuzzing::Params;

constexpr int kSide = 64;  // a small target: the rasterizer's work, not the fill, is what is tried

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  shader::Program decoded;
  shader::Problem problem;
  if (!shader::DecodeProgram(std::span<const uint8_t>(data, size), decoded, problem)) return 0;
  const std::size_t end = static_cast<std::size_t>(decoded.endOffsetBytes) + 4;
  if (end > size) return 0;
  std::shared_ptr<shader::Program> program =
      shader::LoadProgram(std::span<const uint8_t>(data, end), shader::Stage::Vertex, problem);
  if (!program) return 0;
  std::string what;
  std::shared_ptr<const shader::PreparedProgram> prepared = shader::PrepareProgram(*program, what);
  if (!prepared) return 0;
  Params p{end < size ? data + end : nullptr, end < size ? size - end : 0};

  // One device for the whole run, as a game has: its scratch carries from input to input.
  static device::Device device(kSide, kSide, 1);
  static uint32_t pixels[kSide * kSide];
  device.SetTarget(pixels, kSide, kSide);
  device.Clear();
  device::StageConstants& constants = device.UserConstants(0);
  constants = device::StageConstants{};
  for (int r = device::kConstantRegisterCount; r < device::kConstantRegisterCount + 32; ++r) {
    constants.floats[r] = {p.Float(), p.Float(), p.Float(), p.Float()};
  }
  constants.floatsUsed = device::kConstantRegisterCount + 32;
  device::RenderState state;
  state.depthWrite = (p.Byte() & 1) != 0;
  device.SetRenderState(state);

  model::Mesh mesh;
  const int vertexCount = 3 + p.Byte() % 30;
  mesh.vertices.resize(static_cast<std::size_t>(vertexCount));
  for (model::Vertex& v : mesh.vertices) {
    for (float& f : v.position) f = p.Float();
    for (float& f : v.normal) f = p.Float();
    for (float& f : v.uv) f = p.Float();
    v.color = p.Word();
  }
  const int triangles = 1 + p.Byte() % 16;
  for (int i = 0; i < triangles * 3; ++i) mesh.indices.push_back(p.Byte() % static_cast<uint32_t>(vertexCount));
  model::Material material;
  material.doubleSided = (p.Byte() & 1) != 0;
  material.vertexColors = (p.Byte() & 1) != 0;
  mesh.materials.push_back(material);
  mesh.groups.push_back(model::Group{0, 0, static_cast<uint32_t>(mesh.indices.size()), true});

  device.DrawMesh(mesh, prepared, nullptr);
  return 0;
}
