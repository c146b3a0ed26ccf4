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
    std::shared_ptr<lantern::model::Model> model = lantern::model::LoadModel(path);
    if (model == nullptr) return -1;  // LoadModel logged why
    EngineHandle handle = engine.handles.Add(lantern::HandleKind::Model, model);
    if (handle < 0) return lantern::log::Fail("LoadModelFile", path, "too many objects are loaded");
    return handle;
  } catch (const std::exception& e) {
    return lantern::log::Fail("LoadModelFile", path, e.what());
  } catch (...) {
    return lantern::log::Fail("LoadModelFile", path, "unexpected failure");
  }
}
