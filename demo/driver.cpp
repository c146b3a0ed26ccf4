// demo/driver.cpp — set up, loop, release, end.
#include "driver.h"

#include "lantern.h"
#include "scene.h"

namespace {

// No shader model 2.0: a one-line notice on the front screen, then a wait.
void ShowNotice() {
  const uint32_t white = PackColor(SceneSettings::noticeColor[0], SceneSettings::noticeColor[1],
                                   SceneSettings::noticeColor[2]);
  PrintText(SceneSettings::noticePositionX, SceneSettings::noticePositionY, SceneSettings::noticeText,
            white, SceneSettings::noticeEdgeColor);
  WaitForAnyInput();
}

void RunScene() {
  // Results are not tested: a failed load gives -1, which the library refuses
  // quietly or draws around.
  const EngineHandle vertexProgram = LoadVertexProgram(SceneSettings::vertexProgramFile);
  const EngineHandle pixelProgram = LoadPixelProgram(SceneSettings::pixelProgramFile);
  const EngineHandle model = LoadModelFile(SceneSettings::modelFile);

  // SetDrawTarget resets the camera, so every camera setting comes after it.
  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  EnableModelCustomShaders(1);
  BindVertexProgram(vertexProgram);
  BindPixelProgram(pixelProgram);
  SetCameraLookAt(SceneSettings::cameraPosition, SceneSettings::cameraTarget);
  LightOrbit orbit;
  SetSpotLight(SceneSettings::spotStartPosition, SceneSettings::spotStartDirection,
               SceneSettings::spotOuterAngle, SceneSettings::spotInnerAngle, SceneSettings::spotRange,
               SceneSettings::spotAttenuation0, SceneSettings::spotAttenuation1,
               SceneSettings::spotAttenuation2);
  SetLightAmbient(SceneSettings::lightAmbientColor);
  SetSceneAmbient(SceneSettings::sceneAmbientColor);

  while (PumpMessages() == 0) {
    if (IsKeyDown(SceneSettings::quitKey) != 0) break;
    ClearTarget();
    const LightPose pose = orbit.Advance();
    MoveLight(pose.position);
    AimLight(pose.direction);
    DrawModel(model);
    PresentFrame();
  }

  ReleaseHandle(vertexProgram);
  ReleaseHandle(pixelProgram);
  ReleaseHandle(model);
}

}  // namespace

int RunDemo() {
  ChangeWindowMode(1);
  if (StartEngine() < 0) return -1;
  if (QueryShaderModel() < SceneSettings::requiredShaderModel) {
    ShowNotice();
  } else {
    RunScene();
  }
  EndEngine();
  return 0;
}
