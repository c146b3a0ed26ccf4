// fuzz/model_fuzz.cpp — the Metasequoia reader and conversion on any bytes.
// Seeded from the corpus: model_fuzz -max_total_time=60 NEW_DIR ../shared/corpus/mqo
// Textures are not opened.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/notes.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lantern::log::Notes notes;  // what a load would log; dropped here
  auto model = lantern::model::LoadModelFromMemory(bytes, "fuzz.mqo", "", false, notes);
  if (model != nullptr) {
    // Every index names a vertex; every group a material.
    for (uint32_t index : model->mesh.indices) {
      if (index >= model->mesh.vertices.size()) __builtin_trap();
    }
    for (const auto& group : model->mesh.groups) {
      if (group.material >= model->mesh.materials.size()) __builtin_trap();
      if (static_cast<std::size_t>(group.firstIndex) + group.indexCount > model->mesh.indices.size()) __builtin_trap();
    }
  }
  return 0;
}
