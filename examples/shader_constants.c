// shader_constants: a program pair of one's own, fed by constants that the
// game sets by name every frame: a colour pulsing with the clock.
//
// pulse.vsa and pulse.psa name their constants with #constant (an HLSL
// compiler's constant table does the same), so SetShaderConstant finds them
// and Lantern puts its matrix only where the table says LocalToProjection.
#include <math.h>

#include "lantern.h"

int main(void) {
  if (StartEngine() != 0) return 1;
  if (QueryShaderModel() < SHADER_MODEL_2_0) {  // programmable shading is off
    EndEngine();
    return 1;
  }
  EngineHandle box = LoadModelFile("NormalBox.mqo");
  EngineHandle vs = LoadVertexProgram("pulse.vso");
  EngineHandle ps = LoadPixelProgram("pulse.pso");
  if (box < 1 || vs < 1 || ps < 1) {
    EndEngine();
    return 1;
  }
  EnableModelCustomShaders(1);
  BindVertexProgram(vs);
  BindPixelProgram(ps);
  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  SetCameraLookAt((Vec3f){300, 300, -500}, (Vec3f){0, 0, 0});

  const float height[4] = {1.0f / 400, 0, 0, 0};  // -100..100 becomes -0.25..0.25
  const float glow[4] = {0.4f, 0.4f, 0.4f, 0};
  SetShaderConstant(SHADER_STAGE_VERTEX, "Height", height, 4);
  SetShaderConstant(SHADER_STAGE_PIXEL, "Glow", glow, 4);

  while (PumpMessages() == 0 && !IsKeyDown(KEY_ESCAPE)) {
    // Red pulses once every two seconds; green and blue stay.
    const float seconds = QueryClockMicroseconds() / 1e6f;
    const float tint[4] = {0.5f + 0.5f * sinf(seconds * 3.14159265f), 0.2f, 0.5f, 1};
    SetShaderConstant(SHADER_STAGE_PIXEL, "Tint", tint, 4);

    ClearTarget();
    DrawModel(box);
    PresentFrame();
  }
  EndEngine();
  return 0;
}
