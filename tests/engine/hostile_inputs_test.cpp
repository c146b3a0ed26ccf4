// Hostile and broken files through the public loads: each row gives the
// result and the log line it must produce. Nothing may crash, hang or leak.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "lantern.h"
#include "log/log.h"
#include "shader/program.h"

namespace {

namespace fs = std::filesystem;

// Assembles to nine tokens, 36 bytes: one for the version, three for dcl, four for m4x4 and one
// for the end. The byte offsets expected from the shortened copies (0x20, 0x8) follow from this
// size, so an added instruction shifts them.
const char kVertexProgram[] =
    "vs_2_0\n"
    "dcl_position v0\n"
    "m4x4 oPos, v0, c0\n";
// Passes the position straight through, so SlowScene can also use it to fill the screen. Being
// vs_3_0, it is the program that must be refused when the device model is set to 200.
const char kVertexProgram3[] =
    "vs_3_0\n"
    "dcl_position v0\n"
    "dcl_position o0\n"
    "mov o0, v0\n";
const char kPixelProgram[] =
    "ps_2_0\n"
    "def c0, 1, 0, 0, 1\n"
    "mov oC0, c0\n";
const char kBox[] =
    "Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\n"
    "Object \"tri\" {\r\n\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t1 0 0\r\n\t\t0 1 0\r\n\t}\r\n"
    "\tface 1 {\r\n\t\t3 V(0 1 2)\r\n\t}\r\n}\r\nEof\r\n";

// Copies the 32-bit tokens out in host byte order. The check is an EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns one.
std::vector<uint8_t> Assembled(const char* text) {
  std::vector<uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(lantern::shader::Assemble(text, "fixture", tokens, error)) << error;
  std::vector<uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return bytes;
}

// Opening truncates, so writing the same name again replaces the old content, which the draw rows
// rely on. The stream closes on return, so the file is complete before a load opens it.
void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Write(const fs::path& path, const std::string& text) {
  Write(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A PNG that declares 65536 x 65536 pixels in well under 1 KB.
std::vector<uint8_t> HugePng() {
  // PNG stores its integers with the highest byte first, whatever the host's order: 65536 goes out
  // as 00 01 00 00.
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  };
  // Writes length, kind, body and CRC in that order. The length counts the body alone, while the
  // CRC covers kind and body, hence the joined crcInput. With a correct CRC the chunk itself is
  // well formed and only the declared size is left to object to.
  auto chunk = [&](std::vector<uint8_t>& png, const char* kind, const std::vector<uint8_t>& body) {
    be32(png, static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> crcInput(kind, kind + 4);
    crcInput.insert(crcInput.end(), body.begin(), body.end());
    png.insert(png.end(), crcInput.begin(), crcInput.end());
    be32(png, static_cast<uint32_t>(crc32(0, crcInput.data(), static_cast<uInt>(crcInput.size()))));
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  be32(header, 65536);
  be32(header, 65536);
  // Bit depth 8 and colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlace. At four bytes a pixel the declared picture would need 16 GiB once unpacked.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk(png, "IHDR", header);
  // Only 256 zero bytes are packed, far fewer than the header promises, so the file stays tiny.
  // compress takes the room in packed through packedSize and hands back the size used, which the
  // resize then applies.
  std::vector<uint8_t> raw(256, 0), packed(512);
  uLongf packedSize = packed.size();
  compress(packed.data(), &packedSize, raw.data(), raw.size());
  packed.resize(packedSize);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

// Fixture for loads and draws of bad input. The files are built once per suite and shared by its
// tests, whereas the engine and the captured log belong to a single test: SetUp installs the sink,
// the test starts the engine itself once its environment is set, and TearDown ends it.
class HostileInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // which matters because TearDownTestSuite deletes the whole tree.
    dir_ = fs::temp_directory_path() / ("lantern-hostile-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::vector<uint8_t> vs = Assembled(kVertexProgram);
    Write(dir_ / "vs.vso", vs);
    Write(dir_ / "vs3.vso", Assembled(kVertexProgram3));
    Write(dir_ / "ps.pso", Assembled(kPixelProgram));
    Write(dir_ / "box.mqo", std::string(kBox));
    Write(dir_ / "empty.vso", std::string());
    Write(dir_ / "empty.mqo", std::string());
    fs::create_directories(dir_ / "folder.vso");
    fs::create_directories(dir_ / "folder.mqo");
    Write(dir_ / "locked.vso", vs);
    // Mode 0 takes away read permission from everyone, but the content is a good program, so
    // permission is the only reason left for a refusal. Deleting it later still works, since that
    // depends on the folder's permissions.
    chmod((dir_ / "locked.vso").c_str(), 0);
    // Each copy is shortened to fail in its own way. Dropping 4 of the 36 bytes removes just the
    // end token (32 bytes, 0x20), dropping 2 leaves 34 bytes with half a token after 0x20, and
    // keeping 10 stops inside the dcl instruction, with 0x8 the last whole token boundary.
    std::vector<uint8_t> noEnd(vs.begin(), vs.end() - 4);
    Write(dir_ / "no-end.vso", noEnd);
    std::vector<uint8_t> ragged(vs.begin(), vs.end() - 2);
    Write(dir_ / "ragged.vso", ragged);
    std::vector<uint8_t> cut(vs.begin(), vs.begin() + 10);
    Write(dir_ / "cut.vso", cut);
    std::string billion(kBox);
    // The 8 is the length of "vertex 3". Only the declared count changes and the three listed
    // vertices stay, so a loader that reserved memory from the count would show up here.
    billion.replace(billion.find("vertex 3"), 8, "vertex 1000000000");
    Write(dir_ / "billion.mqo", billion);
    std::string truncated(kBox);
    Write(dir_ / "truncated.mqo", truncated.substr(0, truncated.find("face")));
    Write(dir_ / "huge.png", HugePng());
    std::string textured(kBox);
    // A replaced length of 0 makes this an insertion: the material goes in front of the object,
    // and the next edit makes the face refer to it as M(0) with texture coordinates.
    textured.replace(textured.find("Object"), 0,
                     "Material 1 {\r\n\t\"m\" col(1 1 1 1) dif(0.8) tex(\"huge.png\")\r\n}\r\n");
    textured.replace(textured.find("3 V(0 1 2)"), 10, "3 V(0 1 2) M(0) UV(0 0 1 0 0 1)");
    Write(dir_ / "textured.mqo", textured);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    setenv("LANTERN_HEADLESS", "1", 1);
    // The sink holds this, so TearDown has to remove it before the fixture is destroyed. The line
    // arrives as a view and is copied into a string to outlive the call.
    lantern::log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The engine ends while the sink is still in place, so its closing lines land in lines_ and
    // not elsewhere. It also covers tests that stopped at a failed ASSERT with the engine running.
    EndEngine();
    lantern::log::SetSink(nullptr);
    unsetenv("LANTERN_SHADER_MODEL");
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Returns the first line holding the text, or an empty string. An empty text would match any
  // first line, so callers test for an expected text before asking.
  std::string Logged(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

  static fs::path dir_;
  std::vector<std::string> lines_;
};
fs::path HostileInputs::dir_;

using Loader = EngineHandle (*)(const char*);

// One load and its expected outcome. A row may both load and log: the model with the oversized
// texture still gets a handle, and the complaint concerns the texture alone.
struct Row {
  const char* what;
  Loader load;
  const char* file;
  bool loads;          // a handle of 1 or more, else -1
  const char* logged;  // a line containing this, "" for none expected
};

TEST_F(HostileInputs, LoadsRefuseWithTheirLogLine) {
  const Row rows[] = {
      {"missing program", LoadVertexProgram, "nowhere.vso", false, "nowhere.vso: the file cannot be read (No such file"},
      {"missing pixel program", LoadPixelProgram, "nowhere.pso", false, "nowhere.pso: the file cannot be read"},
      {"missing model", LoadModelFile, "nowhere.mqo", false, "nowhere.mqo: cannot be opened: No such file"},
      {"empty program", LoadVertexProgram, "empty.vso", false, "empty.vso: byte 0x0: the file is empty"},
      {"empty model", LoadModelFile, "empty.mqo", false, "empty.mqo:1: not a Metasequoia document"},
      {"folder as program", LoadPixelProgram, "folder.vso", false, "folder.vso: is a folder, not a file"},
      {"folder as model", LoadModelFile, "folder.mqo", false, "folder.mqo: is not a regular file"},
      {"vertex program as pixel program", LoadPixelProgram, "vs.vso", false,
       "vs.vso: byte 0x0: this is a vertex program (vs_2_0), not a pixel program"},
      {"pixel program as vertex program", LoadVertexProgram, "ps.pso", false,
       "ps.pso: byte 0x0: this is a pixel program (ps_2_0), not a vertex program"},
      {"no end token", LoadVertexProgram, "no-end.vso", false, "no-end.vso: byte 0x20: the stream ends without the end token"},
      {"size not a whole number of tokens", LoadVertexProgram, "ragged.vso", false,
       "ragged.vso: byte 0x20: size 34 bytes is not a whole number of tokens"},
      {"cut inside an instruction", LoadVertexProgram, "cut.vso", false, "cut.vso: byte 0x8: size 10 bytes"},
      {"a billion vertices declared in a tiny file", LoadModelFile, "billion.mqo", false,
       "billion.mqo:9: vertex chunk declares 1000000000 but lists 3"},
      {"model cut before its faces", LoadModelFile, "truncated.mqo", false, "truncated.mqo:10: the file ends inside Object"},
      {"65536 x 65536 texture in a tiny file", LoadModelFile, "textured.mqo", true,
       "texture \"huge.png\": 65536 x 65536 pixels is larger than"},
      {"good vertex program", LoadVertexProgram, "vs.vso", true, ""},
      {"good pixel program", LoadPixelProgram, "ps.pso", true, ""},
      {"good model", LoadModelFile, "box.mqo", true, ""},
  };
  // One engine serves all the rows, and the good files come last, so they also show that the
  // refusals before them left loading intact.
  ASSERT_EQ(StartEngine(), 0);
  for (const Row& row : rows) {
    // Drops the lines of the start and of the previous row, so the count and the search below see
    // this load alone.
    lines_.clear();
    const std::size_t liveBefore = lantern::TheEngine().handles.LiveCount();
    EngineHandle h = row.load(Path(row.file).c_str());
    if (row.loads) {
      EXPECT_GE(h, 1) << row.what;
    } else {
      EXPECT_EQ(h, -1) << row.what;
      // Compares with the count before the load and not with zero, because handles from earlier
      // rows that loaded are kept until TearDown.
      EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), liveBefore) << row.what << ": a failed load left something";
    }
    if (*row.logged != '\0') {  // a line that names the file and what was wrong
      EXPECT_NE(Logged(row.logged), "") << row.what << ": no log line containing \"" << row.logged << "\"";
    }
    if (!row.loads) {
      EXPECT_EQ(lines_.size(), 1u) << row.what << ": a refusal is one line";
    }
    for (const std::string& line : lines_) std::printf("    %-45s %s\n", row.what, line.c_str());
  }
}

// A file without read permission. Root reads it anyway, so as root the load
// runs in a child that has given up root for the nobody user.
TEST_F(HostileInputs, UnreadableFile) {
  // Reports through a number and not through EXPECT, since a gtest failure recorded in the forked
  // child would never reach the parent's results. The same check runs directly when the test is
  // not root.
  auto check = [this]() -> int {
    if (StartEngine() != 0) return 10;
    if (LoadVertexProgram(Path("locked.vso").c_str()) != -1) return 11;
    if (Logged("locked.vso: the file cannot be read (Permission denied)").empty()) return 12;
    return 0;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // Empties the stdio buffers before the fork. Otherwise the child would inherit pending output
  // and could print it a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    const int result = check();
    // _exit skips TearDown, destructors and the rest of the test run, so the child ends its engine
    // by hand and then leaves without acting as a second test runner.
    EndEngine();
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: no start, 11: the load succeeded, 12: no log line naming the file, 20: could not drop root.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HostileInputs, ProgramAboveTheDeviceModel) {
  // Has to be set before the start, which is when the engine takes the setting. At 200 the vs_3_0
  // file is refused although it is valid, while the vs_2_0 file still loads in the same run.
  setenv("LANTERN_SHADER_MODEL", "200", 1);
  ASSERT_EQ(StartEngine(), 0);
  EXPECT_EQ(LoadVertexProgram(Path("vs3.vso").c_str()), -1);
  EXPECT_NE(Logged("vs3.vso"), "");
  EXPECT_GE(LoadVertexProgram(Path("vs.vso").c_str()), 1);
}

TEST_F(HostileInputs, ProgrammableShadingOff) {
  setenv("LANTERN_SHADER_MODEL", "0", 1);
  ASSERT_EQ(StartEngine(), 0);
  // Both files are good and load in other tests, so the setting of 0 is the only reason for these
  // refusals.
  EXPECT_EQ(LoadVertexProgram(Path("vs.vso").c_str()), -1);
  EXPECT_EQ(LoadPixelProgram(Path("ps.pso").c_str()), -1);
  EXPECT_NE(Logged("programmable shading is turned off"), "");
}

TEST_F(HostileInputs, LoadsBeforeStartAreRefused) {
  EXPECT_EQ(LoadVertexProgram(Path("vs.vso").c_str()), -1);
  EXPECT_EQ(LoadModelFile(Path("box.mqo").c_str()), -1);
  // A null path must get the same plain refusal as a good one while no engine runs.
  EXPECT_EQ(LoadVertexProgram(nullptr), -1);
}

TEST_F(HostileInputs, ChurnOfLoadsReleasesAndStaleHandles) {
  ASSERT_EQ(StartEngine(), 0);
  // A fixed seed repeats the same sequence on the same C library, so a failing step can be reached
  // again.
  std::srand(12345);
  std::vector<EngineHandle> live, dead;
  // The two arrays are matched by index: kind picks a loader together with a file it accepts.
  const Loader loaders[] = {LoadVertexProgram, LoadPixelProgram, LoadModelFile};
  const char* files[] = {"vs.vso", "ps.pso", "box.mqo"};
  for (int step = 0; step < 3000; ++step) {
    int action = std::rand() % 4;
    // Actions 0 and 1 load, 2 releases and 3 tries a dead handle, so about half the steps load and
    // the live set tends to grow. With nothing live any action becomes a load, which also keeps
    // the modulo by live.size() below from dividing by zero.
    if (action <= 1 || live.empty()) {
      int kind = std::rand() % 3;
      EngineHandle h = loaders[kind](Path(files[kind]).c_str());
      ASSERT_GE(h, 1);
      live.push_back(h);
    } else if (action == 2) {
      std::size_t at = static_cast<std::size_t>(std::rand()) % live.size();
      ASSERT_EQ(ReleaseHandle(live[at]), 0);
      // Entries are never taken out of dead, so a handle may be tried thousands of steps after its
      // release. This holds only if a later load is never given an old handle value again.
      dead.push_back(live[at]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (!dead.empty()) {
      EngineHandle stale = dead[static_cast<std::size_t>(std::rand()) % dead.size()];
      ASSERT_EQ(ReleaseHandle(stale), -1);
      ASSERT_EQ(BindVertexProgram(stale), -1);
      ASSERT_EQ(DrawModel(stale), -1);
    }
  }
  EXPECT_EQ(lantern::TheEngine().handles.LiveCount(), live.size());
}

// Programs that misbehave at draw time, and vertices no rasterizer should
// meet. Each draw must return, leave the engine usable and log what it cut.
struct DrawRow {
  const char* what;
  const char* vertexProgram;
  const char* pixelProgram;
  int drawn;           // 1: some pixel lit, 0: none, -1: either is fine
  const char* logged;  // a line containing this, "" for none expected
};

// A tiny triangle near the centre, in both windings so culling never hides it.
const char kTinyTriangle[] =
    "Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\n"
    "Object \"tiny\" {\r\n\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t0.02 0 -0.5\r\n\t\t0 0.02 -0.5\r\n\t}\r\n"
    "\tface 2 {\r\n\t\t3 V(0 1 2)\r\n\t\t3 V(0 2 1)\r\n\t}\r\n}\r\nEof\r\n";
// White output lets a covered pixel count as lit, so the lit count tells whether anything was
// rasterized.
const char kWhite[] = "ps_2_0\ndef c0, 1, 1, 1, 1\nmov oC0, c0\n";
// Clip position = model position (w = 1).
const char kPassThrough[] = "vs_2_0\ndcl_position v0\nmov oPos, v0\n";

TEST_F(HostileInputs, DrawsOfHostileProgramsAndVerticesReturn) {
  // The expected results follow from the numbers in each program. In the relative address row a0
  // becomes (100000, -100000), so c[100003] and c[-99992] are read; both must give 0, leaving the
  // position unchanged and the triangle visible. In the NaN row 1e30 * 1e30 overflows a float to
  // infinity, and infinity times an x of 0 is NaN. The loop rows nest three loops of 255, over 16
  // million turns.
  const DrawRow rows[] = {
      {"well-behaved pair", kPassThrough, kWhite, 1, ""},
      {"relative address far past the constants reads 0",
       "vs_2_0\ndef c0, 100000, -100000, 0, 0\ndcl_position v0\n"
       "mova a0.xy, c0\nadd r0, v0, c[a0.x + 3]\nadd oPos, r0, c[a0.y + 8]\n",
       kWhite, 1, ""},
      {"NaN and infinite positions are dropped",
       "vs_2_0\ndef c1, 1e30, 0, 0, 1\ndcl_position v0\n"
       "mul r0, c1.x, c1.x\nmul r1.x, r0.x, v0.x\nmov r1.yzw, v0\nmov oPos, r1\n",
       kWhite, 0, ""},
      {"every position infinite", "vs_2_0\ndef c1, 1e30, 0, 0, 1\ndcl_position v0\nmul r0, c1.x, c1.x\nmov oPos, r0\n",
       kWhite, 0, ""},
      {"a vertex at w = 0", "vs_2_0\ndef c1, 0.5, 0, 0, 0\ndcl_position v0\nmov oPos.xy, v0\n"
       "mul oPos.z, v0.z, c1.x\nmov oPos.w, v0.z\n", kWhite, -1, ""},
      // Position (x, x, z, z) times a matrix: w = 1e32 x, so one vertex is far
      // in front and two at w = 0, and clipping meets t = 1 in float.
      {"a triangle reaching from far in front to w = 0",
       "vs_2_0\ndef c40, 0, 0, 0, 1\ndef c41, 0, 0, 1, 0\ndef c42, 5e31, 0, 0, 0\ndef c43, 1e32, 0, 0, 0\n"
       "dcl_position v0\nm4x4 oPos, v0.xxz, c40\n",
       kWhite, -1, ""},
      {"endless vertex loop",
       "vs_3_0\ndefi i0, 255, 0, 1, 0\ndef c1, 1, 0, 0, 0\ndcl_position v0\ndcl_position o0\nmov r0, c1.y\n"
       "loop aL, i0\nloop aL, i0\nloop aL, i0\nadd r0, r0, c1.x\nendloop\nendloop\nendloop\nmov o0, v0\n",
       "ps_3_0\ndef c0, 1, 1, 1, 1\nmov oC0, c0\n", -1, "vertex program: cut short after the instruction limit"},
      {"endless pixel loop", "vs_3_0\ndcl_position v0\ndcl_position o0\nmov o0, v0\n",
       "ps_3_0\ndefi i0, 255, 0, 1, 0\ndef c1, 1, 0, 0, 0\nmov r0, c1.y\n"
       "loop aL, i0\nloop aL, i0\nloop aL, i0\nadd r0, r0, c1.x\nendloop\nendloop\nendloop\nmov oC0, r0\n",
       -1, "pixel program: cut short after the instruction limit"},
  };
  Write(dir_ / "tiny.mqo", std::string(kTinyTriangle));
  ASSERT_EQ(StartEngine(), 0);
  const EngineHandle model = LoadModelFile(Path("tiny.mqo").c_str());
  ASSERT_GE(model, 1);
  ASSERT_EQ(SetDrawTarget(DRAW_TARGET_BACK_BUFFER), 0);
  ASSERT_EQ(EnableModelCustomShaders(1), 0);
  for (const DrawRow& row : rows) {
    // Each row overwrites the same two files and loads them afresh, so the programs of one row are
    // never those of the row before.
    Write(dir_ / "row.vso", Assembled(row.vertexProgram));
    Write(dir_ / "row.pso", Assembled(row.pixelProgram));
    const EngineHandle vs = LoadVertexProgram(Path("row.vso").c_str());
    const EngineHandle ps = LoadPixelProgram(Path("row.pso").c_str());
    ASSERT_GE(vs, 1) << row.what;
    ASSERT_GE(ps, 1) << row.what;
    ASSERT_EQ(BindVertexProgram(vs), 0);
    ASSERT_EQ(BindPixelProgram(ps), 0);
    // Cleared after the loads, so a match below can only come from the clear or the draw.
    lines_.clear();
    ASSERT_EQ(ClearTarget(), 0);
    // A draw whose program was cut short or whose vertices were dropped still returns 0. The
    // trouble shows in the log or the pixels, not in the result.
    EXPECT_EQ(DrawModel(model), 0) << row.what;
    const std::vector<uint32_t>& pixels = lantern::TheEngine().backBuffer.pixels;
    std::size_t lit = 0;
    // The mask leaves out the top byte, which holds no colour, and each comparison adds 0 or 1.
    // The count depends on the clear leaving black behind.
    for (uint32_t p : pixels) lit += (p & 0xFFFFFFu) != 0;
    if (row.drawn >= 0) {
      EXPECT_EQ(lit > 0, row.drawn == 1) << row.what << ": " << lit << " pixels lit";
    }
    if (*row.logged != '\0') {
      EXPECT_NE(Logged(row.logged), "") << row.what << ": no line containing \"" << row.logged << "\"";
    }
    // Both programs are still bound here. Releasing them must succeed all the same, and the next
    // row binds its own pair.
    EXPECT_EQ(ReleaseHandle(vs), 0);
    EXPECT_EQ(ReleaseHandle(ps), 0);
    for (const std::string& line : lines_) std::printf("    %-45s %s\n", row.what, line.c_str());
  }
}

}  // namespace

namespace {

// A quad over the whole target when positions pass through as clip space.
const char kScreenQuad[] =
    "Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\nMaterial 1 {\r\n\t\"m\" dbls(1)\r\n}\r\n"
    "Object \"quad\" {\r\n\tvertex 4 {\r\n\t\t-1 -1 -0.5\r\n\t\t1 -1 -0.5\r\n\t\t1 1 -0.5\r\n\t\t-1 1 -0.5\r\n\t}\r\n"
    "\tface 1 {\r\n\t\t4 V(0 1 2 3) M(0)\r\n\t}\r\n}\r\nEof\r\n";
// Valid and under every instruction limit, yet 14,400 loop turns per pixel:
// a whole 640 x 480 frame of it is far past the frame's work budget.
const char kSlowPixels[] =
    "ps_3_0\ndefi i0, 120, 0, 1, 0\ndef c1, 1, 1, 1, 1\ndef c2, 0.0001, 0, 0, 0\nmov r0, c2.y\n"
    "rep i0\nrep i0\nadd r0, r0, c2.x\nendrep\nendrep\nadd oC0, c1, r0\n";

// Loads the quad and binds the pass-through vertex program and the slow pixel program.
EngineHandle SlowScene(const fs::path& dir) {
  Write(dir / "quad.mqo", std::string(kScreenQuad));
  // Each pixel does 120 * 120 = 14400 additions of 0.0001 and adds the sum, about 1.44, to white.
  // The output is therefore never below 1, and a pixel whose program finished counts as lit.
  Write(dir / "slow.pso", Assembled(kSlowPixels));
  const EngineHandle model = LoadModelFile((dir / "quad.mqo").c_str());
  // This file comes from SetUpTestSuite, so dir has to be the fixture's folder. It is the 3_0
  // partner for the ps_3_0 program.
  const EngineHandle vs = LoadVertexProgram((dir / "vs3.vso").c_str());
  const EngineHandle ps = LoadPixelProgram((dir / "slow.pso").c_str());
  // Handles that did load are not released on this path; they stay with the engine until TearDown
  // ends it.
  if (model < 1 || vs < 1 || ps < 1) return -1;
  if (SetDrawTarget(DRAW_TARGET_BACK_BUFFER) != 0 || EnableModelCustomShaders(1) != 0 || BindVertexProgram(vs) != 0 ||
      BindPixelProgram(ps) != 0) {
    return -1;
  }
  return model;
}

std::size_t LitPixels() {
  std::size_t lit = 0;
  for (uint32_t p : lantern::TheEngine().backBuffer.pixels) lit += (p & 0xFFFFFFu) != 0;
  return lit;
}

}  // namespace

// A frame's program work has a budget: past it the rest of the frame is not
// drawn, said once; the next frame has a budget of its own.
TEST_F(HostileInputs, AFrameStopsAtItsWorkBudget) {
  ASSERT_EQ(StartEngine(), 0);
  const EngineHandle model = SlowScene(dir_);
  ASSERT_GE(model, 1);
  // The second frame has to draw its first pixels again, which shows that PresentFrame renews the
  // budget.
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(ClearTarget(), 0);
    EXPECT_EQ(DrawModel(model), 0);
    const std::size_t lit = LitPixels();
    EXPECT_GT(lit, 1000u) << "the frame's first pixels are drawn";
    // Half of 640 x 480 is 153600 pixels, so the draw must end well short of the full quad and
    // yet, by the check above, get past 1000.
    EXPECT_LT(lit, 640u * 480u / 2) << "the budget stopped the frame";
    EXPECT_EQ(PresentFrame(), 0);
  }
  int lines = 0;
  for (const std::string& line : lines_) {
    // lines_ is not cleared between the frames, so a total of 1 means the second frame ran out of
    // budget without repeating the message.
    lines += line.find("DrawModel: frame: the programs' work passed the frame's budget") != std::string::npos;
  }
  EXPECT_EQ(lines, 1) << "said once";
}

// SIGTERM while a long frame is drawn: the draw stops at the next batch of
// pixels, the rest of the frame is not drawn, and the window counts as closed.
TEST_F(HostileInputs, AQuitStopsALongDrawBetweenBatches) {
  setenv("LANTERN_THREADS", "1", 1);
  const int started = StartEngine();
  // Unset before the ASSERT, because TearDown does not touch this variable and a failed start
  // would otherwise pass it on to later tests.
  unsetenv("LANTERN_THREADS");
  ASSERT_EQ(started, 0);
  const EngineHandle model = SlowScene(dir_);
  ASSERT_GE(model, 1);
  // A whole frame first (it ends at the budget): how long it takes and what it draws.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(DrawModel(model), 0);
  const auto whole = std::chrono::steady_clock::now() - before;
  const std::size_t wholeLit = LitPixels();
  // Presenting gives the second draw a full budget and clearing removes the first picture, so the
  // two draws do the same work and their lit counts can be compared.
  ASSERT_EQ(PresentFrame(), 0);
  ASSERT_EQ(ClearTarget(), 0);

  std::chrono::steady_clock::time_point signalled;
  std::thread quit([&] {
    // Aims the signal at about an eighth of the draw: if the whole frame took 800 ms, it is sent
    // after 100 ms, with most of the work still ahead.
    std::this_thread::sleep_for(whole / 8);
    signalled = std::chrono::steady_clock::now();
    // The signal goes to the whole process. Its default action would end the test run, so the
    // engine has to be handling SIGTERM by now.
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(DrawModel(model), 0);
  // Taken before the join, so waiting for the thread does not count as drawing time. The join then
  // makes the thread's write to signalled visible to the reads below.
  const auto returned = std::chrono::steady_clock::now();
  quit.join();
  std::printf("    whole frame %lld ms; stopped %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(returned - signalled).count()));
  // One batch of this program takes a few milliseconds, and the stop comes
  // within 100 ms; the margin is for a machine busy with other builds (which
  // may also wake the signalling thread only after the draw is done).
  if (signalled < returned) {
    EXPECT_LT(LitPixels(), wholeLit) << "the frame was drawn on after the quit";
    EXPECT_LT(returned - signalled, std::chrono::milliseconds(400)) << "the draw went on after the quit";
  }
  EXPECT_EQ(PumpMessages(), -1) << "the window counts as closed";
  // The quit lasts: clearing and drawing still return 0, but the cleared target stays black.
  ASSERT_EQ(ClearTarget(), 0);
  EXPECT_EQ(DrawModel(model), 0);
  EXPECT_EQ(LitPixels(), 0u) << "a draw after the quit draws nothing";
}
