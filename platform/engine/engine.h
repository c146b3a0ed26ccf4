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
#include <string_view>
#include <vector>

#include "lantern.h"
#include "log/notes.h"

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

// Where LANTERN_LOG sends the log: a file path, "stderr" or "off" (read
// before the other settings, so that they are logged there).
std::string LogSetting();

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

// >>the guard of every operation

// Every API operation starts with one Call that names it. Running() is the
// one check that the library runs: when it does not, the refusal is logged
// ("Operation: the library is not running") and it gives nullptr. When the
// Call ends, what the window and the device noted during it is written as
// lines under the operation's name. Rooms never name operations; only here,
// in the API layer, are lines written.
class Call {
 public:
  explicit Call(const char* operation) : operation_(operation) {}
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The running Engine, or nullptr after logging the refusal.
  Engine* Running() const;
  const char* Name() const { return operation_; }

  // One line under the operation's name; Fail writes an error and gives -1.
  void Write(log::Level level, std::string_view subject, std::string_view fact) const;
  void Info(std::string_view subject, std::string_view fact) const { Write(log::Level::Info, subject, fact); }
  void Warning(std::string_view subject, std::string_view fact) const { Write(log::Level::Warning, subject, fact); }
  int Fail(std::string_view subject, std::string_view fact) const;
  // Writes what a room handed back (a load's notes) under the operation's name.
  void Write(log::Notes& notes) const;

 private:
  const char* operation_;
};

// >>room hooks
// Called by StartEngine in this order (window, device, text) and by EndEngine
// in reverse, with the Call of the operation that runs them. A start hook
// returns 0, or -1 after logging why; on -1 the rooms already started are
// ended again. Each room defines its pair in its api_*.cpp.
int StartWindowRoom(Engine& engine, const Call& call);
void EndWindowRoom(Engine& engine, const Call& call);
int StartDeviceRoom(Engine& engine, const Call& call);
void EndDeviceRoom(Engine& engine, const Call& call);
int StartTextRoom(Engine& engine, const Call& call);
void EndTextRoom(Engine& engine, const Call& call);
// Writes what the window and the device noted so far under the call's name.
void WriteRoomNotes(Engine& engine, const Call& call);

}  // namespace lantern

#endif  // LANTERN_ENGINE_ENGINE_H
