// window/backends.cpp — the two backends: a real window (SDL window, renderer,
// streaming texture) and its headless twin (SDL's offscreen driver, nothing drawn).
//
// In a window, the front screen and the back buffer are copied into one 640 x 480
// streaming texture in X8R8G8B8 (SDL's RGB888) and drawn over the whole
// window; full screen keeps the 4:3 picture with bars (a logical size).
#include <SDL_syswm.h>

#include <atomic>
#include <cstring>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

#include "log/notes.h"
#include "window/backend.h"
#include "window/window.h"

namespace lantern::window {
namespace {

#if defined(SDL_VIDEO_DRIVER_X11)
// Set when Xlib finds the connection to the X server broken. Xlib's default
// answer is exit(), whose static destructors would then tear the window down
// over the dead connection; instead both handlers return, Xlib makes every
// later call on that display do nothing, and the window counts as closed.
std::atomic<bool> g_displayLost{false};

int ConnectionBroken(Display*) {
  g_displayLost = true;
  return 0;
}

void DisplayLost(Display*, void*) { g_displayLost = true; }
#endif

class SdlBackend final : public Backend {
 public:
  explicit SdlBackend(log::Notes& notes) : notes_(notes) {}
  ~SdlBackend() override {
    // Over a dead connection SDL would wait for ever for the server to
    // confirm: what lived on the display went with it, and SDL's memory of it
    // is left to the process's end.
    if (DisplayIsLost()) return;
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }

  bool Open(const Options& options) {
    Uint32 flags = SDL_WINDOW_SHOWN;
    if (!options.windowed) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               options.width, options.height, flags);
    if (window_ == nullptr) return Failed("cannot create the window");

    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window_), &mode) == 0) refreshHz_ = mode.refresh_rate;

    renderer_ = SDL_CreateRenderer(window_, ChooseRenderDriver(), 0);
    if (renderer_ == nullptr) return Failed("cannot create a renderer");
    // The renderer's vsync is trusted only with a real refresh rate: with
    // none (Xvfb) SDL sleeps whole milliseconds instead, about 63 fps.
    if (options.vsync && refreshHz_ > 0 && SDL_RenderSetVSync(renderer_, 1) == 0) vsync_ = true;
    else SDL_RenderSetVSync(renderer_, 0);
    SDL_RenderSetLogicalSize(renderer_, options.width, options.height);
    if (!MakeTexture(options.width, options.height)) return false;

    // Black until the first frame, so nothing stale is on screen.
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderPresent(renderer_);
    WatchDisplayKeys();

    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    notes_.Info("window", std::string("renderer ") + (info.name != nullptr ? info.name : "?") + ", refresh " +
                              std::to_string(static_cast<int>(refreshHz_)) + " Hz, " +
                              (vsync_ ? "renderer vsync" : options.vsync ? "paced by Lantern" : "no refresh wait"));
    return true;
  }

  void Show(const uint32_t* pixels, int width, int height, bool waitForRefresh) override {
    if (pixels == nullptr || width <= 0 || height <= 0) return;
    if ((width != textureWidth_ || height != textureHeight_) && !MakeTexture(width, height)) return;
    SDL_UpdateTexture(texture_, nullptr, pixels, width * static_cast<int>(sizeof(uint32_t)));
    if (vsync_ && !waitForRefresh) SDL_RenderSetVSync(renderer_, 0);
    Redraw();
    if (vsync_ && !waitForRefresh) SDL_RenderSetVSync(renderer_, 1);
  }

  void Redraw() override {
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }

  bool RendererWaitsForRefresh() const override { return vsync_; }
  double RefreshHz() const override { return refreshHz_; }

  bool DisplayIsLost() const override {
#if defined(SDL_VIDEO_DRIVER_X11)
    return g_displayLost;
#else
    return false;
#endif
  }

  bool AnyKeyHeldOnDisplay() const override {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (display_ == nullptr || g_displayLost) return false;
    char keys[32];
    XQueryKeymap(display_, keys);
    for (int code = 8; code < 256; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
      if (!toggleCodes_[code]) return true;
    }
#endif
    return false;
  }

 private:
  // Finds the X display under the window, and the key codes of the keys that
  // never count as input (their state is a lock, not a press).
  void WatchDisplayKeys() {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
    display_ = info.info.x11.display;
    g_displayLost = false;
    XSetIOErrorHandler(ConnectionBroken);
    XSetIOErrorExitHandler(display_, DisplayLost, nullptr);
    for (KeySym sym : {XK_Caps_Lock, XK_Kana_Lock, XK_Kana_Shift, XK_Hiragana_Katakana, XK_Katakana,
                       XK_Hiragana, XK_Kanji, XK_Zenkaku_Hankaku, XK_Zenkaku, XK_Hankaku}) {
      KeyCode code = XKeysymToKeycode(display_, sym);
      if (code != 0) toggleCodes_[code] = true;
    }
#endif
  }


  // With a real refresh rate SDL's first choice (a GPU renderer) can wait for
  // it. With none there is nothing for the GPU to do: Lantern draws in
  // software and only copies pixels, so SDL's software renderer is used,
  // which loads no GL driver (Xvfb's is Mesa on the CPU) and keeps the X
  // window it was given. SDL_RENDER_DRIVER, when set, still decides.
  int ChooseRenderDriver() const {
    if (refreshHz_ > 0 || SDL_getenv("SDL_RENDER_DRIVER") != nullptr) return -1;
    const int count = SDL_GetNumRenderDrivers();
    for (int i = 0; i < count; ++i) {
      SDL_RendererInfo info{};
      if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name != nullptr && std::strcmp(info.name, "software") == 0) {
        // Its window surface is then the driver's own (X11 shared memory),
        // not a texture of a GPU renderer again.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        return i;
      }
    }
    return -1;
  }

  bool Failed(const char* what) {
    notes_.Error("window", std::string(what) + ": " + SDL_GetError());
    return false;
  }

  bool MakeTexture(int width, int height) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
    textureWidth_ = texture_ != nullptr ? width : 0;
    textureHeight_ = texture_ != nullptr ? height : 0;
    if (texture_ == nullptr) return Failed("cannot create the screen texture");
    return true;
  }

  log::Notes& notes_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int textureWidth_ = 0;
  int textureHeight_ = 0;
  double refreshHz_ = 0;
  bool vsync_ = false;
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display_ = nullptr;
  bool toggleCodes_[256] = {};
#endif
};

// The headless twin: a window on SDL's offscreen driver (events, window
// messages and pads work), nothing drawn; frames reach only the capture.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(log::Notes& notes) : notes_(notes) {}
  ~HeadlessBackend() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }
  bool Open(const Options& options) {
    window_ = SDL_CreateWindow(options.title.c_str(), 0, 0, options.width, options.height, SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) {
      notes_.Error("window", std::string("cannot create the headless window: ") + SDL_GetError());
      return false;
    }
    notes_.Info("window", options.vsync ? "headless, paced at 60 Hz" : "headless, no refresh wait");
    return true;
  }
  void Show(const uint32_t*, int, int, bool) override {}
  void Redraw() override {}
  bool RendererWaitsForRefresh() const override { return false; }
  double RefreshHz() const override { return 0; }

 private:
  log::Notes& notes_;
  SDL_Window* window_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> OpenSdlBackend(const Options& options, log::Notes& notes) {
  auto backend = std::make_unique<SdlBackend>(notes);
  if (!backend->Open(options)) return nullptr;
  return backend;
}

std::unique_ptr<Backend> OpenHeadlessBackend(const Options& options, log::Notes& notes) {
  auto backend = std::make_unique<HeadlessBackend>(notes);
  if (!backend->Open(options)) return nullptr;
  return backend;
}

}  // namespace lantern::window
