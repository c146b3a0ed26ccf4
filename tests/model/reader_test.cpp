// The reader on small documents, each showing one fault or one feature.
#include <cstring>

#include "test_support.h"

namespace {

using namespace modeltest;
using lantern::model::Document;
using lantern::model::ParseDocument;

const std::string kHead = "Metasequoia Document\r\nFormat Text Ver 1.1\r\n\r\n";

// One triangle object around a body of lines.
std::string Triangle(const std::string& extraObjectLines = "", const std::string& faceLine = "3 V(0 1 2)") {
  return kHead + "Object \"o\" {\r\n" + extraObjectLines +
         "\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n\t}\r\n\tface 1 {\r\n\t\t" + faceLine +
         "\r\n\t}\r\n}\r\nEof\r\n";
}

// Files refused as a whole: the load gives nothing and one error line that
// says where and what.
TEST(Reader, MalformedDocumentsAreRefusedWithTheirMessage) {
  // Several cases edit Triangle() by searching a second, identical copy for the offset; the
  // replaced length must equal the searched text, 7 for "0 100 0" and 6 for "face 1". The huge
  // counts have to be refused with a message, not used as a size to allocate. A BVertex vertex
  // takes 12 bytes, so 2 need 24, while 2000000000000000000 need 2.4e19, more than 64 bits can
  // hold, so a plain multiplication would wrap round.
  struct Case {
    const char* what;
    std::string text;
    // Matched as a substring, so a case may leave out the file and line and give only the wording.
    const char* message;
  } cases[] = {
      {"empty file", "", "fixture.mqo:1: not a Metasequoia document"},
      {"another format", "ply\nformat ascii 1.0\n", "fixture.mqo:1: not a Metasequoia document"},
      {"compressed", "Metasequoia Document\nFormat Compress Ver 1.0\nEof\n",
       "fixture.mqo:2: compressed documents are not supported"},
      {"version 2", "Metasequoia Document\nFormat Text Ver 2.0\nEof\n", "fixture.mqo:2: version 2.0 is not supported"},
      {"no format line", "Metasequoia Document\n", "fixture.mqo:2: no format line"},
      {"missing Eof", kHead + "Material 1 {\r\n\t\"m\" col(1 1 1 1)\r\n}\r\n", "fixture.mqo:6: no Eof line: the file is truncated"},
      {"truncated in a vertex list", kHead + "Object \"o\" {\r\n\tvertex 3 {\r\n\t\t0 0 0\r\n",
       "fixture.mqo:6: the file ends inside vertex (opened at line 5)"},
      {"truncated in a skipped chunk", kHead + "Thumbnail 2 2 24 rgb raw {\r\n\t00ff00\r\n",
       "the file ends inside Thumbnail (opened at line 4)"},
      {"count of 2,000,000,000 vertices", kHead + "Object \"o\" {\r\n\tvertex 2000000000 {\r\n\t\t0 0 0\r\n\t}\r\n}\r\nEof\r\n",
       "fixture.mqo:7: vertex chunk declares 2000000000 but lists 1"},
      {"count of 2,000,000,000 faces", Triangle().replace(Triangle().find("face 1"), 6, "face 2000000000"),
       "face chunk declares 2000000000 but lists 1"},
      {"count of 2,000,000,000 materials", kHead + "Material 2000000000 {\r\n\t\"m\"\r\n}\r\nEof\r\n",
       "Material chunk declares 2000000000 but lists 1"},
      {"more vertices than declared", kHead + "Object \"o\" {\r\n\tvertex 1 {\r\n\t\t0 0 0\r\n\t\t1 1 1\r\n\t}\r\n}\r\nEof\r\n",
       "fixture.mqo:7: vertex chunk declares 1 but lists more"},
      {"negative count", kHead + "Object \"o\" {\r\n\tvertex -1 {\r\n\t}\r\n}\r\nEof\r\n", "vertex: count -1 is negative"},
      {"NaN coordinate", Triangle().replace(Triangle().find("0 100 0"), 7, "0 nan 0"), "fixture.mqo:7: number is not finite"},
      {"infinite coordinate", Triangle().replace(Triangle().find("0 100 0"), 7, "0 1e999 0"), "fixture.mqo:7: number out of range"},
      {"short vertex line", Triangle().replace(Triangle().find("0 100 0"), 7, "0 100"), "fixture.mqo:7: vertex: expected a number"},
      {"unclosed name", kHead + "Object \"o {\r\n}\r\nEof\r\n", "fixture.mqo:4: Object name: string has no closing quote"},
      {"stray brace", kHead + "}\r\nEof\r\n", "fixture.mqo:4: '}' without an open chunk"},
      {"material count mismatch", kHead + "Material 2 {\r\n\t\"m\"\r\n}\r\nEof\r\n", "Material chunk declares 2 but lists 1"},
      {"bad material attribute", kHead + "Material 1 {\r\n\t\"m\" col(1 1 1)\r\n}\r\nEof\r\n", "fixture.mqo:5: col: expected a number"},
      {"payload past the end", kHead + "Blob [1000]\r\nabc", "fixture.mqo:4: Blob: binary block of 1000 bytes runs past the end"},
      {"BVertex of the wrong size", kHead + "Object \"o\" {\r\n\tBVertex 2 {\r\n\t\tVector 2 [12]\r\n" + std::string(12, '\0') + "\r\n\t}\r\n}\r\nEof\r\n",
       "Vector of 2 vertices needs a [24] block"},
      {"BVertex count past the file", kHead + "Object \"o\" {\r\n\tBVertex 2000000000000000000 {\r\n\t\tVector 2000000000000000000 [12]\r\n" + std::string(12, '\0') + "\r\n\t}\r\n}\r\nEof\r\n",
       "Vector of 2000000000000000000 vertices cannot fit in the rest of the file"},
      {"face without V()", Triangle("", "3 M(0)"), "fixture.mqo:11: face has no V()"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, since every case fails on the same source lines.
    SCOPED_TRACE(c.what);
    // Must exist before the load, because the sink is set in its constructor. A new one per case
    // starts with no lines, so the count below belongs to this case alone.
    LogCapture log;
    EXPECT_EQ(Load(c.text), nullptr);
    // Exactly one line, so one fault must not set off follow-up errors. The assertion also guards
    // lines[0] below; when it fails, the remaining cases do not run.
    ASSERT_EQ(log.lines.size(), 1u) << log.All();
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(log.lines[0].rfind("LoadModelFile: fixture.mqo:", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << log.lines[0];
  }
}

// Faults repaired in place: the file loads, the bad part is dropped or
// replaced, and a log line says what and where.
TEST(Reader, RepairedFacesAreLogged) {
  // Faults in the corners themselves, a bad index or a wrong count, cost the whole face and leave
  // 0 triangles. Faults in UV(), COL(), N() or M() cost only that attribute and leave 1. For
  // example, UV() needs two numbers per corner, so 3 corners want 6 and the 4 given are rejected.
  // Triangle() has no Material chunk, hence "material 7 of 0".
  struct Case {
    const char* what;
    std::string text;
    std::size_t triangles;
    const char* message;
  } cases[] = {
      {"index past the vertex list", Triangle("", "3 V(0 1 9)"), 0,
       "fixture.mqo:11: face uses vertex 9 of 3; 1 bad face of object \"o\" dropped"},
      {"negative index", Triangle("", "3 V(0 -1 2)"), 0, "face uses vertex out of range of 3"},
      {"corner count disagrees with V()", Triangle("", "4 V(0 1 2)"), 0, "face says 4 corners but V() lists 3"},
      {"corner count of 2,000,000,000", Triangle("", "2000000000 V(0 1 2)"), 0,
       "face says 2000000000 corners but V() lists 3"},
      {"UV() of the wrong length", Triangle("", "3 V(0 1 2) UV(0 0 1 1)"), 1,
       "fixture.mqo:11: UV() has 4 numbers for 3 corners; the face is drawn without texture coordinates"},
      {"COL() of the wrong length", Triangle("", "3 V(0 1 2) COL(1)"), 1, "COL() has 1 values for 3 corners"},
      {"N() without its normals", Triangle("", "3 V(0 1 2) N(2 2 2)"), 1, "N() does not match the face's corners"},
      {"material past the list", Triangle("", "3 V(0 1 2) M(7)"), 1,
       "fixture.mqo:11: face uses material 7 of 0; 1 face drawn with the default material"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto model = Load(c.text);
    // A repaired file must still give a model, even when its only face was dropped; the next line
    // dereferences it.
    ASSERT_NE(model, nullptr) << log.All();
    EXPECT_EQ(TriangleCount(model->mesh), c.triangles);
    EXPECT_TRUE(log.Has(c.message)) << log.All();
    // at() throws on an empty log, so a repair that logs nothing fails the test instead of reading
    // past the end.
    EXPECT_EQ(log.lines.at(0).rfind("LoadModelFile: fixture.mqo:", 0), 0u) << log.All();
  }
}

// Shift_JIS names whose trail bytes are `}` (マ is 83 7D) and `{` (ソ is 83 5C,
// 「 is 81 75, 82 7B is ＋... here 83 7B is ボ): chunk ends are found by structure.
TEST(Reader, ShiftJisNamesWithBraceBytes) {
  // The first material name and the object name hold a lone 7D, so counting raw braces would close
  // a chunk too early. A hex escape takes in every hex digit after it; each one here is followed
  // by a backslash, which keeps a later letter from joining it.
  std::string text = kHead +
                     "Material 2 {\r\n"
                     "\t\"\x83\x7D\x83\x65\x83\x8A\x83\x41\x83\x8B\" col(1 1 1 1)\r\n"
                     "\t\"\x83\x7B\x83\x7D\" col(1 0 0 1)\r\n"
                     "}\r\n"
                     "Object \"\x83\x7D\" {\r\n"
                     "\tvertex 3 {\r\n\t\t0 0 0\r\n\t\t0 100 0\r\n\t\t100 0 0\r\n\t}\r\n"
                     "\tface 1 {\r\n\t\t3 V(0 1 2) M(1)\r\n\t}\r\n"
                     "}\r\nEof\r\n";
  LogCapture log;
  std::unique_ptr<Document> doc = modeltest::Parse(text, "sjis.mqo");
  ASSERT_NE(doc, nullptr) << log.All();
  ASSERT_EQ(doc->materials.size(), 2u);
  // Names are expected as the file's raw bytes, with no conversion from Shift_JIS.
  EXPECT_EQ(doc->materials[0].name, "\x83\x7D\x83\x65\x83\x8A\x83\x41\x83\x8B");
  EXPECT_EQ(doc->materials[1].name, "\x83\x7B\x83\x7D");
  // Green is 0 only in the second material, so this shows that its attributes were read after the
  // brace bytes in its name.
  EXPECT_FLOAT_EQ(doc->materials[1].col[1], 0);
  ASSERT_EQ(doc->objects.size(), 1u);
  EXPECT_EQ(doc->objects[0].name, "\x83\x7D");
  EXPECT_EQ(doc->objects[0].faces.size(), 1u);
}

// BVertex: the payload holds line breaks and `}` bytes and is skipped by count.
TEST(Reader, BinaryVertexBlock) {
  // The bytes are a line feed, a closing brace, a line feed and 42. Read little-endian they make
  // 0x420A7D0A, which is the finite value.
  const unsigned char quad[4] = {0x0A, 0x7D, 0x0A, 0x42};  // a finite float, about 34.6
  std::string payload;
  // Nine floats of 4 bytes make the 36 declared in the block, three coordinates for each of 3
  // vertices.
  for (int i = 0; i < 9; ++i) payload.append(reinterpret_cast<const char*>(quad), 4);
  float expected;
  std::memcpy(&expected, quad, 4);
  std::string text = kHead + "Object \"b\" {\r\n\tBVertex 3 {\r\n\t\tVector 3 [36]\r\n" + payload +
                     "\r\n\t}\r\n\tface 1 {\r\n\t\t3 V(0 1 2)\r\n\t}\r\n}\r\nEof\r\n";
  LogCapture log;
  std::unique_ptr<Document> doc = modeltest::Parse(text, "bvertex.mqo");
  ASSERT_NE(doc, nullptr) << log.All();
  const auto& o = doc->objects.at(0);
  EXPECT_TRUE(o.binaryVertices);
  ASSERT_EQ(o.positions.size(), 9u);
  // Exact equality is intended: the floats should arrive bit for bit, with no rounding or scaling.
  for (float f : o.positions) EXPECT_EQ(f, expected);
  // The face chunk follows the payload, so finding it proves that reading resumed at the right
  // byte.
  EXPECT_EQ(o.faces.size(), 1u);
}

// Every chunk the editor writes that a viewer does not draw is skipped,
// whatever it holds, and the Scene is kept.
TEST(Reader, SkippedChunksAndScene) {
  // Closing characters are planted where they must not count: a brace in the quoted BackImage
  // name, braces in the Blob payload, which is exactly 5 bytes, and a parenthesis inside the
  // string of the unknown future() attribute. The text after Eof must be ignored, and the empty
  // vertex and face lists are valid.
  std::string text = kHead +
                     "CodePage utf8\r\n"
                     "TrialNoise {\r\n}\r\n"
                     "Thumbnail 1 1 24 rgb raw {\r\n\tff00ff\r\n}\r\n"
                     "IncludeXml \"x.mqx\"\r\n"
                     "Scene {\r\n\tpos 1 2 3\r\n\thead 0.25\r\n\tdirlights 1 {\r\n\t\tlight {\r\n\t\t\tdir 0 0 1\r\n"
                     "\t\t}\r\n\t}\r\n\tamb 0.5 0.5 0.5\r\n}\r\n"
                     "BackImage {\r\n\tleft \"a}.jpg\" 0 0 1 1\r\n}\r\n"
                     "Blob [5]\r\n}\n{}\n\r\n"
                     "MaterialEx2 1 {\r\n\tmaterial 0 {\r\n\t\tshaderparam 1 {\r\n\t\t\tMetallic float 0.25\r\n"
                     "\t\t}\r\n\t}\r\n}\r\n"
                     "Material 1 {\r\n\t\"m\" shader(1) vcol(1) dbls(1) col(0.5 1 0.25 0.4) dif(0.8) amb(0.5) emi(0.25) "
                     "spc(1) power(30) amb_col(1 0 0) reflect(0.5) refract(1.5) tex(\"t.png\") aplane(\"a.png\") "
                     "bump(\"b.png\") proj_type(1) proj_pos(1 2 3) proj_scale(4 5 6) proj_angle(7 8 9) future(\"x)\" 1)\r\n}\r\n"
                     "Object \"o\" {\r\n\tvisible 0\r\n\tmirror 2\r\n\tmirror_axis 5\r\n\tmirror_dis 3.5\r\n\tfacet 30\r\n"
                     "\tshading 0\r\n\tvertexattr {\r\n\t\tweit {\r\n\t\t\t0 0.5\r\n\t\t}\r\n\t}\r\n"
                     "\tvertex 0 {\r\n\t}\r\n\tface 0 {\r\n\t}\r\n}\r\nEof\r\nanything after Eof";
  LogCapture log;
  std::unique_ptr<Document> doc = modeltest::Parse(text, "chunks.mqo");
  ASSERT_NE(doc, nullptr) << log.All();
  EXPECT_TRUE(doc->utf8);
  EXPECT_TRUE(doc->trialNoise);
  EXPECT_EQ(doc->includeXml, "x.mqx");
  EXPECT_TRUE(doc->scene.present);
  EXPECT_FLOAT_EQ(doc->scene.pos[2], 3);
  EXPECT_FLOAT_EQ(doc->scene.head, 0.25f);
  // amb stands after the nested dirlights chunk, so it is read only if that chunk is skipped to
  // its own closing brace and not to the light's.
  EXPECT_FLOAT_EQ(doc->scene.amb[0], 0.5f);
  ASSERT_EQ(doc->materials.size(), 1u);
  const auto& m = doc->materials[0];
  EXPECT_EQ(m.shader, 1);
  EXPECT_TRUE(m.vcol);
  EXPECT_TRUE(m.dbls);
  EXPECT_FLOAT_EQ(m.col[3], 0.4f);
  EXPECT_TRUE(m.hasAmbCol);
  EXPECT_FLOAT_EQ(m.refract, 1.5f);
  EXPECT_EQ(m.tex, "t.png");
  EXPECT_EQ(m.aplane, "a.png");
  EXPECT_EQ(m.bump, "b.png");
  EXPECT_EQ(m.projType, 1);
  // Last value before the unknown future() attribute; the indices checked here are mostly the
  // final ones, to show the whole list was read.
  EXPECT_FLOAT_EQ(m.projAngle[2], 9);
  const auto& o = doc->objects.at(0);
  // A hidden object stays in the Document with its flag, and is not dropped by the parser.
  EXPECT_EQ(o.visible, 0);
  EXPECT_EQ(o.mirror, 2);
  EXPECT_EQ(o.mirrorAxis, 5);
  EXPECT_FLOAT_EQ(o.mirrorDis, 3.5f);
  EXPECT_EQ(o.shading, 0);
  EXPECT_FLOAT_EQ(o.facet, 30);
}

// Line ends and blanks do not change what is read.
TEST(Reader, LineEndsAndBlanks) {
  // The UV() list has the right length, 6 numbers for 3 corners, so texture coordinates take part
  // in the comparison too.
  std::string crlf = Triangle("", "3 V(0 1 2) UV(0 0 0 1 1 0)");
  std::string lf = crlf;
  // Searches again from the start after each replacement and ends because every pass removes one
  // pair. The tab loop below ends for the same reason, as the spaces put in contain no tab.
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
  std::string spaces = lf;
  for (std::size_t at; (at = spaces.find('\t')) != std::string::npos;) spaces.replace(at, 1, "   ");
  // The variants build on each other: this one has bare line feeds, spaces for tabs and no blank
  // before the face chunk's brace.
  std::string tight = spaces;
  tight.replace(tight.find("face 1 {"), 8, "face 1{");
  auto reference = Load(crlf);
  ASSERT_NE(reference, nullptr);
  // Pointers keep the list from copying the three strings.
  for (const std::string* text : {&lf, &spaces, &tight}) {
    auto model = Load(*text);
    ASSERT_NE(model, nullptr);
    // Must stop the test on a mismatch, since the loop indexes the reference with this model's
    // vertex count.
    ASSERT_EQ(model->mesh.vertices.size(), reference->mesh.vertices.size());
    for (std::size_t i = 0; i < model->mesh.vertices.size(); ++i) {
      // Compares bytes, which is stricter than comparing floats: even 0 against -0 would count as
      // a difference.
      EXPECT_EQ(std::memcmp(&model->mesh.vertices[i], &reference->mesh.vertices[i], sizeof(lantern::model::Vertex)), 0);
    }
  }
}

}  // namespace
