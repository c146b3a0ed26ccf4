// engine/api_model.cpp — LoadModelFile and LoadModelFromMemory.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "log/notes.h"
#include "model/model.h"

namespace lantern {
namespace {

// Runs `load` with what is left of the engine's texture budget and stores its
// model; the model gives its share back when freed. What the model room noted
// is written under the operation's name.
template <class Load>
EngineHandle AddModel(const Call& call, Engine& engine, const std::string& subject, Load load) {
  // Declared outside the try block so that the handlers can still write what was noted before an
  // exception.
  log::Notes notes;
  try {
    // A shared counter, copied into the model's deleter below, so it stays valid even if a model
    // is freed after the engine lets go of it.
    std::shared_ptr<std::size_t> inUse = engine.textureBytes;
    const std::size_t budget = engine.settings.textureBudget;
    // The sizes are unsigned, so a plain subtraction would wrap to a huge budget once usage
    // exceeds the limit. With a budget of 256 and 200 in use the loader gets 56; with 300 in use
    // it gets 0.
    std::unique_ptr<model::Model> loaded = load(*inUse < budget ? budget - *inUse : 0, notes);
    call.Write(notes);
    if (loaded == nullptr) return -1;  // the notes say why
    std::size_t share = 0;
    // The share is what the decoded pixels take up in bytes, not the size of the texture files.
    for (const model::Texture& texture : loaded->mesh.textures) share += texture.rgba.size();
    *inUse += share;
    // The share is added just before and the deleter takes the same amount off. Even if this
    // constructor throws, it runs the deleter, so the counter stays balanced.
    std::shared_ptr<model::Model> model(loaded.release(), [inUse, share](model::Model* m) {
      *inUse -= share;
      delete m;
    });
    EngineHandle handle = engine.handles.Add(HandleKind::Model, model);
    // The local pointer is then the last owner, so returning frees the model and gives its share
    // back.
    if (handle < 0) return call.Fail(subject, "too many objects are loaded");
    return handle;
  } catch (const std::exception& e) {
    call.Write(notes);
    return call.Fail(subject, e.what());
  } catch (...) {
    call.Write(notes);
    return call.Fail(subject, "unexpected failure");
  }
}

}  // namespace
}  // namespace lantern

EngineHandle LoadModelFile(const char* path) {
  const lantern::Call call("LoadModelFile");
  lantern::Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  if (path == nullptr) return call.Fail("", "no file name given");
  // The lambda captures by reference, which is fine because AddModel runs it before returning.
  return lantern::AddModel(call, *engine, path, [&](std::size_t budget, lantern::log::Notes& notes) {
    return lantern::model::LoadModel(path, notes, budget);
  });
}

EngineHandle LoadModelFromMemory(const void* bytes, size_t size, const char* textureFolder) {
  const lantern::Call call("LoadModelFromMemory");
  lantern::Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  if (bytes == nullptr) return call.Fail("", "no buffer given");
  if (size == 0) return call.Fail("", "the buffer is empty");
  if (size > lantern::model::kMaxModelFileBytes) {
    return call.Fail("", "the buffer is larger than " + std::to_string(lantern::model::kMaxModelFileBytes >> 20) +
                             " MiB");
  }
  const std::string folder = textureFolder ? textureFolder : "";
  // A view of the caller's bytes, not a copy, so the buffer must stay unchanged until the call
  // returns.
  const std::string_view text(static_cast<const char*>(bytes), size);
  return lantern::AddModel(call, *engine, "memory", [&](std::size_t budget, lantern::log::Notes& notes) {
    return lantern::model::LoadModelFromMemory(text, "memory", folder, true, notes, budget);
  });
}

int QueryModelBounds(EngineHandle model, Vec3f* lowest, Vec3f* highest) {
  const lantern::Call call("QueryModelBounds");
  lantern::Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  const auto* loaded = engine->handles.Get<lantern::model::Model>(model, lantern::HandleKind::Model);
  if (loaded == nullptr) return call.Fail(std::to_string(model), "not a model's handle");
  if (lowest == nullptr || highest == nullptr) {
    return call.Fail(std::to_string(model), "no place for the bounds given");
  }
  const auto& vertices = loaded->mesh.vertices;
  // Needed before vertices[0] is read below.
  if (vertices.empty()) return call.Fail(std::to_string(model), "the model has no vertices");
  // Starting from the first vertex and not from zero keeps the origin out of the box: x values of
  // 3 and 5 give 3..5, not 0..5. The bounds are in the model's own coordinates, with no world
  // transform applied.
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
