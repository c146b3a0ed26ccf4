// engine/api_model.cpp — LoadModelFile and LoadModelFromMemory.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "log/log.h"
#include "model/model.h"

namespace lantern {
namespace {

// Runs `load` with what is left of the engine's texture budget and stores its
// model; the model gives its share back when freed.
template <class Load>
EngineHandle AddModel(const char* operation, const std::string& subject, Load load) {
  Engine& engine = TheEngine();
  try {
    std::shared_ptr<std::size_t> inUse = engine.textureBytes;
    const std::size_t budget = engine.settings.textureBudget;
    std::unique_ptr<model::Model> loaded = load(*inUse < budget ? budget - *inUse : 0);
    if (loaded == nullptr) return -1;  // the model room logged why
    std::size_t share = 0;
    for (const model::Texture& texture : loaded->mesh.textures) share += texture.rgba.size();
    *inUse += share;
    std::shared_ptr<model::Model> model(loaded.release(), [inUse, share](model::Model* m) {
      *inUse -= share;
      delete m;
    });
    EngineHandle handle = engine.handles.Add(HandleKind::Model, model);
    if (handle < 0) return log::Fail(operation, subject, "too many objects are loaded");
    return handle;
  } catch (const std::exception& e) {
    return log::Fail(operation, subject, e.what());
  } catch (...) {
    return log::Fail(operation, subject, "unexpected failure");
  }
}

}  // namespace
}  // namespace lantern

EngineHandle LoadModelFile(const char* path) {
  lantern::Engine& engine = lantern::TheEngine();
  if (!engine.running) return -1;
  if (path == nullptr) return lantern::log::Fail("LoadModelFile", "", "no file name given");
  return lantern::AddModel("LoadModelFile", path,
                           [&](std::size_t budget) { return lantern::model::LoadModel(path, budget); });
}

EngineHandle LoadModelFromMemory(const void* bytes, size_t size, const char* textureFolder) {
  const char* operation = "LoadModelFromMemory";
  lantern::Engine& engine = lantern::TheEngine();
  if (!engine.running) return lantern::log::Fail(operation, "", "the library is not running");
  if (bytes == nullptr) return lantern::log::Fail(operation, "", "no buffer given");
  if (size == 0) return lantern::log::Fail(operation, "", "the buffer is empty");
  if (size > lantern::model::kMaxModelFileBytes) {
    return lantern::log::Fail(operation, "", "the buffer is larger than " +
                                                 std::to_string(lantern::model::kMaxModelFileBytes >> 20) + " MiB");
  }
  const std::string folder = textureFolder ? textureFolder : "";
  const std::string_view text(static_cast<const char*>(bytes), size);
  return lantern::AddModel(operation, "memory", [&](std::size_t budget) {
    return lantern::model::LoadModelFromMemory(text, "memory", folder, true, budget);
  });
}

int QueryModelBounds(EngineHandle model, Vec3f* lowest, Vec3f* highest) {
  const char* operation = "QueryModelBounds";
  lantern::Engine& engine = lantern::TheEngine();
  if (!engine.running) return lantern::log::Fail(operation, "", "the library is not running");
  const auto* loaded = engine.handles.Get<lantern::model::Model>(model, lantern::HandleKind::Model);
  if (loaded == nullptr) return lantern::log::Fail(operation, std::to_string(model), "not a model's handle");
  if (lowest == nullptr || highest == nullptr) {
    return lantern::log::Fail(operation, std::to_string(model), "no place for the bounds given");
  }
  const auto& vertices = loaded->mesh.vertices;
  if (vertices.empty()) return lantern::log::Fail(operation, std::to_string(model), "the model has no vertices");
  float lo[3] = {vertices[0].position[0], vertices[0].position[1], vertices[0].position[2]};
  float hi[3] = {lo[0], lo[1], lo[2]};
  for (const lantern::model::Vertex& v : vertices) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], v.position[k]);
      hi[k] = std::max(hi[k], v.position[k]);
    }
  }
  *lowest = {lo[0], lo[1], lo[2]};
  *highest = {hi[0], hi[1], hi[2]};
  return 0;
}
