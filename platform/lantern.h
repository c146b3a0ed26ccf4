// lantern.h — the whole public API of the Lantern game library.
//
// C-style: free functions, plain records, integer results. Nothing thrown
// inside the library crosses this boundary: every operation catches what its
// room throws, writes one line to the log and returns a negative value.
// Success is 0, a handle of 1 or more, or the value asked for.
//
// Every operation is called from the one thread that started the library.
//
// The log (one rule for every operation):
// - One line per event: `elapsed-ms  level  Operation: subject: what happened`,
//   named after the operation that was called. The level is `info` (what
//   happened, as asked), `warning` (the operation went on, but not quite as
//   asked: a setting ignored and its default kept, a repaired file, a fallback
//   such as a texture drawn untextured) or `error` (the operation failed and
//   returns a negative value, or something asked for is lost).
// - Every refusal is logged, whether or not the library runs, except where an
//   operation below says it refuses quietly. Called while the library is not
//   running, every operation that needs it refuses with "Operation: the
//   library is not running" (all but ChangeWindowMode, SetWindowSize,
//   StartEngine, EndEngine, PackColor, QueryLanternVersion and the matrix
//   helpers).
// - StartEngine opens the log that LANTERN_LOG names: a file (by default
//   Log.txt in the working directory, truncated), `stderr`, or `off`. While no
//   log is open (before StartEngine, after EndEngine) lines go to standard
//   error at once; the last 256 of them are also kept and written first into
//   the next log file, with `-` in place of the time. So ChangeWindowMode(7)
//   before StartEngine leaves its line on standard error and in Log.txt.
// - Each line is written as it happens (nothing is held back), so the log is
//   whole however the process ends. A log file that cannot be opened or
//   written (a symbolic link, a FIFO, a folder, a read-only folder, a full
//   disk) gives way to standard error, after one line that says why; a log
//   file another process is using gives way to Log-PID.txt beside it.
//   SIGHUP (unless ignored), SIGINT and SIGTERM close the window, so that
//   PumpMessages returns -1 and the program ends in order with EndEngine.
//
// Valid C99 and C++: a C program includes it as it is, and every function has
// C linkage in either language.
#ifndef LANTERN_LANTERN_H
#define LANTERN_LANTERN_H

#include <stddef.h>
#include <stdint.h>

// >>version

// The version of this header; QueryLanternVersion gives the library's.
#define LANTERN_VERSION_MAJOR 0
#define LANTERN_VERSION_MINOR 2
#define LANTERN_VERSION_PATCH 0
// One number: major * 10000 + minor * 100 + patch (0.2.0 is 200).
#define LANTERN_VERSION (LANTERN_VERSION_MAJOR * 10000 + LANTERN_VERSION_MINOR * 100 + LANTERN_VERSION_PATCH)

// >>linkage

// LANTERN_API marks the functions the library exports; everything else in a
// shared liblantern is hidden. Every function declared here starts with it.
#if defined(__GNUC__) || defined(__clang__)
#define LANTERN_API __attribute__((visibility("default")))
#else
#define LANTERN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// >>types

// A point or direction in world space (left-handed: +x right, +y up, +z away
// from a viewer at the default camera).
typedef struct Vec3f {
  float x;
  float y;
  float z;
} Vec3f;

// A colour; each channel nominally 0.0 to 1.0.
typedef struct ColorRGBAf {
  float r;
  float g;
  float b;
  float a;
} ColorRGBAf;

// A 4 x 4 matrix in Direct3D 9's convention: points are row vectors
// multiplied on the left (p' = p * M), m[row][column], the translation in
// m[3][0..2]. Products read left to right: A * B applies A first.
typedef struct Matrix4f {
  float m[4][4];
} Matrix4f;

// A light as Direct3D 9 describes one (D3DLIGHT9), for SetLight. Angles are
// full apex angles in radians; positions and directions are in world space.
typedef struct LightSource {
  int type;              // LIGHT_POINT, LIGHT_SPOT or LIGHT_DIRECTIONAL
  ColorRGBAf diffuse;
  ColorRGBAf specular;
  ColorRGBAf ambient;
  Vec3f position;        // point and spot lights
  Vec3f direction;       // spot and directional lights; any length but zero
  float range;           // point and spot: no light beyond it (0 .. 1.8e19)
  float falloff;         // spot: the exponent between the cones
  float attenuation0;    // point and spot: 1 / (a0 + a1 d + a2 d^2), each >= 0, not all 0
  float attenuation1;
  float attenuation2;
  float theta;           // spot: the inner cone, 0 <= theta <= phi
  float phi;             // spot: the outer cone, phi <= pi
} LightSource;

// Names an object the library owns (a shader program or a model). A handle is
// 1 or more and carries its kind, slot and generation; -1 is a failed load.
typedef int32_t EngineHandle;

// >>constants

// Drawing targets for SetDrawTarget.
enum {
  DRAW_TARGET_BACK_BUFFER = -2,   // hidden; shown by PresentFrame
  DRAW_TARGET_FRONT_SCREEN = -4,  // what the window shows; the target after StartEngine
};

// Shader-model numbers reported by QueryShaderModel.
enum {
  SHADER_MODEL_NONE = 0,
  SHADER_MODEL_2_0 = 200,
  SHADER_MODEL_3_0 = 300,
};

// Light types for LightSource, numbered as D3DLIGHTTYPE; at most
// LIGHT_COUNT lights, numbered 0 to LIGHT_COUNT - 1.
enum {
  LIGHT_POINT = 1,
  LIGHT_SPOT = 2,
  LIGHT_DIRECTIONAL = 3,
  LIGHT_COUNT = 8,
};

// Shader stages for the constant operations.
enum {
  SHADER_STAGE_VERTEX = 0,
  SHADER_STAGE_PIXEL = 1,
};

// Blend factors for SetBlendFactors, numbered as Direct3D 9's D3DBLEND. The
// drawing target has no alpha channel: the destination alpha reads as 1.
enum {
  BLEND_ZERO = 1,             // (0, 0, 0)
  BLEND_ONE = 2,              // (1, 1, 1)
  BLEND_SRC_COLOR = 3,        // the pixel's colour
  BLEND_INV_SRC_COLOR = 4,    // 1 - the pixel's colour
  BLEND_SRC_ALPHA = 5,        // the pixel's alpha
  BLEND_INV_SRC_ALPHA = 6,    // 1 - the pixel's alpha
  BLEND_DEST_ALPHA = 7,       // 1
  BLEND_INV_DEST_ALPHA = 8,   // 0
  BLEND_DEST_COLOR = 9,       // the target's colour
  BLEND_INV_DEST_COLOR = 10,  // 1 - the target's colour
  BLEND_SRC_ALPHA_SAT = 11,   // min(alpha, 1 - destination alpha) = 0
  BLEND_BOTH_SRC_ALPHA = 12,      // as a source factor: source alpha, destination 1 - alpha
  BLEND_BOTH_INV_SRC_ALPHA = 13,  // as a source factor: 1 - alpha, destination alpha
};

// How the weighted pixel (S) and target (D) colours combine (D3DBLENDOP).
enum {
  BLEND_OP_ADD = 1,           // S + D
  BLEND_OP_SUBTRACT = 2,      // S - D
  BLEND_OP_REV_SUBTRACT = 3,  // D - S
  BLEND_OP_MIN = 4,           // min of the unweighted colours (the factors are not used)
  BLEND_OP_MAX = 5,           // max of the unweighted colours
};

// Named blend settings for SetBlendMode.
enum {
  BLEND_MODE_OPAQUE = 0,          // ONE, ZERO, ADD: no blending (the default)
  BLEND_MODE_ALPHA = 1,           // SRC_ALPHA, INV_SRC_ALPHA, ADD: translucency
  BLEND_MODE_ADDITIVE = 2,        // SRC_ALPHA, ONE, ADD: glows, light
  BLEND_MODE_MULTIPLY = 3,        // DEST_COLOR, ZERO, ADD: darkening
  BLEND_MODE_PREMULTIPLIED = 4,   // ONE, INV_SRC_ALPHA, ADD: colours already times alpha
};

// Comparisons for SetAlphaTest, numbered as D3DCMPFUNC.
enum {
  COMPARE_NEVER = 1,
  COMPARE_LESS = 2,
  COMPARE_EQUAL = 3,
  COMPARE_LESS_EQUAL = 4,
  COMPARE_GREATER = 5,
  COMPARE_NOT_EQUAL = 6,
  COMPARE_GREATER_EQUAL = 7,
  COMPARE_ALWAYS = 8,
};

// Mouse buttons for IsMouseButtonDown, in DirectInput's order.
enum {
  MOUSE_BUTTON_LEFT = 0,
  MOUSE_BUTTON_RIGHT = 1,
  MOUSE_BUTTON_MIDDLE = 2,
  MOUSE_BUTTON_X1 = 3,
  MOUSE_BUTTON_X2 = 4,
};

// Key codes for IsKeyDown: the DirectInput keyboard scan-code numbering.
enum {
  KEY_ESCAPE = 0x01,
  KEY_1 = 0x02, KEY_2 = 0x03, KEY_3 = 0x04, KEY_4 = 0x05, KEY_5 = 0x06,
  KEY_6 = 0x07, KEY_7 = 0x08, KEY_8 = 0x09, KEY_9 = 0x0A, KEY_0 = 0x0B,
  KEY_MINUS = 0x0C, KEY_EQUALS = 0x0D, KEY_BACK = 0x0E, KEY_TAB = 0x0F,
  KEY_Q = 0x10, KEY_W = 0x11, KEY_E = 0x12, KEY_R = 0x13, KEY_T = 0x14,
  KEY_Y = 0x15, KEY_U = 0x16, KEY_I = 0x17, KEY_O = 0x18, KEY_P = 0x19,
  KEY_LBRACKET = 0x1A, KEY_RBRACKET = 0x1B, KEY_RETURN = 0x1C, KEY_LCONTROL = 0x1D,
  KEY_A = 0x1E, KEY_S = 0x1F, KEY_D = 0x20, KEY_F = 0x21, KEY_G = 0x22,
  KEY_H = 0x23, KEY_J = 0x24, KEY_K = 0x25, KEY_L = 0x26,
  KEY_SEMICOLON = 0x27, KEY_APOSTROPHE = 0x28, KEY_GRAVE = 0x29, KEY_LSHIFT = 0x2A,
  KEY_BACKSLASH = 0x2B,
  KEY_Z = 0x2C, KEY_X = 0x2D, KEY_C = 0x2E, KEY_V = 0x2F, KEY_B = 0x30,
  KEY_N = 0x31, KEY_M = 0x32,
  KEY_COMMA = 0x33, KEY_PERIOD = 0x34, KEY_SLASH = 0x35, KEY_RSHIFT = 0x36,
  KEY_MULTIPLY = 0x37, KEY_LMENU = 0x38, KEY_SPACE = 0x39, KEY_CAPITAL = 0x3A,
  KEY_F1 = 0x3B, KEY_F2 = 0x3C, KEY_F3 = 0x3D, KEY_F4 = 0x3E, KEY_F5 = 0x3F,
  KEY_F6 = 0x40, KEY_F7 = 0x41, KEY_F8 = 0x42, KEY_F9 = 0x43, KEY_F10 = 0x44,
  KEY_NUMLOCK = 0x45, KEY_SCROLL = 0x46,
  KEY_NUMPAD7 = 0x47, KEY_NUMPAD8 = 0x48, KEY_NUMPAD9 = 0x49, KEY_SUBTRACT = 0x4A,
  KEY_NUMPAD4 = 0x4B, KEY_NUMPAD5 = 0x4C, KEY_NUMPAD6 = 0x4D, KEY_ADD = 0x4E,
  KEY_NUMPAD1 = 0x4F, KEY_NUMPAD2 = 0x50, KEY_NUMPAD3 = 0x51, KEY_NUMPAD0 = 0x52,
  KEY_DECIMAL = 0x53, KEY_OEM_102 = 0x56, KEY_F11 = 0x57, KEY_F12 = 0x58,
  KEY_F13 = 0x64, KEY_F14 = 0x65, KEY_F15 = 0x66,
  KEY_KANA = 0x70, KEY_ABNT_C1 = 0x73, KEY_CONVERT = 0x79, KEY_NOCONVERT = 0x7B,
  KEY_YEN = 0x7D, KEY_ABNT_C2 = 0x7E, KEY_NUMPADEQUALS = 0x8D,
  KEY_PREVTRACK = 0x90, KEY_AT = 0x91, KEY_COLON = 0x92, KEY_UNDERLINE = 0x93,
  KEY_KANJI = 0x94, KEY_STOP = 0x95, KEY_AX = 0x96, KEY_UNLABELED = 0x97,
  KEY_NEXTTRACK = 0x99, KEY_NUMPADENTER = 0x9C, KEY_RCONTROL = 0x9D,
  KEY_MUTE = 0xA0, KEY_CALCULATOR = 0xA1, KEY_PLAYPAUSE = 0xA2, KEY_MEDIASTOP = 0xA4,
  KEY_VOLUMEDOWN = 0xAE, KEY_VOLUMEUP = 0xB0, KEY_WEBHOME = 0xB2,
  KEY_NUMPADCOMMA = 0xB3, KEY_DIVIDE = 0xB5, KEY_SYSRQ = 0xB7, KEY_RMENU = 0xB8,
  KEY_PAUSE = 0xC5, KEY_HOME = 0xC7, KEY_UP = 0xC8, KEY_PRIOR = 0xC9,
  KEY_LEFT = 0xCB, KEY_RIGHT = 0xCD, KEY_END = 0xCF, KEY_DOWN = 0xD0,
  KEY_NEXT = 0xD1, KEY_INSERT = 0xD2, KEY_DELETE = 0xD3,
  KEY_LWIN = 0xDB, KEY_RWIN = 0xDC, KEY_APPS = 0xDD, KEY_POWER = 0xDE, KEY_SLEEP = 0xDF,
  KEY_CODE_COUNT = 0x100,  // key codes run from 0 to KEY_CODE_COUNT - 1
};

// >>engine: start and end

// Chooses windowed (1) or full-screen (0) for the next StartEngine. Returns 0,
// or -1 (logged) when the library is already running or the value is not 0/1;
// a refused call changes nothing.
LANTERN_API int ChangeWindowMode(int windowed);

// Chooses the drawing area's size for the next StartEngine (640 x 480 unless
// chosen; each side 1 to 4096 pixels). Both drawing targets, the window and
// the device get this size. Returns 0, or -1 (logged) when the library is
// already running or a side is out of range; a refused call changes nothing.
LANTERN_API int SetWindowSize(int width, int height);

// Starts the library: opens the log (Log.txt, truncated), reads its settings,
// opens the window (640 x 480 drawing area unless SetWindowSize chose another,
// title "Lantern"), the drawing device and the default font. Afterwards the drawing target is the front screen. Returns 0,
// also when already running (then it changes nothing), or -1 (logged) on
// failure, in which case nothing stays open or allocated.
LANTERN_API int StartEngine(void);

// Releases every object the library holds, closes the window and ends the
// library. Returns 0; when the library is not running it does nothing.
LANTERN_API int EndEngine(void);

// A monotonic clock: the time since StartEngine in milliseconds or
// microseconds (never going back, whatever the wall clock does). -1 when the
// library is not running.
LANTERN_API int64_t QueryClockMilliseconds(void);
LANTERN_API int64_t QueryClockMicroseconds(void);

// 0 when programmable shading is unavailable or turned off, 300 when both the
// vertex and the pixel stage reach shader model 3.0, 200 otherwise. Returns -1
// when the library is not running.
LANTERN_API int QueryShaderModel(void);

// Releases a library object of any kind. Releasing a bound program also clears
// its binding. An invalid, stale or foreign handle is refused quietly with -1
// and changes nothing.
LANTERN_API int ReleaseHandle(EngineHandle handle);

// >>shader: programs

// Reads the whole file and creates a vertex program from its compiled shader
// code. Returns its handle, or -1 (logged with the file and the reason) when
// the file cannot be read, the code is not a valid vertex program for the
// device, or programmable shading is unavailable. A failed load leaves nothing
// behind.
LANTERN_API EngineHandle LoadVertexProgram(const char* path);

// The same for a pixel program.
LANTERN_API EngineHandle LoadPixelProgram(const char* path);

// Like LoadVertexProgram and LoadPixelProgram, from `size` bytes of compiled
// shader code in memory (the library keeps its own copy; the buffer may go
// once the call returns). -1 (logged) also for a null or empty buffer.
LANTERN_API EngineHandle LoadVertexProgramFromMemory(const void* bytes, size_t size);
LANTERN_API EngineHandle LoadPixelProgramFromMemory(const void* bytes, size_t size);

// >>shader: constants for one's own programs
//
// Each stage keeps float, integer and boolean constant registers, as
// Direct3D 9's device does: a value holds, for every later draw and every
// program of that stage, until set again. The register files: vertex float
// c0-c255; pixel float c0-c31 (c0-c223 when QueryShaderModel is 300);
// integer i0-i15 and boolean b0-b15 in both stages. A program's own def,
// defi and defb win over what is set here.
//
// Lantern's per-draw values (matrices, material, light) go into a program's
// float registers too (docs/shader-interface.md): for a program without a
// constant table into c0-c26, for a program with one only into the registers
// its table gives one of Lantern's names (LocalToProjection, ...), so a
// program with a table can use every other register of its model.
//
// Each call returns 0, or -1 (logged, nothing changed) when the library is
// not running, the stage is unknown, `values` is null, or the registers
// start..start+count-1 are not all inside the file (count must be 1 or more).

// Sets float registers start..start+count-1 from 4 * count values (x, y, z, w each).
LANTERN_API int SetShaderFloatConstants(int stage, int start, const float* values, int count);

// Sets integer registers from 4 * count values.
LANTERN_API int SetShaderIntConstants(int stage, int start, const int32_t* values, int count);

// Sets boolean registers from count values (nonzero is true).
LANTERN_API int SetShaderBoolConstants(int stage, int start, const int32_t* values, int count);

// Sets the constant `name` of the stage's bound program through its constant
// table: `count` values fill its registers from the first, 4 a register for
// float and integer ones (converted to integers toward zero), 1 a register
// for boolean ones (nonzero is true); a matrix takes its registers as the
// table lays them out (HLSL's default: one column a register). -1 (logged,
// nothing changed) also when no program is bound for the stage, it has no
// table, the name is not in it or names a sampler, count is below 1 or more
// than its registers hold, or an integer value is not finite.
LANTERN_API int SetShaderConstant(int stage, const char* name, const float* values, int count);

// >>model

// Loads a model (a Metasequoia text document). Returns its handle, or -1
// (logged with the file, the line and the reason). A failed load leaves
// nothing behind.
LANTERN_API EngineHandle LoadModelFile(const char* path);

// Loads a model from `size` bytes of a Metasequoia text document in memory
// (copied; the buffer may go once the call returns). Its textures are read
// from `textureFolder` (null or "": the working folder), as LoadModelFile
// reads them from the file's folder. Returns its handle, or -1 (logged) for a
// null or empty buffer or whatever LoadModelFile refuses.
LANTERN_API EngineHandle LoadModelFromMemory(const void* bytes, size_t size, const char* textureFolder);

// The smallest box holding every vertex of the model, in its own (local)
// space: *lowest and *highest per axis. Returns 0, or -1 (logged) for an
// invalid handle, a null pointer or a model without vertices.
LANTERN_API int QueryModelBounds(EngineHandle model, Vec3f* lowest, Vec3f* highest);

// >>device: targets, state, drawing

// Makes DRAW_TARGET_BACK_BUFFER or DRAW_TARGET_FRONT_SCREEN the drawing
// target, keeps the drawing area (both targets have the same size) and resets
// the camera and projection to their defaults for the target. Returns 0, or -1
// (logged) for an unknown target, which changes nothing.
LANTERN_API int SetDrawTarget(int target);

// Turns custom shader programs for model drawing on (1) or off (0). Returns 0,
// or -1 (logged) for a value other than 0 or 1, which changes nothing.
LANTERN_API int EnableModelCustomShaders(int enabled);

// Binds the vertex program for model drawing. A handle below 1 clears the
// binding (returns 0). A valid handle of another kind, or an invalid handle of
// 1 or more, is refused with -1 (logged) and leaves the binding unchanged.
LANTERN_API int BindVertexProgram(EngineHandle program);

// The same for the pixel program.
LANTERN_API int BindPixelProgram(EngineHandle program);

// Replaces the view: eye at `eye`, looking at `target`, up (0, 1, 0),
// left-handed. Returns 0, or -1 (logged) when eye and target coincide or the
// view direction is parallel to up; then the view is unchanged.
LANTERN_API int SetCameraLookAt(Vec3f eye, Vec3f target);

// >>device: transforms, camera, projection
//
// Each setter returns 0, or -1 (logged, nothing changed) when the library is
// not running, a pointer is null or a value is not finite or out of range.
// SetDrawTarget resets the view and the projection to the target's defaults
// (the camera at (W/2, H/2, -d) looking along +z, 60-degree field of view,
// near 0.1 d, far d + 20000, d = (H/2) / tan 30 degrees); the model
// transform holds until set again.

// Sets the local-to-world transform of the next DrawModel calls (identity
// after StartEngine). Programs see it in c8-c11 and in the products c0-c7.
// Normals are turned by it and made unit length again, which is exact for
// turns and uniform scales.
LANTERN_API int SetModelTransform(const Matrix4f* localToWorld);

// Like SetCameraLookAt with any up vector (not zero, not parallel to the
// view direction).
LANTERN_API int SetCameraLookAtUp(Vec3f eye, Vec3f target, Vec3f up);

// Replaces the view (world to view) with the given matrix.
LANTERN_API int SetViewMatrix(const Matrix4f* view);

// Perspective projection, left-handed, as D3DXMatrixPerspectiveFovLH:
// vertical field of view fovY in radians (0 < fovY < pi), aspect = width /
// height (> 0), 0 < zNear < zFar.
LANTERN_API int SetPerspective(float fovY, float aspect, float zNear, float zFar);

// Orthographic projection, left-handed, as D3DXMatrixOrthoLH: a view-space
// box width x height (both > 0) centred on the view axis fills the target,
// depth zNear..zFar (zNear != zFar) maps to 0..1.
LANTERN_API int SetOrthographic(float width, float height, float zNear, float zFar);

// Replaces the projection (view to clip space) with the given matrix.
LANTERN_API int SetProjectionMatrix(const Matrix4f* projection);

// Matrix helpers: each writes *out and returns 0, or -1 (logged) when out is
// null or an input is not finite; they need no running library.
LANTERN_API int BuildIdentityMatrix(Matrix4f* out);
LANTERN_API int BuildTranslationMatrix(Vec3f offset, Matrix4f* out);
LANTERN_API int BuildScalingMatrix(Vec3f scale, Matrix4f* out);
// Turns by `angle` radians about `axis` (any length but zero), clockwise
// looking along the axis toward the origin, as D3DXMatrixRotationAxis.
LANTERN_API int BuildRotationMatrix(Vec3f axis, float angle, Matrix4f* out);
// Scale, then turn about `axis` by `angle`, then move by `offset`.
LANTERN_API int BuildTransformMatrix(Vec3f scale, Vec3f axis, float angle, Vec3f offset, Matrix4f* out);
// out = first * then (first applied first). out may be one of the inputs.
LANTERN_API int MultiplyMatrices(const Matrix4f* first, const Matrix4f* then, Matrix4f* out);

// >>device: lights
//
// Eight lights, as Direct3D 9's device keeps them: light 0 is the default
// light (enabled at the start: white, directional along +z) that SetSpotLight,
// MoveLight, AimLight and SetLightAmbient change; lights 1 to 7 start as
// copies of it, disabled. Built-in shading sums every enabled light in index
// order (Direct3D 9's fixed-function light model, per vertex). Custom
// programs see light 0 in c18-c25 (its colours 0 while it is disabled).

// Replaces light `index` (0..LIGHT_COUNT-1) with *light. Its enabled state
// stays. Returns 0, or -1 (logged, nothing changed) when the library is not
// running, the index is out of range, light is null, the type is unknown, a
// value is not finite or outside the ranges of LightSource.
LANTERN_API int SetLight(int index, const LightSource* light);

// Copies light `index` into *light. Returns 0, or -1 (logged) as SetLight.
LANTERN_API int QueryLight(int index, LightSource* light);

// Turns light `index` on (1) or off (0). Returns 0, or -1 (logged, nothing
// changed) for another index or value, or when the library is not running.
LANTERN_API int EnableLight(int index, int enabled);

// Turns the default light into a spot light with exactly these values (the
// direction is stored as given, not normalised; angles are full apex angles in
// radians) and a falloff of 1.0. Its colours stay as they are (white unless
// changed). Returns 0.
LANTERN_API int SetSpotLight(Vec3f position, Vec3f direction, float outerAngle, float innerAngle,
                 float range, float attenuation0, float attenuation1, float attenuation2);

// Sets the default light's ambient colour; alpha is stored as 0. Returns 0.
LANTERN_API int SetLightAmbient(ColorRGBAf color);

// Sets the scene-wide ambient light: each of red, green and blue clamped to
// 0..1, times 255, truncated to an integer; alpha is ignored. Returns 0.
LANTERN_API int SetSceneAmbient(ColorRGBAf color);

// Clears the whole drawing target to the background colour (black unless
// set) and the depth buffer to 1.0. Returns 0, or -1 when the library is not
// running.
LANTERN_API int ClearTarget(void);

// Sets ClearTarget's background colour: each of red, green and blue clamped
// to 0..1, times 255, rounded; alpha ignored. It holds until StartEngine
// starts again. Returns 0, or -1 (logged, colour unchanged) when the library
// is not running or a channel is not finite.
LANTERN_API int SetBackgroundColor(ColorRGBAf color);

// Stores the default light's position. Returns 0.
LANTERN_API int MoveLight(Vec3f position);

// Stores the default light's direction divided by its length. Returns 0, or
// -1 (logged) for a zero or non-finite vector, which leaves the direction
// unchanged.
LANTERN_API int AimLight(Vec3f direction);

// >>device: blending, alpha test, depth writes
//
// Render state in Direct3D 9's order, for every pixel the pixel program (or
// built-in shading) produces: the alpha test, the depth test (less-or-equal),
// the depth write, then blending of the pixel's colour S with the target's D:
// result = S * source factor (op) D * destination factor, clamped to 0..1. The
// pixel's alpha is its program's oC0.a (built-in shading: the material's
// alpha). The state holds until changed, for every later DrawModel, also
// across SetDrawTarget; StartEngine begins with no blending, no alpha test and
// depth writes on. Each call returns 0, or -1 (logged) for a value outside its
// list, which changes nothing.

// Sets the blend factors (BLEND_*) and operation (BLEND_OP_*).
LANTERN_API int SetBlendFactors(int source, int destination, int operation);

// Sets the blend factors and operation of a BLEND_MODE_* preset.
LANTERN_API int SetBlendMode(int mode);

// Keeps only pixels whose alpha, as 0..255 (rounded), compares to `reference`
// (0..255) by `compare` (COMPARE_*). COMPARE_ALWAYS (the default) turns the
// test off. A pixel that fails writes neither colour nor depth.
LANTERN_API int SetAlphaTest(int compare, int reference);

// Turns depth writes on (1, the default) or off (0). The depth test stays on.
LANTERN_API int EnableDepthWrite(int enabled);

// Draws the model with the current camera, projection, light and shading.
// With custom shaders on, a stage with no program bound uses the library's
// own shading for that stage. Translucent materials (alpha below 1, or a
// texture with alpha) are drawn as the editor shows them: after the opaque
// ones, blended by their alpha, without depth writes, back to front; once the
// game has set a render state of its own (SetBlendFactors, SetBlendMode,
// SetAlphaTest, EnableDepthWrite), every material is drawn with that state.
// Returns 0, or -1 for an invalid handle (quiet: it would repeat every frame),
// with nothing drawn.
LANTERN_API int DrawModel(EngineHandle model);

// >>window: messages, input, presentation

// Handles pending window messages and refreshes the input state. Returns 0
// while the program may go on, -1 once the window has been closed or the
// library is ending (or is not running).
LANTERN_API int PumpMessages(void);

// 1 while the key (a KEY_ code) is held, 0 otherwise (also for codes outside
// 0..KEY_CODE_COUNT-1 and when the library is not running).
LANTERN_API int IsKeyDown(int key);

// The mouse pointer's position in the drawing area's pixels ((0, 0) the
// top-left pixel; -1, -1 before the pointer has been over the window or
// after it left). Returns 0, or -1 when the library is not running or a
// pointer is null (logged).
LANTERN_API int QueryMousePosition(int* x, int* y);

// 1 while the mouse button (a MOUSE_BUTTON_ value) is held, 0 otherwise
// (also for other values and when the library is not running).
LANTERN_API int IsMouseButtonDown(int button);

// Writes the current drawing target as an 8-bit RGB PNG file. Returns 0, or
// -1 (logged with the file and the reason) when the library is not running,
// the path is null or empty, or the file cannot be written.
LANTERN_API int SaveTargetPicture(const char* path);

// Shows the back buffer and waits for the display's next vertical refresh.
// Returns 0, or -1 when the library is not running.
LANTERN_API int PresentFrame(void);

// Waits while any input is present (a key held, game-pad input, a mouse
// button held over the drawing area), then until such input is present again,
// pumping messages and sleeping 1 ms between checks. Caps Lock, Kana and Kanji
// do not count. Returns 0 on input, -1 when the window was closed (or the
// library is not running).
LANTERN_API int WaitForAnyInput(void);

// >>text

// Packs 8-bit red, green and blue (each taken modulo 256) into the screen's
// pixel format, X8R8G8B8: 0x00RRGGBB.
LANTERN_API uint32_t PackColor(int red, int green, int blue);

// Draws `text` (Shift_JIS bytes, NUL-terminated) in the default font with its
// top-left corner at (x, y) of the current drawing target, in `color`, with a
// one-pixel outline in `edgeColor` when that is non-zero. Text past the
// target's edge is clipped; on the front screen it is visible at once. Returns
// 0, or -1 (logged) when the library is not running or `text` is null.
LANTERN_API int PrintText(int x, int y, const char* text, uint32_t color, uint32_t edgeColor);

// >>version at run time

// The library's version as LANTERN_VERSION computes it: the library a program
// runs with, which may differ from the header it was built with. Any time.
LANTERN_API int QueryLanternVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // LANTERN_LANTERN_H
