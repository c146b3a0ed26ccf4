// engine/engine.h — the one Engine state record, its settings and its handle table.
//
// Owned by engine/. The thin API functions of lantern.h live in this room
// (one api_<room>.cpp per room); each fetches the Engine, checks handles here
// and passes plain data to its room. No other room includes this header.
#ifndef LANTERN_ENGINE_ENGINE_H
#define LANTERN_ENGINE_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "lantern.h"

namespace lantern {

namespace window { class Window; }
namespace device { class Device; }
namespace text { class Font; }
namespace shader {
struct Program;
class PreparedProgram;
}  // namespace shader

// >>settings

constexpr int kScreenWidth = 640;   // the drawing area unless SetWindowSize chose another
constexpr int kScreenHeight = 480;
constexpr int kMaxScreenSide = 4096;


// Library settings, read once from the environment at StartEngine. None is
// needed for a normal run; each is documented in the README.
struct Settings {
  bool windowed = true;          // from ChangeWindowMode
  bool headless = false;         // LANTERN_HEADLESS=1, or no DISPLAY / WAYLAND_DISPLAY
  bool vsync = true;             // LANTERN_VSYNC=0 turns the refresh wait off
  int64_t frameLimit = 0;        // LANTERN_FRAME_LIMIT=N: close after N presented frames (0: never)
  std::string captureDir;        // LANTERN_CAPTURE_DIR: where captured frames go ("" = none)
  std::string captureFrames;     // LANTERN_CAPTURE_FRAMES: "1,79,157" or "every:10"
  int shaderModelCap = 300;      // LANTERN_SHADER_MODEL: 0, 200 or 300
  std::string fontPath;          // LANTERN_FONT: font file overriding the fontconfig choice
  int threads = 0;               // LANTERN_THREADS: device worker threads (0: one per core)
  int width = kScreenWidth;      // from SetWindowSize: the drawing area
  int height = kScreenHeight;
  std::size_t textureBudget = std::size_t{512} << 20;  // LANTERN_TEXTURE_BUDGET (MiB): decoded textures in all
};

// Reads the settings from the environment; a value that cannot be used is
// logged and its default kept.
Settings ReadSettings(bool windowed);

// >>handles

// What a handle names. Four bits of the handle hold it; room for more kinds.
enum class HandleKind : uint8_t {
  None = 0,
  VertexProgram = 1,
  PixelProgram = 2,
  Model = 3,
};

// Slots with generations. A handle is (kind << 27) | (generation << 14) | slot,
// always positive; slot 0 is never used, so every handle is at least 1.
// Releasing a slot bumps its generation, so a stale handle no longer matches.
class HandleTable {
 public:
  static constexpr int kSlotBits = 14;
  static constexpr int kGenerationBits = 13;
  static constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 1;  // slots 1..16383

  // Stores an object and returns its new handle, or -1 when the table is full.
  EngineHandle Add(HandleKind kind, std::shared_ptr<void> object);

  // The object behind a live handle of this kind, or nullptr.
  void* Get(EngineHandle handle, HandleKind kind) const;
  template <class T>
  T* Get(EngineHandle handle, HandleKind kind) const {
    static_assert(!std::is_same_v<std::remove_const_t<T>, shader::Program>,
                  "program handles hold a LoadedProgram: Get<LoadedProgram>(...)->program");
    return static_cast<T*>(Get(handle, kind));
  }

  // The kind of a live handle, or HandleKind::None.
  HandleKind KindOf(EngineHandle handle) const;

  // Frees a live handle's object: 0, or -1 for an invalid, stale or forged handle.
  int Release(EngineHandle handle);

  // Frees every object.
  void Clear();

  std::size_t LiveCount() const;

 private:
  struct Slot {
    uint32_t generation = 1;
    HandleKind kind = HandleKind::None;
    std::shared_ptr<void> object;
  };
  const Slot* Find(EngineHandle handle) const;

  std::vector<Slot> slots_ = std::vector<Slot>(1);  // slot 0 is never used
  std::vector<uint32_t> freeSlots_;
};

// What a program handle's slot holds (HandleKind::VertexProgram and
// PixelProgram): the decoded program and its runnable form, prepared once at
// load. A successor in the same slot holds its own, so nothing prepared for
// a released program can be drawn for another.
struct LoadedProgram {
  std::shared_ptr<const shader::Program> program;
  std::shared_ptr<const shader::PreparedProgram> prepared;  // nullptr: the interpreter refuses it
  std::string refusal;         // why, when prepared is nullptr
  bool refusalLogged = false;  // logged at the first draw that binds it
};

// >>engine

// A 32-bit X8R8G8B8 drawing target (0x00RRGGBB per pixel), rows top to bottom.
struct Surface {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};


struct Engine {
  bool running = false;
  Settings settings;
  HandleTable handles;

  int64_t startMicroseconds = 0;  // the monotonic clock at StartEngine
  uint32_t background = 0;        // ClearTarget's colour, X8R8G8B8

  Surface frontScreen;
  Surface backBuffer;
  int drawTarget = DRAW_TARGET_FRONT_SCREEN;

  // Model drawing with custom programs (EnableModelCustomShaders, Bind*Program).
  bool customShaders = false;
  EngineHandle boundVertexProgram = 0;
  EngineHandle boundPixelProgram = 0;

  // Decoded texture bytes held by the loaded models; each model gives its
  // share back when it is freed (the count outlives a restart's reset).
  std::shared_ptr<std::size_t> textureBytes = std::make_shared<std::size_t>(0);

  // Room states; empty while a room is not started (or not built).
  std::shared_ptr<window::Window> window;
  std::shared_ptr<device::Device> device;
  std::shared_ptr<text::Font> font;

  Surface& CurrentTarget() {
    return drawTarget == DRAW_TARGET_BACK_BUFFER ? backBuffer : frontScreen;
  }
};

// The library's one Engine.
Engine& TheEngine();

// A monotonic clock in microseconds (steady, from an arbitrary point).
int64_t MonotonicMicroseconds();

// >>room hooks
// Called by StartEngine in this order (window, device, text) and by EndEngine
// in reverse. A start hook returns 0, or -1 after logging why; on -1 the rooms
// already started are ended again. Each room defines its pair in its api_*.cpp.
int StartWindowRoom(Engine& engine);
void EndWindowRoom(Engine& engine);
int StartDeviceRoom(Engine& engine);
void EndDeviceRoom(Engine& engine);
int StartTextRoom(Engine& engine);
void EndTextRoom(Engine& engine);

}  // namespace lantern

#endif  // LANTERN_ENGINE_ENGINE_H
