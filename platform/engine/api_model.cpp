// engine/api_model.cpp — LoadModelFile.
#include <exception>
#include <memory>

#include "engine/engine.h"
#include "log/log.h"
#include "model/model.h"

EngineHandle LoadModelFile(const char* path) {
  lantern::Engine& engine = lantern::TheEngine();
  if (!engine.running) return -1;
  if (path == nullptr) return lantern::log::Fail("LoadModelFile", "", "no file name given");
  try {
    // What is left of the engine's texture budget; the model gives its share back when freed.
    std::shared_ptr<std::size_t> inUse = engine.textureBytes;
    const std::size_t budget = engine.settings.textureBudget;
    std::unique_ptr<lantern::model::Model> loaded =
        lantern::model::LoadModel(path, *inUse < budget ? budget - *inUse : 0);
    if (loaded == nullptr) return -1;  // LoadModel logged why
    std::size_t share = 0;
    for (const lantern::model::Texture& texture : loaded->mesh.textures) share += texture.rgba.size();
    *inUse += share;
    std::shared_ptr<lantern::model::Model> model(loaded.release(), [inUse, share](lantern::model::Model* m) {
      *inUse -= share;
      delete m;
    });
    EngineHandle handle = engine.handles.Add(lantern::HandleKind::Model, model);
    if (handle < 0) return lantern::log::Fail("LoadModelFile", path, "too many objects are loaded");
    return handle;
  } catch (const std::exception& e) {
    return lantern::log::Fail("LoadModelFile", path, e.what());
  } catch (...) {
    return lantern::log::Fail("LoadModelFile", path, "unexpected failure");
  }
}
