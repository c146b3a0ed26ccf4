// lantern-soak-loads: loads and releases each of the demo's assets many times
// through the public API and checks that resident memory stays flat.
//   lantern-soak-loads COUNT     (run in a folder holding the three assets)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lantern.h"

namespace {

// Loads and releases three assets in turn, COUNT times each, and compares resident memory after
// the first thousand rounds with the highest later sample. ResidentKb reads the figure from
// Linux's process status and gives -1 if it is not found. A failed load or release ends the run at
// once, while memory growth is noted and the next asset still runs.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  // The baseline is taken at round 1000, so a smaller COUNT would never set it.
  if (count < 1000) {
    std::fprintf(stderr, "usage: lantern-soak-loads COUNT   (COUNT of 1000 or more)\n");
    return 2;
  }
  // Set before StartEngine so that the engine can see it while starting.
  setenv("LANTERN_HEADLESS", "1", 1);
  if (StartEngine() != 0) {
    std::fprintf(stderr, "lantern-soak-loads: StartEngine failed (see Log.txt)\n");
    return 1;
  }
  struct Asset {
    const char* file;
    EngineHandle (*load)(const char*);
  };
  const Asset assets[] = {{"NormalMesh_SpotLight_PhongVS.vso", LoadVertexProgram},
                          {"NormalMesh_SpotLight_PhongPS.pso", LoadPixelProgram},
                          {"NormalBox.mqo", LoadModelFile}};
  int failed = 0;
  for (const Asset& asset : assets) {
    long baseline = 0;
    long peak = 0;
    EngineHandle previous = 0;
    for (long i = 0; i < count; ++i) {
      EngineHandle h = asset.load(asset.file);
      if (h < 1) {
        std::fprintf(stderr, "lantern-soak-loads: %s: load %ld failed (see Log.txt)\n", asset.file, i + 1);
        EndEngine();
        return 1;
      }
      // The new handle must release with 0, and the one released a round earlier must now give -1,
      // which shows that a dead handle stays dead after another load.
      if (ReleaseHandle(h) != 0 || (previous != 0 && ReleaseHandle(previous) != -1)) {
        std::fprintf(stderr, "lantern-soak-loads: %s: release %ld misbehaved\n", asset.file, i + 1);
        EndEngine();
        return 1;
      }
      previous = h;
      if (i + 1 == 1000) baseline = ResidentKb();
      // With COUNT 3000 the samples are taken after rounds 2000 and 3000.
      if (i + 1 > 1000 && (i + 1) % 1000 == 0) {
        long rss = ResidentKb();
        if (rss > peak) peak = rss;
      }
    }
    // Memory below the baseline counts as zero growth.
    long growth = peak > baseline ? peak - baseline : 0;
    std::printf("%s: %ld loads and releases, resident %ld KB after 1000, peak %ld KB after (growth %ld KB)\n",
                asset.file, count, baseline, peak, growth);
    if (growth > 1024) {
      std::printf("FAIL: %s: resident memory grew by more than 1 MB\n", asset.file);
      failed = 1;
    }
  }
  EndEngine();
  return failed;
}
