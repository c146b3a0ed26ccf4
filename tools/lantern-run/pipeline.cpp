// tools/lantern-run/pipeline.cpp — the whole-pipeline cases of lantern-run.
//
// The case file's vertices and triangles become a mesh of one group, drawn by
// device::Device::DrawMesh exactly as a model is: the vertex program over the
// vertices, clipping, culling and the raster, the pixel program over 2x2
// quads, the depth test, blending and the colour conversion. The programs get
// the case file's constants only (Lantern's own values only for its built-in
// programs), the pixel stage the case file's samplers.
#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/device.h"
#include "model/model.h"
#include "shader/shader.h"

namespace lantern::run {
namespace {

using shader::CaseError;

// Runs a case file line by line: each line is split into words and handed to Pipeline::Line, which
// changes state, queues vertices and triangles, or draws and checks pixels. The small parsers turn
// words into values and throw CaseError, which RunPipelineCases turns into a numbered error that
// ends the run. Geometry stays queued until a draw line, a probe or the end of the input, so a
// batch is drawn with the state in force at that moment. Pixels land in a buffer that Pipeline
// owns and its probes read.
std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// 0xAARRGGBB or AARRGGBB.
uint32_t ParseColour(const std::string& word) {
  std::string hex = Lower(word);
  if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
  // Exactly eight digits must remain after one optional prefix, so a six-digit colour without
  // alpha is refused and the value fits 32 bits.
  if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw CaseError("colour " + word + " is not 0xAARRGGBB");
  return static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
}

std::string Colour(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", c);
  return buf;
}

float Number(const std::string& word) {
  float v = 0;
  if (!shader::CaseNumber(word, v)) throw CaseError("bad number " + word);
  return v;
}

// Reads a decimal number, with lo and hi both allowed. A leftover character, as in 12x, is
// refused, and a number too large for long is clamped by strtol to a value that still fails the
// limits used here.
int Integer(const std::string& word, int lo, int hi, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(word.c_str(), &end, 10);
  if (!end || *end || v < lo || v > hi)
    throw CaseError(std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + word);
  return static_cast<int>(v);
}

// The word is lowered before it is compared, so the names in the table must be lower case to
// match. BlendOperation and Comparison search their tables in the same way.
device::Blend BlendFactor(const std::string& word) {
  static const std::pair<const char*, device::Blend> kNames[] = {
      {"zero", device::Blend::Zero}, {"one", device::Blend::One}, {"srccolor", device::Blend::SrcColor},
      {"invsrccolor", device::Blend::InvSrcColor}, {"srcalpha", device::Blend::SrcAlpha},
      {"invsrcalpha", device::Blend::InvSrcAlpha}, {"destalpha", device::Blend::DestAlpha},
      {"invdestalpha", device::Blend::InvDestAlpha}, {"destcolor", device::Blend::DestColor},
      {"invdestcolor", device::Blend::InvDestColor}, {"srcalphasat", device::Blend::SrcAlphaSat},
      {"bothsrcalpha", device::Blend::BothSrcAlpha}, {"bothinvsrcalpha", device::Blend::BothInvSrcAlpha},
  };
  for (const auto& [name, value] : kNames)
    if (Lower(word) == name) return value;
  throw CaseError("unknown blend factor " + word);
}

device::BlendOp BlendOperation(const std::string& word) {
  static const std::pair<const char*, device::BlendOp> kNames[] = {
      {"add", device::BlendOp::Add}, {"subtract", device::BlendOp::Subtract},
      {"revsubtract", device::BlendOp::RevSubtract}, {"min", device::BlendOp::Min}, {"max", device::BlendOp::Max},
  };
  for (const auto& [name, value] : kNames)
    if (Lower(word) == name) return value;
  throw CaseError("unknown blend operation " + word);
}

device::Compare Comparison(const std::string& word) {
  static const std::pair<const char*, device::Compare> kNames[] = {
      {"never", device::Compare::Never}, {"less", device::Compare::Less}, {"equal", device::Compare::Equal},
      {"lessequal", device::Compare::LessEqual}, {"greater", device::Compare::Greater},
      {"notequal", device::Compare::NotEqual}, {"greaterequal", device::Compare::GreaterEqual},
      {"always", device::Compare::Always},
  };
  for (const auto& [name, value] : kNames)
    if (Lower(word) == name) return value;
  throw CaseError("unknown comparison " + word);
}

// State that lasts across the lines of one case file. Shader constants are kept in the device,
// while the clear colour, samplers, render state, cull mode and queued geometry are kept here. A
// target line replaces the device, so constants must be given again after it and the rest carries
// over.
class Pipeline {
 public:
  Pipeline(std::shared_ptr<const shader::PreparedProgram> vs, std::shared_ptr<const shader::PreparedProgram> ps,
           std::string& out)
      : vs_(std::move(vs)), ps_(std::move(ps)), out_(out) {
    // A 64 by 64 target exists from the start, so a case file may draw and probe without a target
    // line.
    Target(64, 64);
  }

  void Line(int number, const std::vector<std::string>& w) {
    // Kept for the message of a failed expectation, which is not thrown and so gets no line number
    // from RunPipelineCases.
    line_ = number;
    const std::string key = Lower(w[0]);
    // Sampler lines are offered first; a line accepted here never reaches the keywords below.
    if (samplers_.Line(w)) return;
    if (key == "target") {
      if (w.size() != 3) throw CaseError("target W H");
      Target(Integer(w[1], 1, 2048, "a target side"), Integer(w[2], 1, 2048, "a target side"));
    } else if (key == "clear") {
      if (w.size() != 2) throw CaseError("clear 0xAARRGGBB");
      clear_ = ParseColour(w[1]);
      Clear();
    } else if (key == "vs" || key == "ps") {
      Constant(key == "vs" ? 0 : 1, w);
    } else if (key == "vertex") {
      Vertex(w);
    } else if (key == "triangle") {
      if (w.size() != 4) throw CaseError("triangle A B C (vertex numbers)");
      // Only the range is checked here. Whether the vertex exists is tested in Draw, so a triangle
      // may come before its vertices.
      for (int k = 1; k <= 3; ++k)
        indices_.push_back(static_cast<uint32_t>(Integer(w[static_cast<std::size_t>(k)], 0, 1 << 20, "a vertex number")));
    } else if (key == "cull") {
      if (w.size() != 2 || (Lower(w[1]) != "none" && Lower(w[1]) != "ccw"))
        throw CaseError("cull none|ccw (the device culls counter-clockwise triangles or none)");
      // Culling travels with the mesh's material, not with state_, so it is stored apart and
      // applied in Draw.
      doubleSided_ = Lower(w[1]) == "none";
    } else if (key == "depthwrite") {
      if (w.size() != 2 || (Lower(w[1]) != "on" && Lower(w[1]) != "off")) throw CaseError("depthwrite on|off");
      state_.depthWrite = Lower(w[1]) == "on";
    } else if (key == "blend") {
      if (w.size() != 3 && w.size() != 4) throw CaseError("blend SOURCE DESTINATION [OPERATION]");
      state_.blendSource = BlendFactor(w[1]);
      state_.blendDestination = BlendFactor(w[2]);
      // Leaving out the operation resets it: "blend one one max" followed by "blend one zero"
      // blends with add again.
      state_.blendOperation = w.size() == 4 ? BlendOperation(w[3]) : device::BlendOp::Add;
    } else if (key == "alphatest") {
      if (w.size() != 3) throw CaseError("alphatest COMPARISON REFERENCE");
      state_.alphaCompare = Comparison(w[1]);
      state_.alphaReference = static_cast<uint8_t>(Integer(w[2], 0, 255, "an alpha reference"));
    } else if (key == "draw") {
      if (w.size() != 1) throw CaseError("draw takes nothing");
      Draw();
    } else if (key == "probe") {
      Probe(w);
    } else {
      throw CaseError("unknown line '" + w[0] + "'");
    }
  }

  void Finish() {
    // A last batch without a draw line is still drawn, so a bad vertex number in it is reported.
    if (!indices_.empty()) Draw();
  }
  int failed() const { return failed_; }

 private:
  void Target(int width, int height) {
    device_ = std::make_unique<device::Device>(width, height);
    // The buffer needs its final size before SetTarget gets its address, because assign may move
    // the storage. Resizing it anywhere else would leave the device with a stale pointer.
    pixels_.assign(static_cast<std::size_t>(width) * height, 0);
    device_->SetTarget(pixels_.data(), width, height);
    // Programs of the case file get its constants alone; Lantern's own get Lantern's values.
    device::ConstantLayout none;
    none.fixed = false;
    device::ConstantLayout fixed;
    device_->SetConstantLayouts(vs_ ? none : fixed, ps_ ? none : fixed);
    Clear();
  }

  void Clear() {
    device_->Clear();
    // The top byte is stored as zero and Probe puts 0xff there when reading: clear 0x80102030
    // fills with 0x00102030 and probes as 0xff102030.
    std::fill(pixels_.begin(), pixels_.end(), clear_ & 0x00FFFFFFu);
  }

  // Writes one register straight into the device's constants, stage 0 being vertex and 1 pixel.
  // The new value applies to whatever is drawn next, including geometry already queued.
  void Constant(int stage, const std::vector<std::string>& w) {
    if (w.size() < 3) throw CaseError(w[0] + " cN|iN|bN values...");
    const std::string name = Lower(w[1]);
    const char kind = name[0];
    char* end = nullptr;
    const long reg = std::strtol(name.c_str() + 1, &end, 10);
    device::StageConstants& k = device_->UserConstants(stage);
    const std::size_t values = w.size() - 2;
    if ((kind != 'c' && kind != 'i' && kind != 'b') || !end || *end || reg < 0) throw CaseError("unknown register " + w[1]);
    if (kind == 'c') {
      if (reg >= device::StageConstants::kFloatRegisters || values > 4) throw CaseError("c0-c255 take 1 to 4 values");
      // Components not given become zero and do not keep their earlier value: "ps c3 1 0.5" stores
      // 1, 0.5, 0, 0.
      float v[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < values; ++i) v[i] = Number(w[2 + i]);
      k.floats[reg] = {v[0], v[1], v[2], v[3]};
      // The count is one past the highest register written and never shrinks on the same device:
      // c5 and then c2 leave it at 6 or more.
      k.floatsUsed = std::max(k.floatsUsed, static_cast<int>(reg) + 1);
    } else if (kind == 'i') {
      if (reg >= device::StageConstants::kIntRegisters || values > 4) throw CaseError("i0-i15 take 1 to 4 values");
      for (std::size_t i = 0; i < 4; ++i) k.ints[reg][i] = i < values ? Integer(w[2 + i], -(1 << 30), 1 << 30, "an integer") : 0;
      k.intsUsed = std::max(k.intsUsed, static_cast<int>(reg) + 1);
    } else {
      if (reg >= device::StageConstants::kBoolRegisters || values != 1) throw CaseError("b0-b15 take true or false");
      const std::string v = Lower(w[2]);
      if (v != "true" && v != "false") throw CaseError("b# takes true or false");
      k.bools[reg] = v == "true" ? 1 : 0;
      k.boolsUsed = std::max(k.boolsUsed, static_cast<int>(reg) + 1);
    }
  }

  // vertex X Y Z [normal X Y Z] [uv U V] [color 0xAARRGGBB]
  void Vertex(const std::vector<std::string>& w) {
    if (w.size() < 4) throw CaseError("vertex X Y Z [normal X Y Z] [uv U V] [color 0xAARRGGBB]");
    model::Vertex v{};
    for (int c = 0; c < 3; ++c) v.position[c] = Number(w[1 + static_cast<std::size_t>(c)]);
    // A vertex that names no fields gets the normal 0 0 -1, opaque white and uv 0 0.
    v.normal[2] = -1;
    v.color = 0xFFFFFFFFu;
    // Fields may come in any order, and a repeated one overwrites the earlier value. Each pass
    // steps over the field's name and its values.
    for (std::size_t k = 4; k < w.size();) {
      const std::string key = Lower(w[k]);
      const std::size_t need = key == "normal" ? 3 : key == "uv" ? 2 : key == "color" ? 1 : 0;
      if (need == 0) throw CaseError("unknown vertex field " + w[k]);
      // The last value sits at k + need, which must be inside the line: in "vertex 0 0 0 uv 1" k
      // is 4 and need is 2, but there are only 6 words, so it is refused.
      if (k + need >= w.size()) throw CaseError(key + " needs " + std::to_string(need) + " value(s)");
      if (key == "normal") for (int c = 0; c < 3; ++c) v.normal[c] = Number(w[k + 1 + static_cast<std::size_t>(c)]);
      if (key == "uv") for (int c = 0; c < 2; ++c) v.uv[c] = Number(w[k + 1 + static_cast<std::size_t>(c)]);
      if (key == "color") v.color = ParseColour(w[k + 1]);
      k += need + 1;
    }
    vertices_.push_back(v);
  }

  void Draw() {
    // This check must come before the mesh is built, since the indices are handed to the device as
    // they are.
    for (uint32_t i : indices_)
      if (i >= vertices_.size()) throw CaseError("triangle names vertex " + std::to_string(i) + " of " + std::to_string(vertices_.size()));
    model::Mesh mesh;
    mesh.vertices = vertices_;
    mesh.indices = indices_;
    model::Material material;
    material.doubleSided = doubleSided_;
    mesh.materials.push_back(material);
    // One group with material 0 spans the whole index list, so every queued triangle shares the
    // same cull mode.
    model::Group group;
    group.material = 0;
    group.firstIndex = 0;
    group.indexCount = static_cast<uint32_t>(indices_.size());
    mesh.groups.push_back(group);
    shader::SamplerBinding bindings[shader::kMaxSamplers];
    for (int s = 0; s < shader::kMaxSamplers; ++s) bindings[s] = samplers_.Binding(s);
    // Samplers and render state are sent before each draw, which also brings a device created by a
    // later target line up to date.
    device_->SetSamplers(bindings);
    device_->SetRenderState(state_);
    if (device_->DrawMesh(mesh, vs_, ps_) != 0) throw CaseError("the device cannot draw (its built-in programs are missing)");
    ++draws_;
    // Vertex numbers start again at 0 after each draw, so a later batch cannot refer to these
    // vertices.
    vertices_.clear();
    indices_.clear();
  }

  // probe X Y [expect 0xAARRGGBB [| 0xAARRGGBB ...] [tol N]]
  void Probe(const std::vector<std::string>& w) {
    if (w.size() < 3) throw CaseError("probe X Y [expect 0xAARRGGBB [| 0xAARRGGBB ...] [tol N]]");
    // Queued triangles have to reach the target before it is read. Vertices without triangles stay
    // queued, so a probe between the two does not lose them.
    if (!indices_.empty()) Draw();
    const int x = Integer(w[1], 0, device_->Width() - 1, "x");
    const int y = Integer(w[2], 0, device_->Height() - 1, "y");
    // The target is X8R8G8B8: its alpha reads as 0xff.
    const uint32_t got = 0xFF000000u | (pixels_[static_cast<std::size_t>(y) * device_->Width() + x] & 0x00FFFFFFu);
    // Written before the expectation is read, so the colour is reported even when the rest of the
    // line is malformed.
    out_ += "probe " + std::to_string(x) + " " + std::to_string(y) + " = " + Colour(got) + "\n";
    if (w.size() == 3) return;
    if (Lower(w[3]) != "expect" || w.size() < 5) throw CaseError("probe X Y expect 0xAARRGGBB ...");
    std::vector<uint32_t> wanted;
    int tolerance = 0;
    for (std::size_t k = 4; k < w.size(); ++k) {
      const std::string word = Lower(w[k]);
      if (word == "|" || word == "or") continue;
      if (word == "tol") {
        // Requiring exactly one word after tol also guarantees that w[k + 1] exists.
        if (k + 2 != w.size()) throw CaseError("tol N ends the line");
        tolerance = Integer(w[k + 1], 0, 255, "a tolerance");
        break;
      }
      wanted.push_back(ParseColour(w[k]));
    }
    if (wanted.empty()) throw CaseError("expect needs a colour");
    // One match among the wanted colours is enough. All four bytes are compared, each within the
    // tolerance: 0xff804020 matches 0xff7f4020 with tol 1 but not with tol 0. As the read alpha is
    // 0xff, a wanted alpha of 00 fails unless the tolerance is 255.
    for (uint32_t want : wanted) {
      bool close = true;
      for (int shift = 0; shift < 32; shift += 8) {
        const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) close = false;
      }
      if (close) return;
    }
    // Counted once per probe, however many colours were wanted, and the run goes on with the next
    // line.
    ++failed_;
    std::string want;
    for (uint32_t c : wanted) want += (want.empty() ? "" : " or ") + Colour(c);
    out_ += "line " + std::to_string(line_) + ": expect failed: probe " + std::to_string(x) + " " + std::to_string(y) +
            ": got " + Colour(got) + ", want " + want + (tolerance ? " (tol " + std::to_string(tolerance) + ")" : "") + "\n";
  }

  // A null pointer selects Lantern's built-in program for that stage and, in Target, its own
  // constant layout.
  std::shared_ptr<const shader::PreparedProgram> vs_, ps_;
  // Belongs to the caller and must outlive this object.
  std::string& out_;
  std::unique_ptr<device::Device> device_;
  std::vector<uint32_t> pixels_;
  uint32_t clear_ = 0xFF000000u;
  shader::CaseSamplers samplers_;
  device::RenderState state_;
  bool doubleSided_ = false;
  std::vector<model::Vertex> vertices_;
  std::vector<uint32_t> indices_;
  int line_ = 0;
  int draws_ = 0;
  int failed_ = 0;
};

}  // namespace

// Assembles a short program from text and passes it through the same decoding and preparation
// steps as bytecode. Each step that fails leaves its reason in what.
std::shared_ptr<const shader::PreparedProgram> FixedFunctionProgram(bool vertex, std::string& what) {
  const char* text = vertex ? "vs_1_1\ndcl_position v0\ndcl_color v1\ndcl_texcoord v2\n"
                              "mov oPos, v0\nmov oD0, v1\nmov oT0, v2\n"
                            : "ps_1_1\nmov r0, v0\n";
  std::vector<uint32_t> tokens;
  if (!shader::Assemble(text, vertex ? "fixed-function vertex" : "fixed-function pixel", tokens, what)) return nullptr;
  std::vector<uint8_t> bytes(tokens.size() * 4);
  // The decoder takes bytes, so each token is written lowest byte first: 0x12345678 becomes 78 56
  // 34 12.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  shader::Program program;
  shader::Problem problem;
  if (!shader::DecodeProgram(bytes, program, problem)) {
    what = problem.Format();
    return nullptr;
  }
  return shader::PrepareProgram(program, what);
}

bool RunPipelineCases(std::shared_ptr<const shader::PreparedProgram> vertexProgram,
                      std::shared_ptr<const shader::PreparedProgram> pixelProgram, std::string_view cases,
                      std::string& output, int& failed, std::string& error) {
  failed = 0;
  int number = 0;
  try {
    Pipeline pipeline(std::move(vertexProgram), std::move(pixelProgram), output);
    std::size_t at = 0;
    // The equal case lets a last line without a newline, or empty input, end the loop normally.
    // Text that ends in a newline gives one more empty line, which is counted but not run.
    while (at <= cases.size()) {
      std::size_t end = cases.find('\n', at);
      if (end == std::string_view::npos) end = cases.size();
      ++number;
      const std::vector<std::string> words = shader::CaseWords(cases.substr(at, end - at));
      if (!words.empty()) pipeline.Line(number, words);
      at = end + 1;
      // Copied after every line because the pipeline is gone by the time the handler runs; after
      // an error the count still covers the lines before it.
      failed = pipeline.failed();
    }
    pipeline.Finish();
    failed = pipeline.failed();
  } catch (const CaseError& e) {
    // An error from Finish carries the number of the last line counted, not that of the triangle
    // that caused it.
    error = "line " + std::to_string(number) + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace lantern::run
