// model_viewer: shows any Metasequoia model, framed from its bounds, turned
// with the arrow keys, lit by three lights; translucent materials are drawn
// blended over the rest. Escape ends.
//
//   model_viewer model.mqo [textures folder]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "lantern.h"

static EngineHandle Load(const char* file, const char* folder) {
  if (folder == NULL) return LoadModelFile(file);
  // From memory, with the textures found in the folder given.
  FILE* f = fopen(file, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = size > 0 ? (char*)malloc((size_t)size) : NULL;
  size_t got = bytes ? fread(bytes, 1, (size_t)size, f) : 0;
  fclose(f);
  EngineHandle model = LoadModelFromMemory(bytes, got, folder);  // keeps its own copy
  free(bytes);
  return model;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: model_viewer model.mqo [textures folder]\n");
    return 2;
  }
  if (StartEngine() != 0) return 1;
  EngineHandle model = Load(argv[1], argc > 2 ? argv[2] : NULL);
  Vec3f lo, hi;
  if (model < 1 || QueryModelBounds(model, &lo, &hi) != 0) {
    EndEngine();
    return 1;
  }
  // Frame the model: centre it at the origin and stand back so that its
  // bounding sphere fills the view.
  const Vec3f centre = {(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
  const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
  float radius = sqrtf(dx * dx + dy * dy + dz * dz) / 2;
  if (radius <= 0) radius = 1;
  const float fov = 0.8f;
  const float distance = radius / sinf(fov / 2);

  SetDrawTarget(DRAW_TARGET_BACK_BUFFER);
  SetBackgroundColor((ColorRGBAf){0.25f, 0.25f, 0.28f, 1});
  SetSceneAmbient((ColorRGBAf){0.15f, 0.15f, 0.15f, 1});
  const struct {
    ColorRGBAf colour;
    Vec3f direction;
  } lights[3] = {
      {{0.6f, 0.6f, 0.55f, 1}, {0.5f, -1, 1}},  // key, from above the viewer
      {{0.3f, 0.35f, 0.5f, 1}, {-1, 0.2f, 0.5f}},  // fill, from the right
      {{0.4f, 0.4f, 0.4f, 1}, {0, 0.3f, -1}},    // rim, from behind
  };
  for (int i = 0; i < 3; ++i) {
    LightSource l = {0};
    l.type = LIGHT_DIRECTIONAL;
    l.diffuse = lights[i].colour;
    l.specular = lights[i].colour;
    l.direction = lights[i].direction;
    SetLight(i, &l);
    EnableLight(i, 1);
  }

  float yaw = 0.5f, pitch = -0.4f;
  while (PumpMessages() == 0 && !IsKeyDown(KEY_ESCAPE)) {
    if (IsKeyDown(KEY_LEFT)) yaw += 0.03f;
    if (IsKeyDown(KEY_RIGHT)) yaw -= 0.03f;
    if (IsKeyDown(KEY_UP) && pitch < 1.5f) pitch += 0.03f;
    if (IsKeyDown(KEY_DOWN) && pitch > -1.5f) pitch -= 0.03f;

    // The model turns about its centre: move the centre to the origin, turn.
    Matrix4f toOrigin, turnY, turnX, m;
    BuildTranslationMatrix((Vec3f){-centre.x, -centre.y, -centre.z}, &toOrigin);
    BuildRotationMatrix((Vec3f){0, 1, 0}, yaw, &turnY);
    BuildRotationMatrix((Vec3f){1, 0, 0}, pitch, &turnX);
    MultiplyMatrices(&toOrigin, &turnY, &m);
    MultiplyMatrices(&m, &turnX, &m);
    SetModelTransform(&m);
    SetCameraLookAt((Vec3f){0, 0, -distance}, (Vec3f){0, 0, 0});
    SetPerspective(fov, 640.0f / 480.0f, distance / 100, distance + 2 * radius);

    ClearTarget();
    DrawModel(model);
    PresentFrame();
  }
  EndEngine();
  return 0;
}
