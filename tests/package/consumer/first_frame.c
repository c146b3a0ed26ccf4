/* A first program against an installed Lantern: headless, it draws one frame
 * (a red square, lit by its own emission, in the middle of a black screen),
 * presents it, and checks two pixels of the captured picture. Plain C99 that
 * is also valid C++, so one file checks lantern.h in both languages.
 *
 * The square's material names a corrupt texture: the image decoder keeps its
 * failure in a thread-local variable, so the load also uses thread-local
 * storage inside the library (a shared one included); the material is drawn
 * untextured.
 *
 * Run with LANTERN_HEADLESS=1 and LANTERN_CAPTURE_DIR=<folder>; exits 0 when
 * the frame is right, 1 (saying why) otherwise. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lantern.h"

static const char kSquare[] =
    "Metasequoia Document\n"
    "Format Text Ver 1.0\n"
    "\n"
    "Material 1 {\n"
    "\t\"red\" col(1.000 0.000 0.000 1.000) dif(0.000) amb(0.000) emi(1.000) spc(0.000) power(5.00)"
    " tex(\"broken.png\")\n"
    "}\n"
    "Object \"square\" {\n"
    "\tvertex 4 {\n"
    "\t\t-100.0000 -100.0000 0.0000\n"
    "\t\t100.0000 -100.0000 0.0000\n"
    "\t\t100.0000 100.0000 0.0000\n"
    "\t\t-100.0000 100.0000 0.0000\n"
    "\t}\n"
    "\tface 4 {\n"
    "\t\t3 V(0 1 2) M(0)\n"
    "\t\t3 V(0 2 3) M(0)\n"
    "\t\t3 V(0 2 1) M(0)\n"
    "\t\t3 V(0 3 2) M(0)\n"
    "\t}\n"
    "}\n"
    "Eof\n";

static int Fail(const char* what) {
  fprintf(stderr, "first_frame: %s\n", what);
  return 1;
}

int main(void) {
  const char* captureDir = getenv("LANTERN_CAPTURE_DIR");
  char path[4096];
  FILE* file;
  EngineHandle square;
  Vec3f eye = {0.0f, 0.0f, -400.0f};
  Vec3f origin = {0.0f, 0.0f, 0.0f};
  png_image image;
  unsigned char* pixels;
  const unsigned char* centre;
  const unsigned char* corner;
  int ok;

  if (captureDir == NULL) return Fail("set LANTERN_CAPTURE_DIR (and LANTERN_HEADLESS=1)");
  printf("header %d.%d.%d, library %d\n", LANTERN_VERSION_MAJOR, LANTERN_VERSION_MINOR, LANTERN_VERSION_PATCH,
         QueryLanternVersion());
  if (QueryLanternVersion() != LANTERN_VERSION) return Fail("the library's version is not the header's");

  file = fopen("square.mqo", "wb");
  if (file == NULL) return Fail("cannot write square.mqo in the working folder");
  fputs(kSquare, file);
  fclose(file);
  file = fopen("broken.png", "wb");
  if (file == NULL) return Fail("cannot write broken.png in the working folder");
  fputs("\x89PNG\r\n\x1a\nnot a picture", file);
  fclose(file);

  if (StartEngine() != 0) return Fail("StartEngine failed (see Log.txt)");
  square = LoadModelFile("square.mqo");
  if (square < 1) return Fail("LoadModelFile failed (see Log.txt)");
  if (SetDrawTarget(DRAW_TARGET_BACK_BUFFER) != 0 || SetCameraLookAt(eye, origin) != 0 || ClearTarget() != 0 ||
      DrawModel(square) != 0 || PresentFrame() != 0) {
    EndEngine();
    return Fail("drawing the frame failed (see Log.txt)");
  }
  ReleaseHandle(square);
  EndEngine();

  snprintf(path, sizeof path, "%s/frame-000001.png", captureDir);
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return Fail("the captured frame cannot be read");
  image.format = PNG_FORMAT_RGB;
  pixels = (unsigned char*)malloc(PNG_IMAGE_SIZE(image));
  if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return Fail("decoding the frame failed");
  centre = pixels + 3 * ((image.height / 2) * image.width + image.width / 2);
  corner = pixels;
  printf("%ux%u frame: centre (%d, %d, %d), corner (%d, %d, %d)\n", image.width, image.height, centre[0], centre[1],
         centre[2], corner[0], corner[1], corner[2]);
  ok = image.width == 640 && image.height == 480 && centre[0] == 255 && centre[1] == 0 && centre[2] == 0 &&
       corner[0] == 0 && corner[1] == 0 && corner[2] == 0;
  free(pixels);
  return ok ? 0 : Fail("the frame is not a red square on black");
}
