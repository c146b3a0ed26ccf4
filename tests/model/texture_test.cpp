// Textures named by materials: the four image kinds, Shift_JIS and Windows
// paths, and the failures that leave a material untextured.
#include <filesystem>
#include <thread>

#include "model/model_internal.h"
#include "test_support.h"

namespace {

using namespace modeltest;

std::string Textured(const std::string& texLines, int count) {
  return "Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\nMaterial " + std::to_string(count) + " {\r\n" + texLines +
         "}\r\nObject \"o\" {\r\n\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t0 1 0\r\n\t\t1 0 0\r\n\t}\r\n\tface 1 {\r\n"
         "\t\t3 V(0 1 2) M(0) UV(0 0 0 1 1 0)\r\n\t}\r\n}\r\nEof\r\n";
}

TEST(Texture, FourImageKindsDecode) {
  for (const char* file : {"red2x2.png", "red2x2.jpg", "red2x2.bmp", "red2x2.tga"}) {
    SCOPED_TRACE(file);
    LogCapture log;
    auto model = Load(Textured(std::string("\t\"m\" tex(\"") + file + "\")\r\n", 1), true);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->mesh.textures.size(), 1u) << log.All();
    EXPECT_EQ(model->mesh.materials[0].texture, 0);
    const auto& t = model->mesh.textures[0];
    ASSERT_EQ(t.width, 2);
    ASSERT_EQ(t.height, 2);
    ASSERT_EQ(t.rgba.size(), 16u);
    // Top-left pixel red, top-right blue (rows top to bottom, RGBA bytes);
    // JPEG is lossy, so a tolerance.
    EXPECT_NEAR(t.rgba[0], 255, 40);
    EXPECT_NEAR(t.rgba[2], 0, 60);
    EXPECT_NEAR(t.rgba[6], 255, 60);
    EXPECT_EQ(t.rgba[3], 255);
  }
}

// One image for the materials sharing a path; a Shift_JIS name with a
// Windows separator (テクスチャ, whose ソ-like trail bytes must not be split).
TEST(Texture, PathsAreDecodedAndShared) {
  LogCapture log;
  std::string sjis = "sub\\\x83\x65\x83\x4E\x83\x58\x83\x60\x83\x83.png";
  auto model = Load(Textured("\t\"a\" tex(\"" + sjis + "\")\r\n\t\"b\" tex(\"" + sjis + "\")\r\n", 2), true);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->mesh.textures.size(), 1u) << log.All();
  EXPECT_EQ(model->mesh.materials[0].texture, 0);
  EXPECT_EQ(model->mesh.materials[1].texture, 0);
  // A trail byte 0x5C (ソ is 83 5C) stays part of its character.
  EXPECT_EQ(lantern::model::TexturePathToUtf8("\x83\x5C\\a.png", false), "ソ/a.png");
  EXPECT_EQ(lantern::model::TexturePathToUtf8("..\\textures\\gltd.png", false), "../textures/gltd.png");
}

TEST(Texture, FailuresLeaveTheMaterialUntextured) {
  struct Case {
    const char* tex;
    const char* message;
  } cases[] = {
      {"missing.png", "texture \"missing.png\": cannot be opened: No such file or directory; drawn untextured"},
      {"broken.png", "texture \"broken.png\": not a PNG, JPEG, BMP or TGA image"},
      {"sub", "texture \"sub\": is not a regular file"},  // a folder
      {"/dev/zero", "texture \"/dev/zero\": is not a regular file"},  // would never end
      // The decoder refuses this one without a reason of its own.
      {"no-reason.png", "texture \"no-reason.png\": cannot be decoded (not a decodable image); drawn untextured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tex);
    LogCapture log;
    auto model = Load(Textured(std::string("\t\"m\" tex(\"") + c.tex + "\")\r\n", 1), true);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->mesh.textures.empty());
    EXPECT_EQ(model->mesh.materials[0].texture, -1);
    EXPECT_TRUE(log.Has(std::string("LoadModelFile: fixture.mqo: ") + c.message)) << log.All();
  }
}

// The decoder keeps its last reason per thread and gives none for some
// corrupt files: a fresh thread has no reason at all, an old one a reason that
// belongs to another image. Neither reaches the message.
TEST(Texture, ARefusalWithoutAReasonIsNamedAsSuch) {
  const std::string noReason = ReadAll(kFixtures + "/no-reason.png");
  const std::string broken = ReadAll(kFixtures + "/broken.png");
  auto decode = [](const std::string& file) {
    lantern::model::Texture t;
    std::string why = lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(file.data()), file.size(), t);
    EXPECT_TRUE(t.rgba.empty());
    return why;
  };
  std::string fresh, afterAnother, another;
  std::thread([&] { fresh = decode(noReason); }).join();
  std::thread([&] {
    another = decode(broken);
    afterAnother = decode(noReason);
  }).join();
  EXPECT_EQ(fresh, "cannot be decoded (not a decodable image)");
  EXPECT_EQ(afterAnother, fresh);
  EXPECT_NE(another.find("not a PNG, JPEG, BMP or TGA image ("), std::string::npos) << another;
}

// Image headers that promise more pixels than allowed are refused before
// decoding: nothing of that size is allocated.
TEST(Texture, OversizedImagesAreRefusedBeforeDecoding) {
  auto png = [](uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h}) {
      for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    }
    s += std::string("\x08\x06\0\0\0", 5);  // 8 bits, RGBA
    s += std::string(4, '\0');              // CRC (not checked)
    return s;
  };
  lantern::model::Texture t;
  std::string big = png(5000, 5000);  // sides allowed, 25 M pixels not
  std::string why = lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(big.data()), big.size(), t);
  EXPECT_EQ(why, "5000 x 5000 pixels is larger than the 8192 pixels a side and 16777216 pixels a texture may have");
  std::string wide = png(100000, 1);
  why = lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), t);
  // Past the decoder's own side limit: still named as too large, not as an unknown format.
  EXPECT_EQ(why.rfind("100000 x 1 pixels is larger than", 0), 0u) << why;
  EXPECT_TRUE(t.rgba.empty());
}

}  // namespace

// JPEG: a header that declares too many pixels is refused before decoding;
// a cut file is refused with the decoder's reason.
TEST(Texture, JpegRefusals) {
  // SOI, SOF0 (8 bits, 10000 x 10000, one component), SOS, EOI.
  const std::string huge("\xFF\xD8\xFF\xC0\x00\x0B\x08\x27\x10\x27\x10\x01\x01\x11\x00"
                         "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFF\xD9", 27);
  lantern::model::Texture t;
  std::string why = lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), t);
  EXPECT_EQ(why.rfind("10000 x 10000 pixels is larger than", 0), 0u) << why;
  EXPECT_TRUE(t.rgba.empty());

  const std::string file = ReadAll(kFixtures + "/red2x2.jpg");
  ASSERT_GT(file.size(), 200u);
  const std::vector<uint8_t> jpeg(file.begin(), file.end());
  for (std::size_t keep : {jpeg.size() / 2, std::size_t{200}, std::size_t{4}}) {
    SCOPED_TRACE(keep);
    why = lantern::model::DecodeImage(jpeg.data(), keep, t);
    EXPECT_EQ(why.rfind("cannot be decoded as JPEG (", 0), 0u) << why;
    EXPECT_TRUE(t.rgba.empty());
  }
}

// 157 bytes whose second IDAT chunk claims 1.6 GB: the decoder would grow its
// buffer to 2 GiB before finding the data missing.
TEST(Texture, AChunkClaimingGigabytesTakesNoGigabytes) {
  const std::string file = ReadAll(kFixtures + "/../../../fuzz/regressions/texture/png-chunk-past-end");
  ASSERT_EQ(file.size(), 157u);
  lantern::model::Texture t;
  const std::string why = lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(file.data()), file.size(), t);
  EXPECT_EQ(why, "cannot be decoded (decoding it would take more than 512 MiB at once)");
  EXPECT_TRUE(t.rgba.empty());
}

// An empty IDAT chunk before the image data decodes as the file without it
// (the decoder would copy it from a null buffer: undefined behaviour, found by
// fuzzing under the sanitizer).
TEST(Texture, AnEmptyDataChunkDecodesAsWithoutIt) {
  const std::string png = ReadAll(kFixtures + "/red2x2.png");
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string padded = png;
  padded.insert(idat - 4, std::string("\0\0\0\0IDAT\xae\x42\x60\x82", 12));
  lantern::model::Texture plain, withEmpty;
  EXPECT_EQ(lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(png.data()), png.size(), plain), "");
  EXPECT_EQ(lantern::model::DecodeImage(reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), withEmpty), "");
  EXPECT_EQ(withEmpty.width, 2);
  EXPECT_EQ(withEmpty.rgba, plain.rgba);
}

// Inputs that once broke a decoder (kept from fuzzing) are refused cleanly.
TEST(Texture, InputsFoundByFuzzingAreRefused) {
  const std::string dir = kFixtures + "/../../../fuzz/regressions/texture";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    const std::string file = ReadAll(entry.path().string());
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    lantern::model::Texture t;
    EXPECT_NE(lantern::model::DecodeImage(bytes.data(), bytes.size(), t), "");
    EXPECT_TRUE(t.rgba.empty());
    ++files;
  }
  EXPECT_GT(files, 0);
}
