/*
 * Implements the library's calls without an engine: each one appends its name and arguments to a
 * list as text and returns a fixed or scripted result. The three loads also note their path in a
 * second list, but open nothing. A pump counter links PumpMessages and IsKeyDown, so scripted key
 * presses depend on how often messages were pumped. All of this state is global to the process and
 * has no lock, so ResetRecording must run before each run under test, and calls should come from
 * one thread.
 */
#include "recording_lantern.h"

#include <cstdio>
#include <cstring>

namespace {

Script g_script;
std::vector<std::string> g_calls;
std::vector<std::string> g_files;
int g_pumps = 0;

// Nine significant digits are enough to tell any two floats apart. The longest results, such as
// -1.17549435e-38, fit easily in 32 characters.
std::string F(float v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
  return buffer;
}
std::string V(Vec3f v) { return "(" + F(v.x) + " " + F(v.y) + " " + F(v.z) + ")"; }
std::string C(ColorRGBAf c) { return "(" + F(c.r) + " " + F(c.g) + " " + F(c.b) + " " + F(c.a) + ")"; }
std::string I(long long v) { return std::to_string(v); }
// Reads the text as unsigned bytes; a negative char would be sign-extended and print as FFFFFF83
// rather than 83. Stops at the first zero byte, so the text must be non-null and terminated.
std::string Hex(const char* text) {
  std::string out;
  char buffer[4];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    std::snprintf(buffer, sizeof buffer, "%02X", *p);
    out += buffer;
  }
  return out;
}
void Record(const std::string& call) { g_calls.push_back(call); }

}  // namespace

// The script is copied, so the caller's may go away. References from RecordedCalls and
// RecordedFiles stay valid but see the emptied lists, so read them before the next reset.
void ResetRecording(const Script& script) {
  g_script = script;
  g_calls.clear();
  g_files.clear();
  g_pumps = 0;
}
const std::vector<std::string>& RecordedCalls() { return g_calls; }
const std::vector<std::string>& RecordedFiles() { return g_files; }

int ChangeWindowMode(int windowed) { Record("ChangeWindowMode(" + I(windowed) + ")"); return 0; }
int StartEngine(void) { Record("StartEngine()"); return g_script.startResult; }
int EndEngine(void) { Record("EndEngine()"); return 0; }
int QueryShaderModel(void) { Record("QueryShaderModel()"); return g_script.shaderModel; }
// A handle below 1 is recorded before it is refused, so a test can see that a failed load's -1 was
// passed on.
int ReleaseHandle(EngineHandle h) { Record("ReleaseHandle(" + I(h) + ")"); return h > 0 ? 0 : -1; }
// The scripted handle comes back whether or not the file exists, so driver tests need no assets.
// The path must not be null, as it is built into a string.
EngineHandle LoadVertexProgram(const char* path) {
  Record(std::string("LoadVertexProgram(") + path + ")");
  g_files.push_back(path);
  return g_script.vertexProgram;
}
EngineHandle LoadPixelProgram(const char* path) {
  Record(std::string("LoadPixelProgram(") + path + ")");
  g_files.push_back(path);
  return g_script.pixelProgram;
}
EngineHandle LoadModelFile(const char* path) {
  Record(std::string("LoadModelFile(") + path + ")");
  g_files.push_back(path);
  return g_script.model;
}
int SetDrawTarget(int target) { Record("SetDrawTarget(" + I(target) + ")"); return 0; }
int EnableModelCustomShaders(int on) { Record("EnableModelCustomShaders(" + I(on) + ")"); return 0; }
int BindVertexProgram(EngineHandle h) { Record("BindVertexProgram(" + I(h) + ")"); return 0; }
int BindPixelProgram(EngineHandle h) { Record("BindPixelProgram(" + I(h) + ")"); return 0; }
int SetCameraLookAt(Vec3f eye, Vec3f target) {
  Record("SetCameraLookAt(" + V(eye) + " " + V(target) + ")");
  return 0;
}
int SetSpotLight(Vec3f position, Vec3f direction, float outer, float inner, float range, float a0,
                 float a1, float a2) {
  Record("SetSpotLight(" + V(position) + " " + V(direction) + " " + F(outer) + " " + F(inner) + " " +
         F(range) + " " + F(a0) + " " + F(a1) + " " + F(a2) + ")");
  return 0;
}
int SetLightAmbient(ColorRGBAf c) { Record("SetLightAmbient(" + C(c) + ")"); return 0; }
int SetSceneAmbient(ColorRGBAf c) { Record("SetSceneAmbient(" + C(c) + ")"); return 0; }
int ClearTarget(void) { Record("ClearTarget()"); return 0; }
int MoveLight(Vec3f p) { Record("MoveLight(" + V(p) + ")"); return 0; }
int AimLight(Vec3f d) { Record("AimLight(" + V(d) + ")"); return 0; }
int DrawModel(EngineHandle h) { Record("DrawModel(" + I(h) + ")"); return h > 0 ? 0 : -1; }
// The count goes up before the comparison: with pumpsBeforeClose at 3, calls 1 to 3 return 0 and
// the fourth returns -1.
int PumpMessages(void) {
  Record("PumpMessages()");
  ++g_pumps;
  return g_pumps <= g_script.pumpsBeforeClose ? 0 : -1;
}
// The test for a positive escapeFromPump is needed because -1 would otherwise be below every count
// and hold the key from the start. With 3, the key reads 0 until the third pump.
int IsKeyDown(int key) {
  Record("IsKeyDown(" + I(key) + ")");
  return (key == KEY_ESCAPE && g_script.escapeFromPump > 0 && g_pumps >= g_script.escapeFromPump) ? 1 : 0;
}
int PresentFrame(void) { Record("PresentFrame()"); return 0; }
int WaitForAnyInput(void) { Record("WaitForAnyInput()"); return 0; }
// The result is fixed whatever the components are; they are checked through the recorded call
// instead.
uint32_t PackColor(int r, int g, int b) {
  Record("PackColor(" + I(r) + " " + I(g) + " " + I(b) + ")");
  return 0x00FFFFFFu;
}
// The buffer holds only the two colours and the closing parenthesis, 23 characters; the text goes
// through std::string and may have any length.
int PrintText(int x, int y, const char* text, uint32_t color, uint32_t edge) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, " 0x%08X 0x%08X)", color, edge);
  Record("PrintText(" + I(x) + " " + I(y) + " " + Hex(text) + buffer);
  return 0;
}
