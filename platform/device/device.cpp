// device/device.cpp — targets, clear, camera, projection, the light and the ambient.
//
// The drawing itself (vertex stage, raster, pixel stage) is in draw.cpp.
#include "device/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/draw.h"
#include "shader/program.h"

namespace lantern::device {
namespace {

void Put(Float4* r, int index, float x, float y, float z, float w) { r[index] = {x, y, z, w}; }

// Four registers holding the columns of m (rows of its transpose).
void PutMatrix(Float4* r, int first, const Matrix& m) {
  // Vectors are rows here (world, then view, then projection), so component c of a transformed
  // point is the dot product of the point with register first + c; the translation ends up in the
  // w components.
  for (int c = 0; c < 4; ++c) r[first + c] = {m.m[0][c], m.m[1][c], m.m[2][c], m.m[3][c]};
}

}  // namespace

// Clears rows from..to-1 and touches no others, so tasks with separate row ranges can run at the
// same time. Depth is reset only inside the drawn box, as it is 1.0 elsewhere; colour is limited
// to that box only when the rest of the target is known to hold the clear colour.
void ClearJob::Rows(int from, int to) const {
  if (from >= to) return;
  const auto w = static_cast<std::size_t>(width);
  if (pixels != nullptr && !known) std::fill(pixels + from * w, pixels + to * w, color);
  // Overlap of the given rows with the drawn box: rows 0 to 64 against a box from 50 to 100 leave
  // 50 to 64.
  const int lo = std::max(from, drawn.y0), hi = std::min(to, drawn.y1);
  if (drawn.Empty() || lo >= hi) return;
  // A box as wide as the target is contiguous in memory, so one fill covers all its rows.
  if (drawn.x0 == 0 && drawn.x1 == width) {
    std::fill(depth + lo * w, depth + hi * w, 1.0f);
    // No null check is needed: ClearWithNextDraw sets known only for a target that is not null.
    if (known) std::fill(pixels + lo * w, pixels + hi * w, color);
    return;
  }
  for (int y = lo; y < hi; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    std::fill(depth + row + drawn.x0, depth + row + drawn.x1, 1.0f);
    if (known) std::fill(pixels + row + drawn.x0, pixels + row + drawn.x1, color);
  }
}

Device::Device(int width, int height, int threads) : impl_(std::make_unique<Impl>(threads)) {
  // Starting at 1.0 establishes the rule the clears rely on, that depth outside the drawn area is
  // already clear. A negative side allocates nothing.
  depth_.assign(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0), 1.0f);
  width_ = width;
  height_ = height;
  TargetDefaults d = DefaultsForTarget(width, height);
  view_ = d.view;
  projection_ = d.projection;
  InitPrograms();
}

Device::~Device() = default;

void Device::SetTarget(uint32_t* pixels, int width, int height) {
  // A pending clear holds pointers to the old target and the depth buffer, so it must run before
  // either is replaced.
  FinishClear();
  pixels_ = pixels;
  clearedPixels_ = nullptr;  // what the new target holds is not known
  // A target of the same size keeps its depth contents; only a change of size resets them here.
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    depth_.assign(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0), 1.0f);
  }
  // The camera and projection return to the defaults even when the size is unchanged, so they must
  // be set after the target.
  TargetDefaults d = DefaultsForTarget(width, height);
  view_ = d.view;
  projection_ = d.projection;
}

// Adds a rectangle to the area the next clear must restore. An empty or negative size is ignored.
void Device::MarkDrawn(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  // The far edge is summed in 64 bits, so x + width cannot overflow before it is clipped. With x =
  // -10 and width = 30 the box spans 0 to 20.
  const auto clip = [](int64_t v, int hi) { return static_cast<int>(std::clamp<int64_t>(v, 0, hi)); };
  marked_.Add({clip(x, width_), clip(y, height_), clip(int64_t{x} + width, width_),
               clip(int64_t{y} + height, height_)});
}

// The depth buffer outside what was drawn since the last clear holds 1.0
// (it is the device's own); the target outside it holds the clear colour
// when the last clear was of this target in this colour.
void Device::Clear() {
  ClearWithNextDraw();
  FinishClear();
}

// Works out the smallest clear that is enough, then either does it at once or leaves it pending in
// impl_ for the threads. Until FinishClear or a draw has run a pending job, the target still holds
// its old pixels.
void Device::ClearWithNextDraw() {
  // The job below is overwritten in place, so an earlier pending one has to be finished first.
  FinishClear();
  PixelBox drawn = marked_;
  // What was drawn is the union of the marked rectangles and the area each worker's rasterizer
  // reached; leaving out a worker would leave its pixels uncleared.
  for (auto& worker : impl_->workers) drawn.Add(worker->raster.TakeReached());
  marked_ = PixelBox{};
  drawn.x0 = std::max(drawn.x0, 0);
  drawn.y0 = std::max(drawn.y0, 0);
  drawn.x1 = std::min(drawn.x1, width_);
  drawn.y1 = std::min(drawn.y1, height_);
  // Both the address and the colour must match the last clear. SetTarget forgets the address, so
  // setting even the same pointer again forces a full fill.
  const bool known = pixels_ != nullptr && pixels_ == clearedPixels_ && clearColor_ == clearedColor_;
  ClearJob& job = impl_->pendingClear;
  job = ClearJob{};
  job.pixels = pixels_;
  job.depth = depth_.data();
  job.width = width_;
  job.color = clearColor_;
  job.known = known;
  if (!drawn.Empty()) job.drawn = drawn;
  // A target whose content is not known is filled whole.
  job.y0 = known ? (drawn.Empty() ? 0 : drawn.y0) : 0;
  // A known target with nothing drawn gets the range 0 to 0, which is no work at all.
  job.y1 = known ? (drawn.Empty() ? 0 : drawn.y1) : std::max(height_, 0);
  // Recorded before the fill may have run, which holds only because a pending job is finished
  // before the next one is built.
  clearedPixels_ = pixels_;
  clearedColor_ = clearColor_;
  impl_->NewFrameWork();
  // Only a clear worth sharing waits for the threads; the rest is done here.
  constexpr std::size_t kPixelsWorthSharing = 32768;
  // Counts whole rows even when the drawn box is narrow. At a width of 640, 51 rows (32640 pixels)
  // are cleared here, while 52 rows (33280) are left for the threads if there is more than one
  // worker.
  const std::size_t pixels = static_cast<std::size_t>(std::max(job.y1 - job.y0, 0)) * std::max(width_, 0);
  if (impl_->workers.size() == 1 || pixels < kPixelsWorthSharing) {
    job.Rows(job.y0, job.y1);
  } else {
    impl_->clearPending = true;
  }
}

// Runs the pending clear across the workers, and does nothing when none is pending, so it can be
// called before anything that needs the buffers settled.
void Device::FinishClear() {
  Impl& im = *impl_;
  if (!im.clearPending) return;
  ParallelJob parallel;
  parallel.task = [](const void* context, int, int index) { static_cast<const ClearJob*>(context)->Task(index); };
  // The tasks read the job through this pointer, so pendingClear must not change until the
  // parallel run is over.
  parallel.context = &im.pendingClear;
  parallel.count = im.pendingClear.Tasks();
  parallel.helpers = im.workers.size() - 1;
  im.RunParallel(parallel);
  im.clearPending = false;
}

int Device::SetCameraLookAt(Float3 eye, Float3 target) {
  Matrix view;
  // The matrix is built in a local, so a refused camera leaves the previous view in force.
  if (!LookAtLH(eye, target, {0, 1, 0}, &view)) return -1;
  view_ = view;
  return 0;
}

int Device::SetCameraLookAt(Float3 eye, Float3 target, Float3 up) {
  Matrix view;
  // Written as !(length > 0) so that a NaN up vector is refused along with a zero one.
  if (!(Length(up) > 0) || !LookAtLH(eye, target, up, &view) || !IsFinite(view)) return -1;
  view_ = view;
  return 0;
}

// Changes light 0 only, and leaves its colours and its enabled state alone. The direction is
// stored as given, since PutLight normalises it when the constants are filled.
void Device::SetSpotLight(Float3 position, Float3 direction, float outerAngle, float innerAngle, float range,
                          float attenuation0, float attenuation1, float attenuation2) {
  lights_[0].type = LightType::Spot;
  lights_[0].position = position;
  lights_[0].direction = direction;
  lights_[0].phi = outerAngle;
  lights_[0].theta = innerAngle;
  lights_[0].range = range;
  lights_[0].attenuation0 = attenuation0;
  lights_[0].attenuation1 = attenuation1;
  lights_[0].attenuation2 = attenuation2;
  lights_[0].falloff = 1.0f;
}

void Device::SetLightAmbient(Float4 color) { lights_[0].ambient = {color.x, color.y, color.z, 0.0f}; }

void Device::MoveLight(Float3 position) { lights_[0].position = position; }

int Device::AimLight(Float3 direction) {
  float len = Length(direction);
  // Refuses zero, NaN and infinite lengths, which could not be normalised; the light then keeps
  // its old direction. (0, 0, -5) is stored as (0, 0, -1).
  if (!std::isfinite(len) || !(len > 0)) return -1;
  lights_[0].direction = direction * (1.0f / len);
  return 0;
}

void Device::SetSceneAmbient(Float4 color) {
  const float channels[3] = {color.x, color.y, color.z};
  for (int i = 0; i < 3; ++i) {
    float c = channels[i] > 0 ? channels[i] : 0.0f;  // NaN goes to 0 too
    c = c < 1 ? c : 1.0f;
    // The ambient is kept as bytes and truncated, not rounded: 0.5 becomes 127, which
    // FillSharedConstants hands to the programs as 127/255, about 0.498. Alpha is dropped.
    sceneAmbient_[i] = static_cast<uint8_t>(c * 255.0f);
  }
}

void Device::FillConstants(const MaterialConstants& material, Float4* r) const {
  // The shared part must come first, because it zeroes every register before filling its own.
  FillSharedConstants(r);
  PutMaterial(material, r);
}

// Fills what does not depend on the material: the matrices, the scene ambient and light 0. The
// material registers are left at zero for PutMaterial.
void Device::FillSharedConstants(Float4* r) const {
  for (int i = 0; i < kConstantRegisterCount; ++i) r[i] = {0, 0, 0, 0};
  Matrix worldView = Multiply(world_, view_);
  PutMatrix(r, kLocalToProjection, Multiply(worldView, projection_));
  PutMatrix(r, kLocalToView, worldView);
  PutMatrix(r, kLocalToWorld, world_);
  Put(r, kSceneAmbient, sceneAmbient_[0] / 255.0f, sceneAmbient_[1] / 255.0f, sceneAmbient_[2] / 255.0f, 0);
  PutLight(r + kLightPosition, lights_[0], lightEnabled_[0]);
}

// Writes only the material registers and the draw flags, so it can be repeated over the same
// shared constants for one material after another.
void Device::PutMaterial(const MaterialConstants& material, Float4* r) {
  const float* d = material.diffuse;
  Put(r, kMaterialDiffuse, d[0], d[1], d[2], d[3]);
  Put(r, kMaterialAmbient, material.ambient[0], material.ambient[1], material.ambient[2], 0);
  Put(r, kMaterialSpecular, material.specular[0], material.specular[1], material.specular[2], 0);
  Put(r, kMaterialEmissive, material.emissive[0], material.emissive[1], material.emissive[2], 0);
  Put(r, kMaterialPower, material.power, material.power, material.power, material.power);
  Put(r, kDrawFlags, material.vertexColors ? 1.0f : 0.0f, material.textured ? 1.0f : 0.0f, 0, 0);
}

int Device::EnabledLights() const {
  int count = 0;
  for (bool on : lightEnabled_) count += on ? 1 : 0;
  return count;
}

// Packs the enabled lights without gaps and returns how many there are: with lights 0 and 2 on,
// light 2 goes into the second block. The destination needs room for every enabled light.
int Device::FillBuiltinLights(Float4* r) const {
  int count = 0;
  for (int i = 0; i < kMaxLights; ++i) {
    if (!lightEnabled_[i]) continue;
    PutLight(r + count * kLightRegisters, lights_[i], true);
    ++count;
  }
  return count;
}

// kLightPosition..kLightKind of one light, from r[0]: the light in view
// space, with effective terms so that one formula serves every type: a
// directional light gets attenuation 1 and no range limit, a point or
// directional light a spot factor of 1 everywhere. A disabled light's
// colours are 0.
void Device::PutLight(Float4* r, const Light& l, bool enabled) const {
  constexpr int P = kLightPosition;  // registers relative to r
  Float3 pos = TransformPoint(l.position, view_);
  Float3 dir = Normalize(TransformVector(l.direction, view_));
  bool positional = l.type != LightType::Directional;
  bool spot = l.type == LightType::Spot;
  if (positional) Put(r, kLightPosition - P, pos.x, pos.y, pos.z, 1);
  else Put(r, kLightPosition - P, 0, 0, 0, 1);
  Put(r, kLightDirection - P, dir.x, dir.y, dir.z, 0);
  const float on = enabled ? 1.0f : 0.0f;
  Put(r, kLightDiffuse - P, l.diffuse.x * on, l.diffuse.y * on, l.diffuse.z * on, l.diffuse.w * on);
  Put(r, kLightSpecular - P, l.specular.x * on, l.specular.y * on, l.specular.z * on, l.specular.w * on);
  Put(r, kLightAmbient - P, l.ambient.x * on, l.ambient.y * on, l.ambient.z * on, l.ambient.w * on);
  constexpr float kNoRange = 3.0e38f;
  if (positional) {
    Put(r, kLightAttenuation - P, l.attenuation0, l.attenuation1, l.attenuation2, l.range);
  } else {
    Put(r, kLightAttenuation - P, 1, 0, 0, kNoRange);
  }
  if (spot) {
    // Inner cone no wider than the outer one; equal cones give a hard edge.
    float phi = std::clamp(l.phi, 0.0f, 3.14159265f);
    float theta = std::clamp(l.theta, 0.0f, phi);
    // The angles span the whole cone, hence the halves. Outer 0.7 and inner 0.6 give cosines of
    // about 0.9394 and 0.9553.
    float cosInner = std::cos(theta / 2), cosOuter = std::cos(phi / 2);
    float diff = cosInner - cosOuter;
    // The reciprocal turns (rho - cosOuter) * inv into a ramp from 0 at the outer cone to 1 at the
    // inner one; for those angles it is about 62.6. For equal cones the huge value replaces a
    // division by zero.
    float inv = diff > 1e-20f ? 1.0f / diff : 1e20f;
    Put(r, kLightSpot - P, cosInner, cosOuter, l.falloff, inv);
  } else {
    Put(r, kLightSpot - P, -1.5f, -2.0f, 1.0f, 2.0f);  // (rho + 2) * 2 >= 2: always full
  }
  Put(r, kLightKind - P, positional ? 1.0f : 0.0f, spot ? 1.0f : 0.0f, positional ? 0.0f : 1.0f,
      static_cast<float>(static_cast<int>(l.type)));
}

// >>the game's constants

const ConstantName kConstantNames[] = {
    {"LocalToProjection", kLocalToProjection, 4},
    {"LocalToView", kLocalToView, 4},
    {"LocalToWorld", kLocalToWorld, 4},
    {"MaterialDiffuse", kMaterialDiffuse, 1},
    {"MaterialAmbient", kMaterialAmbient, 1},
    {"MaterialSpecular", kMaterialSpecular, 1},
    {"MaterialEmissive", kMaterialEmissive, 1},
    {"MaterialPower", kMaterialPower, 1},
    {"SceneAmbient", kSceneAmbient, 1},
    {"LightPosition", kLightPosition, 1},
    {"LightDirection", kLightDirection, 1},
    {"LightDiffuse", kLightDiffuse, 1},
    {"LightSpecular", kLightSpecular, 1},
    {"LightAmbient", kLightAmbient, 1},
    {"LightAttenuation", kLightAttenuation, 1},
    {"LightSpot", kLightSpot, 1},
    {"LightKind", kLightKind, 1},
    {"DrawFlags", kDrawFlags, 1},
};
const int kConstantNameCount = static_cast<int>(sizeof kConstantNames / sizeof kConstantNames[0]);

// Maps Lantern's constants to the registers where a program's own table wants them, matching by
// exact name. Without a table the default layout is returned; with one, a Lantern constant the
// table does not name is not supplied.
ConstantLayout ConstantLayoutOf(const shader::Program& program) {
  ConstantLayout layout;
  if (!program.hasConstantTable) return layout;
  layout.fixed = false;
  for (const shader::ConstantInfo& c : program.constantTable.constants) {
    if (c.registerSet != shader::RegisterSet::Float4 || c.registerCount == 0) continue;
    if (c.registerIndex >= StageConstants::kFloatRegisters) continue;
    for (int n = 0; n < kConstantNameCount && layout.slotCount < kConstantRegisterCount; ++n) {
      if (c.name != kConstantNames[n].name) continue;
      // A program may reserve fewer registers than the constant has, such as 3 of a matrix's 4;
      // only those are copied, so the neighbouring constants survive. The next line likewise stops
      // at the end of the register file.
      int count = std::min<int>(c.registerCount, kConstantNames[n].registers);
      count = std::min(count, StageConstants::kFloatRegisters - c.registerIndex);
      layout.slots[layout.slotCount++] = {static_cast<uint16_t>(kConstantNames[n].lanternRegister), c.registerIndex,
                                          static_cast<uint16_t>(count)};
      break;
    }
  }
  return layout;
}

// Assembles the float registers for one stage in out and returns how many were written. Lantern's
// own programs get its constants plus the enabled lights; a game's program gets the game's
// constants with Lantern's laid over them.
int Device::StageFloatConstants(int stage, bool builtin, const Float4* lantern, Float4* out) const {
  if (builtin) {
    std::copy(lantern, lantern + kConstantRegisterCount, out);
    if (stage != 0) return kConstantRegisterCount;
    const int enabled = EnabledLights();
    if (enabled > 1) {
      // The gap before the light array is zeroed so that no stale values remain within the
      // returned count. With eight registers a light from c32, three lights give a count of 56.
      std::fill(out + kConstantRegisterCount, out + kBuiltinLights, Float4{});
      return kBuiltinLights + FillBuiltinLights(out + kBuiltinLights) * kLightRegisters;
    }
    // The one-light program: the enabled light (or light 0, dark) in c18-c25.
    int which = 0;
    while (which < kMaxLights - 1 && !lightEnabled_[which]) ++which;
    // Light 0 is already in place from FillSharedConstants, so only another light has to replace
    // it. With none enabled the search ends on the last light, and the enabled test keeps that one
    // out.
    if (enabled == 1 && which != 0) PutLight(out + kLightPosition, lights_[which], true);
    return kConstantRegisterCount;
  }
  const StageConstants& user = userConstants_[stage & 1];
  const ConstantLayout& layout = layouts_[stage & 1];
  // The count must reach past the game's highest register and Lantern's as well, or the copies
  // below would write beyond what is reported.
  int count = user.floatsUsed;
  if (layout.fixed) {
    count = std::max(count, static_cast<int>(kConstantRegisterCount));
  } else {
    for (int i = 0; i < layout.slotCount; ++i) count = std::max(count, layout.slots[i].to + layout.slots[i].count);
  }
  // The game's values go in first, so where both use a register Lantern's value wins.
  std::copy(user.floats, user.floats + count, out);
  if (layout.fixed) {
    std::copy(lantern, lantern + kConstantRegisterCount, out);
  } else {
    for (int i = 0; i < layout.slotCount; ++i) {
      const ConstantLayout::Slot& slot = layout.slots[i];
      std::copy(lantern + slot.from, lantern + slot.from + slot.count, out + slot.to);
    }
  }
  return count;
}

}  // namespace lantern::device
