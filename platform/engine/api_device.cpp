// engine/api_device.cpp — drawing targets, camera, lights and model drawing.
#include "engine/engine.h"
#include "engine/not_built.h"

namespace lantern {

int StartDeviceRoom(Engine&) { return 0; }
void EndDeviceRoom(Engine&) {}

}  // namespace lantern

int SetDrawTarget(int) { return LANTERN_NOT_BUILT("SetDrawTarget", "device"); }
int EnableModelCustomShaders(int) { return LANTERN_NOT_BUILT("EnableModelCustomShaders", "device"); }
int BindVertexProgram(EngineHandle) { return LANTERN_NOT_BUILT("BindVertexProgram", "device"); }
int BindPixelProgram(EngineHandle) { return LANTERN_NOT_BUILT("BindPixelProgram", "device"); }
int SetCameraLookAt(Vec3f, Vec3f) { return LANTERN_NOT_BUILT("SetCameraLookAt", "device"); }
int SetSpotLight(Vec3f, Vec3f, float, float, float, float, float, float) {
  return LANTERN_NOT_BUILT("SetSpotLight", "device");
}
int SetLightAmbient(ColorRGBAf) { return LANTERN_NOT_BUILT("SetLightAmbient", "device"); }
int SetSceneAmbient(ColorRGBAf) { return LANTERN_NOT_BUILT("SetSceneAmbient", "device"); }
int ClearTarget(void) { return LANTERN_NOT_BUILT("ClearTarget", "device"); }
int MoveLight(Vec3f) { return LANTERN_NOT_BUILT("MoveLight", "device"); }
int AimLight(Vec3f) { return LANTERN_NOT_BUILT("AimLight", "device"); }
int DrawModel(EngineHandle) { return LANTERN_NOT_BUILT("DrawModel", "device"); }
