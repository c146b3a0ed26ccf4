// Drawing frames allocates nothing once warmed up: counts every operator new
// over a few frames of the demo's loop (Lantern's API, without presenting).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "lantern.h"

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Off until a test turns it on, so start-up, loading and the test framework go uncounted. Both are
// atomic because the engine's drawing threads may allocate at the same time.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Every form of operator new and delete, so that all of them pair malloc with free.
namespace {
// Counts the request before it is served, so a failed one counts as well. A size of 0 becomes 1,
// so that a successful request yields a real block.
void* Allocate(std::size_t size, std::size_t alignment) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  // malloc already aligns for max_align_t, and the forms without an alignment pass 0 to end up
  // here. Larger alignments use aligned_alloc with the size rounded up to a multiple: 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
// For the forms that must not return null: a failed request becomes bad_alloc.
void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
// The nothrow forms hand the null on to the caller, as their contract asks.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
// free takes blocks from both malloc and aligned_alloc, and ignores null, so no form of delete
// needs the size or alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

const std::string kDemoDir = LANTERN_DEMO_DIR;

// Repeats the orbit's arithmetic, narrowing the sine and cosine to float before scaling by 400.
// The angle belongs to the caller and carries over, so each frame lights the model from a new
// direction. Nothing here allocates by itself, so any count comes from the library calls.
void Frame(EngineHandle model, float& angle) {
  angle = static_cast<float>(static_cast<double>(angle) + static_cast<double>(0.02f));
  float x = static_cast<float>(static_cast<float>(std::sin(static_cast<double>(angle))) * 400.0);
  float z = static_cast<float>(static_cast<float>(std::cos(static_cast<double>(angle))) * 400.0);
  ClearTarget();
  MoveLight({x, 0, z});
  AimLight({-x, -0.0f, -z});
  DrawModel(model);
}

class DeviceAllocations : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceAllocations, NonePerFrameAfterWarmUp) {
  // The environment is set before StartEngine so that it is in place when the engine starts; the
  // last argument 1 replaces a value that is already there. The thread count is the test
  // parameter.
  setenv("LANTERN_HEADLESS", "1", 1);
  setenv("LANTERN_VSYNC", "0", 1);
  setenv("LANTERN_THREADS", GetParam(), 1);
  ASSERT_EQ(StartEngine(), 0);
  // The joined path is a temporary that lives until the end of the statement, long enough for the
  // call. These strings allocate too, but counting is still off.
  EngineHandle vs = LoadVertexProgram((kDemoDir + "/NormalMesh_SpotLight_PhongVS.vso").c_str());
  EngineHandle ps = LoadPixelProgram((kDemoDir + "/NormalMesh_SpotLight_PhongPS.pso").c_str());
  EngineHandle model = LoadModelFile((kDemoDir + "/NormalBox.mqo").c_str());
  ASSERT_GE(model, 1);
  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  EnableModelCustomShaders(1);
  BindVertexProgram(vs);
  BindPixelProgram(ps);
  SetCameraLookAt({400, 400, -400}, {0, 0, 0});
  SetSpotLight({0, 0, 0}, {1, 0, 0}, 0.7f, 0.6f, 700.0f, 0.391586f, 0.001662f, 0.0f);
  SetSceneAmbient({0.2f, 0.2f, 0.2f, 0});
  float angle = 0;
  // Expectations inside the loop are not fatal, so a failure with the custom programs still lets
  // the built-in pass run and EndEngine be reached.
  for (int shading = 0; shading < 2; ++shading) {
    // Custom programs first, then the built-in ones: both warm up, then run clean.
    EnableModelCustomShaders(shading == 0 ? 1 : 0);
    // Three frames warm up uncounted, then ten are counted. The angle is not reset between passes,
    // so the 26 frames all use different light positions.
    for (int i = 0; i < 3; ++i) Frame(model, angle);
    // Cleared before counting starts, so the second pass does not inherit the first one's total.
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 10; ++i) Frame(model, angle);
    // Switched off before the expectation, since building a failure message may allocate.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << (shading == 0 ? "custom programs" : "built-in shading");
  }
  EndEngine();
}

// One drawing thread, and several (which thread draws which band varies).
INSTANTIATE_TEST_SUITE_P(Threads, DeviceAllocations, ::testing::Values("1", "4"));

}  // namespace
