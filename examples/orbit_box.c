// orbit_box: a box with Lantern's built-in shading and a camera that orbits
// it while the left mouse button is held and dragged. Escape ends.
//
//   orbit_box [model.mqo]      (default: NormalBox.mqo beside the program)
#include <math.h>

#include "lantern.h"

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "NormalBox.mqo";
  if (StartEngine() != 0) return 1;  // Log.txt says why
  EngineHandle box = LoadModelFile(file);
  if (box < 1) {
    EndEngine();
    return 1;
  }
  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  SetBackgroundColor((ColorRGBAf){0.10f, 0.12f, 0.20f, 1});
  SetSceneAmbient((ColorRGBAf){0.2f, 0.2f, 0.2f, 1});

  // A warm key light from the upper left and a cool fill light from below.
  LightSource key = {0};
  key.type = LIGHT_DIRECTIONAL;
  key.diffuse = (ColorRGBAf){1.0f, 0.9f, 0.8f, 1};
  key.specular = (ColorRGBAf){1, 1, 1, 1};
  key.direction = (Vec3f){1, -1, 1};
  SetLight(0, &key);
  LightSource fill = key;
  fill.diffuse = (ColorRGBAf){0.2f, 0.3f, 0.5f, 1};
  fill.specular = (ColorRGBAf){0, 0, 0, 0};
  fill.direction = (Vec3f){-1, 1, -0.5f};
  SetLight(1, &fill);
  EnableLight(1, 1);

  float yaw = 0.6f, pitch = 0.5f, distance = 700;
  int lastX = -1, lastY = -1;
  while (PumpMessages() == 0 && !IsKeyDown(KEY_ESCAPE)) {
    // Drag with the left button to turn the camera round the box.
    int x = 0, y = 0;
    QueryMousePosition(&x, &y);
    if (IsMouseButtonDown(MOUSE_BUTTON_LEFT) && lastX >= 0 && x >= 0) {
      yaw -= (x - lastX) * 0.01f;
      pitch += (y - lastY) * 0.01f;
      if (pitch > 1.5f) pitch = 1.5f;
      if (pitch < -1.5f) pitch = -1.5f;
    }
    lastX = x;
    lastY = y;
    if (IsKeyDown(KEY_UP) && distance > 300) distance -= 5;
    if (IsKeyDown(KEY_DOWN)) distance += 5;

    Vec3f eye = {distance * cosf(pitch) * sinf(yaw), distance * sinf(pitch), -distance * cosf(pitch) * cosf(yaw)};
    SetCameraLookAt(eye, (Vec3f){0, 0, 0});
    SetPerspective(0.8f, 640.0f / 480.0f, 10, 5000);

    ClearTarget();
    DrawModel(box);
    PresentFrame();
  }
  EndEngine();
  return 0;
}
