// engine/api_device.cpp — drawing targets, camera, lights and model drawing.
//
// The thin layer over device::Device: checks that the library runs, checks
// handles through the table, hands the device plain data (the target's
// pixels, the model's mesh, the bound programs) and logs refusals. DrawModel
// refuses an invalid handle quietly, where a log line would repeat every frame.
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/device.h"
#include "engine/engine.h"
#include "model/model.h"
#include "shader/interpreter.h"
#include "shader/program.h"
#include "window/window.h"

namespace lantern {
namespace {

// Setters pass camera, light, clear colour and render state to the one device, while the target,
// the bound program handles and the custom shader switch stay in Engine until they are needed.
// DrawModel brings them together: it resolves the handles, tells the device where its own values
// go in each program, orders translucent groups if needed and draws. StartDeviceRoom has to
// succeed before the entry points run, because they use the device pointer without testing it. A
// clear may still be pending after ClearTarget, so code that shows the target or gives up on a
// draw finishes it first.
device::Float3 ToFloat3(Vec3f v) { return {v.x, v.y, v.z}; }
device::Float4 ToFloat4(ColorRGBAf c) { return {c.r, c.g, c.b, c.a}; }

// Drawing on the front screen is visible at once.
void ShowIfFront(Engine& engine) {
  // Does nothing for the back buffer or when there is no window. The pending clear has to be
  // carried out first, or the window would show the pixels from before it.
  if (engine.drawTarget == DRAW_TARGET_FRONT_SCREEN && engine.window) {
    if (engine.device) engine.device->FinishClear();
    engine.window->Show(engine.frontScreen.pixels.data(), engine.frontScreen.width, engine.frontScreen.height);
  }
}

// Has to run again whenever drawTarget changes, since the device works on the pixel pointer and
// size given here and does not look at Engine.
void PointAtTarget(Engine& engine) {
  Surface& s = engine.CurrentTarget();
  engine.device->SetTarget(s.pixels.data(), s.width, s.height);
}

// The bound program of a stage, prepared for running, or nullptr. A program
// the interpreter refused is logged at its first draw.
std::shared_ptr<const shader::PreparedProgram> BoundProgram(const Call& call, Engine& engine, EngineHandle handle,
                                                            HandleKind kind) {
  // No binding, a released handle and a program that cannot run all end as nullptr, which lets the
  // draw go on with the built-in program for that stage.
  if (handle < 1) return nullptr;
  auto* loaded = engine.handles.Get<LoadedProgram>(handle, kind);
  if (loaded == nullptr) return nullptr;
  // The flag lives with the loaded program, so the reason is logged once per load and not once per
  // frame. It is also shared by all bindings of that program.
  if (!loaded->prepared && !loaded->refusalLogged) {
    loaded->refusalLogged = true;
    call.Write(log::Level::Error, loaded->program->ProfileName() + " program " + std::to_string(handle),
               "cannot run (" + loaded->refusal + "); Lantern's own program draws that stage");
  }
  return loaded->prepared;
}

// Where Lantern's per-draw values go in a bound program's constants.
device::ConstantLayout LayoutOf(Engine& engine, EngineHandle handle, HandleKind kind) {
  const auto* loaded = engine.handles.Get<LoadedProgram>(handle, kind);
  return loaded ? device::ConstantLayoutOf(*loaded->program) : device::ConstantLayout{};
}

// The member pointer selects which binding to change, so both stages follow the same rules. Only
// the handle is stored, not the program, so a program released later is noticed at the next draw.
int Bind(const char* operation, EngineHandle program, HandleKind kind, EngineHandle Engine::*binding) {
  const Call call(operation);
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  if (program < 1) {
    engine.*binding = 0;  // a failed load (-1) or 0: no program for this stage
    return 0;
  }
  // Asking for the kind first tells a dead handle from a live one of the wrong kind, such as a
  // model, and each gets its own message.
  HandleKind actual = engine.handles.KindOf(program);
  if (actual == HandleKind::None) {
    return call.Fail(std::to_string(program), "not a live handle; the binding is unchanged");
  }
  if (actual != kind) {
    return call.Fail(std::to_string(program),
                     kind == HandleKind::VertexProgram ? "not a vertex program; the binding is unchanged"
                                                       : "not a pixel program; the binding is unchanged");
  }
  engine.*binding = program;
  return 0;
}

}  // namespace

int StartDeviceRoom(Engine& engine, const Call& call) {
  try {
    engine.device =
        std::make_shared<device::Device>(engine.settings.width, engine.settings.height, engine.settings.threads);
  } catch (const std::exception& e) {
    // Leaves engine.device empty after a failed start, so no half-built device stays behind.
    engine.device.reset();
    return call.Fail("device", e.what());
  }
  // Long draws stop between batches once SIGINT or SIGTERM asked the window to close.
  engine.device->SetQuitRequest(&window::QuitRequested());
  // Written before the check below, because that check may drop the device and the log should
  // already hold the details.
  WriteRoomNotes(engine, call);
  if (!engine.device->HasBuiltinPrograms()) {
    engine.device.reset();
    return call.Fail("device", "Lantern's own shading programs are unusable");
  }
  PointAtTarget(engine);
  return 0;
}

// The notes go out while the device still exists; after the reset there is no device left.
void EndDeviceRoom(Engine& engine, const Call& call) {
  WriteRoomNotes(engine, call);
  engine.device.reset();
}

}  // namespace lantern

using lantern::Call;
using lantern::Engine;
using lantern::HandleKind;

int SetDrawTarget(int target) {
  const Call call("SetDrawTarget");
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  if (target != DRAW_TARGET_BACK_BUFFER && target != DRAW_TARGET_FRONT_SCREEN) {
    return call.Fail(std::to_string(target), "unknown target (expected -2, the back buffer, or -4, the front screen)");
  }
  // Must be set before PointAtTarget, which asks the engine for its current target.
  engine.drawTarget = target;
  lantern::PointAtTarget(engine);
  return 0;
}

int EnableModelCustomShaders(int enabled) {
  const Call call("EnableModelCustomShaders");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  if (enabled != 0 && enabled != 1) return call.Fail(std::to_string(enabled), "expected 0 or 1");
  // Only the switch changes. Both bindings stay as they are, so turning it off and on again brings
  // the same programs back.
  engine->customShaders = enabled == 1;
  return 0;
}

int BindVertexProgram(EngineHandle program) {
  return lantern::Bind("BindVertexProgram", program, HandleKind::VertexProgram, &Engine::boundVertexProgram);
}

int BindPixelProgram(EngineHandle program) {
  return lantern::Bind("BindPixelProgram", program, HandleKind::PixelProgram, &Engine::boundPixelProgram);
}

int SetCameraLookAt(Vec3f eye, Vec3f target) {
  const Call call("SetCameraLookAt");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  // A non-zero result means the device refused the view; both vectors reach it unchanged.
  if (device->SetCameraLookAt(lantern::ToFloat3(eye), lantern::ToFloat3(target)) != 0) {
    return call.Fail("", "eye and target coincide or the view is parallel to up; the view is unchanged");
  }
  return 0;
}

int SetSpotLight(Vec3f position, Vec3f direction, float outerAngle, float innerAngle, float range,
                 float attenuation0, float attenuation1, float attenuation2) {
  const Call call("SetSpotLight");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  // The values go to the device as given, without the field checks that SetLight makes.
  device->SetSpotLight(lantern::ToFloat3(position), lantern::ToFloat3(direction), outerAngle, innerAngle, range,
                       attenuation0, attenuation1, attenuation2);
  return 0;
}

int SetLightAmbient(ColorRGBAf color) {
  const Call call("SetLightAmbient");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  device->SetLightAmbient(lantern::ToFloat4(color));
  return 0;
}

int SetSceneAmbient(ColorRGBAf color) {
  const Call call("SetSceneAmbient");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  device->SetSceneAmbient(lantern::ToFloat4(color));
  return 0;
}

int ClearTarget(void) {
  const Call call("ClearTarget");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  // Shared by the threads of the next draw; whatever else touches the target finishes it first.
  device->ClearWithNextDraw();
  // On the front screen this carries out the clear at once, so only a clear of the back buffer
  // really waits for the next draw.
  lantern::ShowIfFront(*engine);
  return 0;
}

int MoveLight(Vec3f position) {
  const Call call("MoveLight");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  device->MoveLight(lantern::ToFloat3(position));
  return 0;
}

int AimLight(Vec3f direction) {
  const Call call("AimLight");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  // The device judges the direction and reports a refusal with a non-zero result, which becomes
  // the log line here.
  if (device->AimLight(lantern::ToFloat3(direction)) != 0) {
    return call.Fail("", "the direction is zero or not finite; it is unchanged");
  }
  return 0;
}

namespace lantern {
namespace {

// The passes of a model with translucent groups, while the game has chosen
// no render state of its own, in the order the model gives: opaque groups
// with the device's state, translucent ones blended by their alpha over what
// is behind them, without writing depth. Kept from one draw to the next (one
// thread calls the library).
std::span<const device::GroupPass> TranslucencyPasses(const device::Device& device, const model::Mesh& mesh,
                                                      const std::vector<uint32_t>& order) {
  // The returned span points into this vector, so it is valid only until the next call. Clearing
  // keeps the capacity, which saves an allocation on later draws.
  static std::vector<device::GroupPass> passes;
  passes.clear();
  // Starts from the device's current state so that settings not named below, such as the alpha
  // test, also hold for translucent groups.
  device::RenderState blended = device.RenderStateNow();
  // With these factors a source alpha of 0.25 gives 0.25 * source + 0.75 * destination.
  blended.blendSource = device::Blend::SrcAlpha;
  blended.blendDestination = device::Blend::InvSrcAlpha;
  blended.blendOperation = device::BlendOp::Add;
  // A translucent surface that wrote depth could hide another one behind it that is drawn later.
  blended.depthWrite = false;
  for (uint32_t g : order) {
    // Each entry of order is an index into mesh.groups, so order has to come from this same mesh.
    passes.push_back({g, mesh.groups[g].translucent ? blended : device.RenderStateNow()});
  }
  return passes;
}

}  // namespace
}  // namespace lantern

int DrawModel(EngineHandle model) {
  const Call call("DrawModel");
  Engine* running = call.Running();
  if (running == nullptr) return -1;
  Engine& engine = *running;
  lantern::device::Device* device = engine.device.get();
  auto* loaded = engine.handles.Get<lantern::model::Model>(model, HandleKind::Model);
  if (loaded == nullptr) {
    device->FinishClear();  // a refused draw leaves the target as a clear at once would
    return -1;
  }
  try {
    // Shared ownership keeps the prepared programs alive for the whole draw. Both stay null when
    // custom shaders are off, whatever is bound.
    std::shared_ptr<const lantern::shader::PreparedProgram> vs, ps;
    lantern::device::ConstantLayout vertexLayout, pixelLayout;
    if (engine.customShaders) {
      vs = lantern::BoundProgram(call, engine, engine.boundVertexProgram, HandleKind::VertexProgram);
      ps = lantern::BoundProgram(call, engine, engine.boundPixelProgram, HandleKind::PixelProgram);
      // The layout is looked up only for a program that will run; otherwise it keeps its default
      // value, since the built-in program draws that stage.
      if (vs) vertexLayout = lantern::LayoutOf(engine, engine.boundVertexProgram, HandleKind::VertexProgram);
      if (ps) pixelLayout = lantern::LayoutOf(engine, engine.boundPixelProgram, HandleKind::PixelProgram);
    }
    // Set on every draw, even to defaults, so that the layouts of an earlier draw with other
    // programs do not carry over.
    device->SetConstantLayouts(vertexLayout, pixelLayout);
    std::span<const lantern::device::GroupPass> passes;
    // A render state chosen by the game takes priority: passes then stays empty and no reordering
    // is done. The same holds for a model without translucent groups.
    if (!device->RenderStateChosen() && lantern::model::HasTranslucentGroups(loaded->mesh)) {
      const lantern::device::Matrix worldView = lantern::device::Multiply(device->World(), device->View());
      // The third column of world * view, which gives a point's depth in view space as a dot
      // product with (x, y, z, 1). With an identity view and a world that moves 5 along z, viewZ
      // is {0, 0, 1, 5} and the point (1, 2, 3) has depth 8.
      const float viewZ[4] = {worldView.m[0][2], worldView.m[1][2], worldView.m[2][2], worldView.m[3][2]};
      lantern::model::OrderForDrawing(loaded->mesh, viewZ, loaded->order);
      passes = lantern::TranslucencyPasses(*device, loaded->mesh, loaded->order.groups);
    }
    int result = device->DrawMesh(loaded->mesh, vs, ps, passes);
    // Runs whatever DrawMesh returned, so the front screen also shows the target after a draw that
    // reported a failure.
    lantern::ShowIfFront(engine);
    return result;
  } catch (const std::exception& e) {
    // As with a bad handle, a clear that waited for this draw must still take effect.
    device->FinishClear();
    return call.Fail(loaded->path, e.what());
  }
}

// >>render state

namespace lantern {
namespace {

// Changes the running device's render state through `change`, which returns
// false (with `what` set) to refuse; a refusal is logged and changes nothing.
template <class Change>
int ChangeRenderState(const char* operation, const std::string& subject, Change change) {
  const Call call(operation);
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  device::Device* device = engine->device.get();
  // The change works on a copy that is handed back only after it is accepted, so a refusal halfway
  // through cannot leave a mixed state on the device.
  device::RenderState state = device->RenderStateNow();
  std::string what;
  if (!change(state, what)) return call.Fail(subject, what + "; the render state is unchanged");
  device->SetRenderState(state);
  return 0;
}

// Relies on the factors being consecutive integers, so the two ends of the range are enough.
bool IsBlendFactor(int f) { return f >= BLEND_ZERO && f <= BLEND_BOTH_INV_SRC_ALPHA; }

}  // namespace
}  // namespace lantern

int SetBlendFactors(int source, int destination, int operation) {
  const std::string subject =
      std::to_string(source) + ", " + std::to_string(destination) + ", " + std::to_string(operation);
  return lantern::ChangeRenderState("SetBlendFactors", subject, [&](lantern::device::RenderState& s, std::string& what) {
    // Both factors and the operation are checked before the casts, which would otherwise produce
    // enum values that name no blend.
    if (!lantern::IsBlendFactor(source) || !lantern::IsBlendFactor(destination)) {
      what = "a blend factor is not one of BLEND_ZERO (1) to BLEND_BOTH_INV_SRC_ALPHA (13)";
      return false;
    }
    if (operation < BLEND_OP_ADD || operation > BLEND_OP_MAX) {
      what = "the operation is not one of BLEND_OP_ADD (1) to BLEND_OP_MAX (5)";
      return false;
    }
    s.blendSource = static_cast<lantern::device::Blend>(source);
    s.blendDestination = static_cast<lantern::device::Blend>(destination);
    s.blendOperation = static_cast<lantern::device::BlendOp>(operation);
    return true;
  });
}

int SetBlendMode(int mode) {
  struct Preset {
    int source, destination;
  };
  // Indexed by mode, so the rows must stay in the order of the BLEND_MODE_ values from 0. The
  // result is source * first + destination * second: with alpha 0.5, additive gives 0.5 * source +
  // destination, and multiply gives source * destination.
  static constexpr Preset kPresets[] = {
      {BLEND_ONE, BLEND_ZERO},             // BLEND_MODE_OPAQUE
      {BLEND_SRC_ALPHA, BLEND_INV_SRC_ALPHA},  // BLEND_MODE_ALPHA
      {BLEND_SRC_ALPHA, BLEND_ONE},        // BLEND_MODE_ADDITIVE
      {BLEND_DEST_COLOR, BLEND_ZERO},      // BLEND_MODE_MULTIPLY
      {BLEND_ONE, BLEND_INV_SRC_ALPHA},    // BLEND_MODE_PREMULTIPLIED
  };
  return lantern::ChangeRenderState(
      "SetBlendMode", std::to_string(mode), [&](lantern::device::RenderState& s, std::string& what) {
        // Also guards the array index below.
        if (mode < BLEND_MODE_OPAQUE || mode > BLEND_MODE_PREMULTIPLIED) {
          what = "not one of BLEND_MODE_OPAQUE (0) to BLEND_MODE_PREMULTIPLIED (4)";
          return false;
        }
        s.blendSource = static_cast<lantern::device::Blend>(kPresets[mode].source);
        s.blendDestination = static_cast<lantern::device::Blend>(kPresets[mode].destination);
        // Set explicitly because an earlier SetBlendFactors may have left another operation, such
        // as the maximum, in the state.
        s.blendOperation = lantern::device::BlendOp::Add;
        return true;
      });
}

int SetAlphaTest(int compare, int reference) {
  const std::string subject = std::to_string(compare) + ", " + std::to_string(reference);
  return lantern::ChangeRenderState("SetAlphaTest", subject, [&](lantern::device::RenderState& s, std::string& what) {
    if (compare < COMPARE_NEVER || compare > COMPARE_ALWAYS) {
      what = "the comparison is not one of COMPARE_NEVER (1) to COMPARE_ALWAYS (8)";
      return false;
    }
    // The reference is stored in 8 bits, so 256 would wrap to 0 without this check.
    if (reference < 0 || reference > 255) {
      what = "the reference is outside 0..255";
      return false;
    }
    s.alphaCompare = static_cast<lantern::device::Compare>(compare);
    s.alphaReference = static_cast<uint8_t>(reference);
    return true;
  });
}

int EnableDepthWrite(int enabled) {
  return lantern::ChangeRenderState(
      "EnableDepthWrite", std::to_string(enabled), [&](lantern::device::RenderState& s, std::string& what) {
        if (enabled != 0 && enabled != 1) {
          what = "expected 0 or 1";
          return false;
        }
        s.depthWrite = enabled == 1;
        return true;
      });
}

int SetBackgroundColor(ColorRGBAf color) {
  const Call call("SetBackgroundColor");
  Engine* engine = call.Running();
  if (engine == nullptr) return -1;
  lantern::device::Device* device = engine->device.get();
  const float channels[3] = {color.r, color.g, color.b};
  uint32_t xrgb = 0;
  for (float c : channels) {
    // NaN would pass through both comparisons of the clamp, and converting it to an integer is
    // undefined. Infinities are refused too, not clamped.
    if (!std::isfinite(c)) {
      return call.Fail("", "a channel is not finite; the colour is unchanged");
    }
    c = c < 0 ? 0.0f : (c > 1 ? 1.0f : c);
    // Each channel is rounded to 0..255 and pushed in from the right, so red ends up highest and
    // the top byte stays 0. The colour (1, 0.5, 0) gives 255, 128 and 0, which is 0xFF8000. Alpha
    // is not used.
    xrgb = (xrgb << 8) | static_cast<uint32_t>(c * 255.0f + 0.5f);
  }
  device->SetClearColor(xrgb);
  return 0;
}
