// device/device.h — Lantern's software drawing device.
//
// Owns the depth buffer, the camera, the projection, the one light, the scene
// ambient and the scratch memory of drawing. Draws into a colour target it is
// handed (X8R8G8B8 pixels owned by the caller), by Direct3D 9's rules: vertex
// programs over batches of vertices, homogeneous clipping, the top-left fill
// rule, pixel programs over 2x2 quads, depth test less-or-equal with writes.
// Programs run through the shader room's interpreter; where none is given, a
// stage uses Lantern's own programs (built-in shading). Knows nothing of the
// engine, its handles or the window.
#ifndef LANTERN_DEVICE_DEVICE_H
#define LANTERN_DEVICE_DEVICE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/math.h"
#include "device/raster.h"
#include "log/notes.h"

namespace lantern::model { struct Mesh; }
namespace lantern::shader {
class PreparedProgram;
struct Program;
struct SamplerBinding;
}  // namespace lantern::shader

namespace lantern::device {

// Direct3D 9's light types, numbered as D3DLIGHTTYPE.
enum class LightType : int { Point = 1, Spot = 2, Directional = 3 };

// One light. Angles are full apex angles in radians; the direction is kept
// as it was given (SetSpotLight, SetLight) or normalised (Aim).
struct Light {
  LightType type = LightType::Directional;
  Float3 position{0, 0, 0};
  Float3 direction{0, 0, 1};
  Float4 diffuse{1, 1, 1, 1};
  Float4 specular{1, 1, 1, 1};
  Float4 ambient{0, 0, 0, 0};
  float range = 0;
  float falloff = 1;
  float attenuation0 = 1;
  float attenuation1 = 0;
  float attenuation2 = 0;
  float theta = 0;  // inner cone
  float phi = 0;    // outer cone
};

// The constant registers Lantern fills before each draw, the same in both
// stages (docs/shader-interface.md). Matrices take four registers, one column
// each, so `m4x4 r, v, c0` computes position * matrix.
enum ConstantRegister : int {
  kLocalToProjection = 0,  // c0-c3
  kLocalToView = 4,        // c4-c7
  kLocalToWorld = 8,       // c8-c11
  kMaterialDiffuse = 12,
  kMaterialAmbient = 13,
  kMaterialSpecular = 14,
  kMaterialEmissive = 15,
  kMaterialPower = 16,     // (power, power, power, power)
  kSceneAmbient = 17,
  kLightPosition = 18,     // view space, w = 1
  kLightDirection = 19,    // view space, unit, w = 0
  kLightDiffuse = 20,
  kLightSpecular = 21,
  kLightAmbient = 22,
  kLightAttenuation = 23,  // (a0, a1, a2, range)
  kLightSpot = 24,         // (cos(inner/2), cos(outer/2), falloff, 1/(cos(inner/2) - cos(outer/2)))
  kLightKind = 25,         // (positional, spot, directional, D3DLIGHTTYPE)
  kDrawFlags = 26,         // (material uses vertex colours, material has a texture, 0, 0)
  kConstantRegisterCount = 27,
};

// Lantern's own vertex program gets every enabled light, in index order, in
// kLightRegisters registers each from kBuiltinLights (the same eight values
// as kLightPosition..kLightKind), and loops over them with i0 =
// (count, kBuiltinLights, kLightRegisters, 0).
constexpr int kMaxLights = 8;
constexpr int kBuiltinLights = 32;
constexpr int kLightRegisters = 8;

// How a pixel that passed the pixel program reaches the target, as Direct3D
// 9's render states: alpha test, depth test (always less-or-equal), depth
// write, then blending. Factors are numbered as D3DBLEND, operations as
// D3DBLENDOP, comparisons as D3DCMPFUNC. The target has no alpha channel, so
// the destination alpha reads 1, as for an X8R8G8B8 target.
enum class Blend : uint8_t {
  Zero = 1, One = 2, SrcColor = 3, InvSrcColor = 4, SrcAlpha = 5, InvSrcAlpha = 6,
  DestAlpha = 7, InvDestAlpha = 8, DestColor = 9, InvDestColor = 10, SrcAlphaSat = 11,
  BothSrcAlpha = 12, BothInvSrcAlpha = 13,
};
enum class BlendOp : uint8_t { Add = 1, Subtract = 2, RevSubtract = 3, Min = 4, Max = 5 };
enum class Compare : uint8_t {
  Never = 1, Less = 2, Equal = 3, LessEqual = 4, Greater = 5, NotEqual = 6, GreaterEqual = 7, Always = 8,
};

struct RenderState {
  Blend blendSource = Blend::One;
  Blend blendDestination = Blend::Zero;
  BlendOp blendOperation = BlendOp::Add;
  Compare alphaCompare = Compare::Always;  // the pixel's alpha (0..255) against alphaReference
  uint8_t alphaReference = 0;
  bool depthWrite = true;

  // Blending with (One, Zero, Add) writes the pixel's colour as it is.
  bool Blends() const {
    return !(blendSource == Blend::One && blendDestination == Blend::Zero && blendOperation == BlendOp::Add);
  }
  bool Plain() const { return !Blends() && alphaCompare == Compare::Always && depthWrite; }
};

// One group of a mesh and the state it is drawn with (Device::DrawMesh).
struct GroupPass {
  uint32_t group = 0;
  RenderState state;
};

// Constants a game sets for its own programs, per stage, as Direct3D 9 keeps
// them: register files that hold their values until changed. A program reads
// them where neither Lantern's per-draw values nor its own def go.
struct StageConstants {
  static constexpr int kFloatRegisters = 256;  // the largest file (vs_2_0 and later)
  static constexpr int kIntRegisters = 16;
  static constexpr int kBoolRegisters = 16;
  Float4 floats[kFloatRegisters] = {};
  int32_t ints[kIntRegisters][4] = {};
  int32_t bools[kBoolRegisters] = {};
  // Registers 0..n-1 hold everything set so far (the rest are 0).
  int floatsUsed = 0;
  int intsUsed = 0;
  int boolsUsed = 0;
};

// Where Lantern's per-draw values go in one program's float constants. A
// program without a constant table gets the fixed layout (c0-c26 as
// ConstantRegister); one with a table gets each value only in the registers
// its table gives a name of kConstantNames, so every other register is the
// game's.
struct ConstantLayout {
  struct Slot {
    uint16_t from = 0;   // first Lantern register (ConstantRegister)
    uint16_t to = 0;     // first register of the program
    uint16_t count = 0;  // registers
  };
  bool fixed = true;
  Slot slots[kConstantRegisterCount];
  int slotCount = 0;
};

// The constant-table names of Lantern's per-draw values, with their register
// in the fixed layout and their size in registers.
struct ConstantName {
  const char* name;
  int lanternRegister;
  int registers;
};
extern const ConstantName kConstantNames[];
extern const int kConstantNameCount;

// The layout for a decoded program, from its constant table.
ConstantLayout ConstantLayoutOf(const shader::Program& program);

// What FillConstants needs of a material.
struct MaterialConstants {
  float diffuse[4] = {1, 1, 1, 1};
  float ambient[3] = {0, 0, 0};
  float specular[3] = {0, 0, 0};
  float emissive[3] = {0, 0, 0};
  float power = 0;
  bool vertexColors = false;
  bool textured = false;
};

// The program work one frame may do: instructions executed times the vertices
// or pixels they ran on, over every draw from one present (or clear) to the
// next. Lantern's own shading of a full 640 x 480 frame takes about 1/50 of it.
constexpr uint64_t kFrameWorkBudget = uint64_t{1} << 30;

class Device {
 public:
  // Allocates the depth buffer for targets of this size and starts the
  // drawing threads: `threads` in all, the calling one included (0: one per
  // core). Each band of rows of a draw is drawn by one thread, group after
  // group and triangle after triangle in the order they come, so the picture
  // is the same for any number of threads.
  explicit Device(int width, int height, int threads = 1);
  int Threads() const;
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // >>targets
  // Draws into these pixels from now on (row pitch = width), keeps the whole
  // target as the drawing area and resets camera and projection to the
  // defaults for its size. The pixels must outlive their use.
  void SetTarget(uint32_t* pixels, int width, int height);
  // Colour to the clear colour (black, 0x00000000, unless set), depth to 1.0.
  // Only what changed since the last clear of this target is cleared again:
  // what DrawMesh drew and what MarkDrawn reports. The first clear after
  // SetTarget or a new clear colour clears everything.
  void Clear();
  // Clear for a frame that draws next: the clear is shared by the threads of
  // the next DrawMesh, each band of rows clearing its own just before it
  // draws them (or done by FinishClear or SetTarget, whichever comes first). Until then the target and the depth
  // buffer are not yet cleared: whoever reads or writes them otherwise calls
  // FinishClear first.
  void ClearWithNextDraw();
  // Does a clear ClearWithNextDraw left, if any.
  void FinishClear();
  void SetClearColor(uint32_t xrgb) { clearColor_ = xrgb; }
  // Pixels of the target written by others than the device (text, say): the
  // next Clear clears them too. Clipped to the target.
  void MarkDrawn(int x, int y, int width, int height);

  // >>camera and projection
  // -1 (view unchanged) when eye and target coincide or look along up.
  int SetCameraLookAt(Float3 eye, Float3 target);
  // The same with any up vector; -1 also when up is zero.
  int SetCameraLookAt(Float3 eye, Float3 target, Float3 up);
  // The engine checks these (finite, sound ranges).
  void SetView(const Matrix& view) { view_ = view; }
  void SetProjection(const Matrix& projection) { projection_ = projection; }
  // Local to world for the next draws (identity until set; SetTarget keeps it).
  void SetWorld(const Matrix& world) { world_ = world; }
  const Matrix& World() const { return world_; }
  const Matrix& View() const { return view_; }
  const Matrix& Projection() const { return projection_; }

  // >>light and ambient
  // Light `index` (0..kMaxLights-1; 0 is the default light the calls above
  // change); the engine checks the values. Light 0 is enabled at the start,
  // the others disabled.
  void SetLight(int index, const Light& light) { lights_[index] = light; }
  const Light& LightAt(int index) const { return lights_[index]; }
  void EnableLight(int index, bool enabled) { lightEnabled_[index] = enabled; }
  bool LightEnabled(int index) const { return lightEnabled_[index]; }
  // The registers of Lantern's own vertex program from kBuiltinLights, and
  // the number of lights written.
  int FillBuiltinLights(Float4* registers) const;
  int EnabledLights() const;

  void SetSpotLight(Float3 position, Float3 direction, float outerAngle, float innerAngle, float range,
                    float attenuation0, float attenuation1, float attenuation2);
  void SetLightAmbient(Float4 color);  // alpha stored as 0
  void MoveLight(Float3 position);
  // -1 (direction unchanged) for a zero or non-finite vector.
  int AimLight(Float3 direction);
  // Each channel clamped to 0..1, times 255, truncated; alpha ignored.
  void SetSceneAmbient(Float4 color);
  const Light& CurrentLight() const { return lights_[0]; }
  const uint8_t* SceneAmbient() const { return sceneAmbient_; }

  // >>the game's constants
  // Stage 0 is the vertex stage, 1 the pixel stage. The engine checks ranges.
  StageConstants& UserConstants(int stage) { return userConstants_[stage & 1]; }
  // Where the next draws put Lantern's values, per stage (both fixed until set).
  void SetConstantLayouts(const ConstantLayout& vertex, const ConstantLayout& pixel) {
    layouts_[0] = vertex;
    layouts_[1] = pixel;
  }
  // The float constants one stage's program gets for a draw: the game's, then
  // Lantern's values (`lantern`, kConstantRegisterCount registers) where the
  // stage's layout puts them. Returns the number of registers written to
  // `out` (room for StageConstants::kFloatRegisters).
  // Lantern's own programs (`builtin`) get Lantern's values alone, with the
  // lights of FillBuiltinLights in the vertex stage.
  int StageFloatConstants(int stage, bool builtin, const Float4* lantern, Float4* out) const;

  // >>render state
  // The state draws use unless a pass says otherwise; the default writes
  // every pixel that passes the depth test, and its depth, as it is.
  void SetRenderState(const RenderState& state) {
    renderState_ = state;
    renderStateChosen_ = true;
  }
  const RenderState& RenderStateNow() const { return renderState_; }
  // True once SetRenderState was called: the game draws with a state of its
  // own choosing (models then draw every group with it, translucent or not).
  bool RenderStateChosen() const { return renderStateChosen_; }

  // >>samplers
  // The pixel program's samplers s0, s1, ... for the next draws, in place of
  // the material's texture on s0 (for tools and tests; empty, the default:
  // the material's texture, filtered linearly). The textures must outlive
  // the draws.
  void SetSamplers(std::span<const shader::SamplerBinding> samplers);

  // >>drawing
  // Draws every visible group of the mesh, in order, with the device's render
  // state; or, when `passes` is given, exactly the groups it lists (visible
  // ones; indices past the mesh are skipped), in its order, each with its own
  // state. A null program means Lantern's own program for that stage.
  // Returns 0, or -1 when nothing can be drawn (no target, or the built-in
  // programs are missing).
  int DrawMesh(const model::Mesh& mesh, const std::shared_ptr<const shader::PreparedProgram>& vertexProgram,
               const std::shared_ptr<const shader::PreparedProgram>& pixelProgram,
               std::span<const GroupPass> passes = {});

  // The constants of the next draw of a material (for tests and tools).
  void FillConstants(const MaterialConstants& material, Float4* registers) const;

  // >>frames
  // A frame was presented: the next draws start a new frame's work budget
  // (kFrameWorkBudget; Clear starts one too). Once the budget is spent, the
  // rest of the frame's draws run no programs (logged once per device). The
  // drawing threads then wait for the next frame's first draw as long as
  // the gap between frames has lately been (asleep at once when it is long).
  void EndFrame();
  // While this flag is set (a quit was asked for), draws stop between
  // batches of vertices and pixels and draw nothing more. Null: never.
  void SetQuitRequest(const std::atomic<bool>* flag);

  // False when Lantern's own programs failed to load (noted at construction).
  bool HasBuiltinPrograms() const;

  // What the device noted since the last call (a program it cannot run, a
  // program cut short, a drawing thread's failure), for the caller to log.
  std::vector<log::Note> TakeNotes();

  const float* Depth() const { return depth_.data(); }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const uint32_t* Pixels() const { return pixels_; }

 private:
  struct Impl;
  void InitPrograms();
  // A draw stopped for the frame's budget or a quit: logs the first budget stop; returns 0.
  int FrameStopped();
  void PutLight(Float4* registers, const Light& light, bool enabled) const;
  // FillConstants in two parts: what no material changes (once per draw),
  // then a material's registers and the draw flags over it.
  void FillSharedConstants(Float4* registers) const;
  static void PutMaterial(const MaterialConstants& material, Float4* registers);
  uint32_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::vector<float> depth_;
  Matrix world_;
  Matrix view_;
  Matrix projection_;
  Light lights_[kMaxLights];
  bool lightEnabled_[kMaxLights] = {true};
  uint8_t sceneAmbient_[3] = {0, 0, 0};
  RenderState renderState_;
  uint32_t clearColor_ = 0;
  // What the last Clear left: the target it cleared (nullptr: none since
  // SetTarget), in which colour, and what was written since, besides
  // DrawMesh's own (whose rasterizers keep their box until the next Clear).
  const uint32_t* clearedPixels_ = nullptr;
  uint32_t clearedColor_ = 0;
  PixelBox marked_;
  bool renderStateChosen_ = false;
  StageConstants userConstants_[2];
  ConstantLayout layouts_[2];
  std::unique_ptr<Impl> impl_;  // drawing scratch and the built-in programs
};

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_DEVICE_H
