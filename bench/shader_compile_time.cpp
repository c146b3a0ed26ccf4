// bench/shader_compile_time.cpp — what compiling a long, hostile program costs at load.
//   BM_PrepareLong/kind:K/length:N   PrepareProgram (compiling at load included) of a generated program
//                                    of N instructions; counters: compiled (1 when native code came out)
//   BM_CompileInBackground/...       the background worker's compile of a program too large for the load
// Kinds (every temporary register live to the end, so nothing is dropped as unread):
//   0 straight: mad over the 32 temporaries
//   1 straight math: pow, nrm, sincos, lit and m4x4 over the 32 temporaries (many values and branches each)
//   2 straight texture reads: ps_3_0, a texld every fourth instruction (calls out of the routine)
//   3 ifs: if_gt/else/endif pairs, each writing temporaries read after it, inside a rep
//   4 nested: if inside loop inside if inside rep, eight deep, repeated
//   5 calls: callnz of subroutines from many sites (each site compiles the body again)
// Target: no program loads in more than ~50 ms, whatever it holds; the worker's compile of one well under a second.
//   build-rel/bench/bench_shader_compile_time --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shader/interp_internal.h"
#include "shader/native.h"
#include "shader/shader.h"

namespace {

using namespace lantern::shader;

std::string R(int i) { return std::string(1, 'r').append(std::to_string(((i % 32) + 32) % 32)); }
std::string C(int i) { return std::string(1, 'c').append(std::to_string(((i % 200) + 200) % 200)); }

// Sets every temporary, then `body`, then reads every temporary into the outputs.
std::string Wrap(bool pixel, const std::string& decls, const std::string& body) {
  std::string text = pixel ? "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\n" : "vs_3_0\ndcl_position o0\ndcl_texcoord0 o1\n";
  text += decls;
  for (int i = 0; i < 32; ++i) text += "mov " + R(i) + ", " + C(i) + "\n";
  text += body;
  for (int i = 1; i < 32; ++i) text += "add r0, r0, " + R(i) + "\n";
  text += pixel ? "mov oC0, r0\n" : "mov o0, r0\nmov o1, r1\n";
  return text;
}

// A program of about `length` instructions of kind `kind` (see the top of the file).
std::string Generate(int kind, int length) {
  std::string body, tail;
  int n = 0;  // instructions emitted into body (calls' bodies counted once per site as the compiler counts them)
  switch (kind) {
    case 0:
      for (; n < length; ++n) body += "mad " + R(n) + ", " + R(n * 7 + 3) + ", " + C(n) + ", " + R(n * 13 + 5) + "\n";
      return Wrap(false, "", body);
    case 1:
      while (n < length) {
        const int i = n;
        body += "pow " + R(i) + ".x, " + R(i + 5) + ".y, " + R(i + 9) + ".z\n";
        body += "nrm " + R(i + 1) + ".xyz, " + R(i + 11) + "\n";
        body += "sincos " + R(i + 2) + ".xy, " + R(i + 17) + ".w\n";
        body += "lit " + R(i + 3) + ", " + R(i + 21) + "\n";
        body += "m4x4 " + R(i + 4) + ", " + R(i + 25) + ", " + C(i) + "\n";
        n += 5;
      }
      return Wrap(false, "", body);
    case 2:
      while (n < length) {
        const int i = n;
        body += "texld " + R(i) + ", " + R(i + 3) + ", s0\n";
        for (int k = 1; k < 4; ++k) body += "mad " + R(i + k) + ", " + R(i + k * 7) + ", " + C(i + k) + ", " + R(i + k * 5) + "\n";
        n += 4;
      }
      return Wrap(true, "", body);
    case 3:
      body = "rep i0\n";
      while (n < length) {
        const int i = n;
        body += "if_gt " + R(i) + ".x, " + C(i) + ".y\n";
        body += "mad " + R(i + 1) + ", " + R(i + 2) + ", " + C(i) + ", " + R(i + 3) + "\n";
        body += "else\n";
        body += "mul " + R(i + 4) + ", " + R(i + 5) + ", " + C(i + 1) + "\n";
        body += "endif\n";
        n += 5;
      }
      body += "endrep\n";
      return Wrap(false, "defi i0, 3, 0, 1, 0\n", body);
    case 4:
      while (n < length) {
        const int i = n;
        for (int d = 0; d < 8; ++d) {
          body += d % 2 ? "loop aL, i1\n" : "if_lt " + R(i + d) + ".x, " + C(i + d) + ".x\n";
          body += "add " + R(i + d + 1) + ", " + R(i + d + 1) + ", " + R(i + d + 9) + "\n";
          n += 2;
        }
        for (int d = 7; d >= 0; --d) {
          body += d % 2 ? "endloop\n" : "endif\n";
          body += "mul " + R(i + d + 2) + ", " + R(i + d + 2) + ", " + C(i + d) + "\n";
          n += 2;
        }
      }
      return Wrap(false, "defi i1, 2, 0, 1, 0\n", "rep i0\n" + body + "endrep\n") ;
    default:
      // Four subroutines of 16 instructions, called by callnz in turn until the length is reached.
      for (int s = 0; s < 4; ++s) {
        tail += "label l" + std::to_string(s) + "\n";
        for (int k = 0; k < 16; ++k)
          tail += "mad " + R(s * 8 + k) + ", " + R(s * 8 + k + 3) + ", " + C(s * 16 + k) + ", " + R(s + k * 5) + "\n";
        tail += "ret\n";
      }
      for (int site = 0; n < length; ++site) {
        body += "callnz l" + std::to_string(site % 4) + ", b" + std::to_string(site % 8) + "\n";
        body += "add " + R(site) + ", " + R(site) + ", " + C(site) + "\n";
        n += 2 + 17;
      }
      {
        std::string text = Wrap(false, "", body);
        return text + "ret\n" + tail;
      }
  }
}

std::shared_ptr<const PreparedProgram> Prepare(const std::string& text, std::string& error) {
  std::vector<uint32_t> tokens;
  if (!Assemble(text, "generated", tokens, error)) return nullptr;
  std::vector<uint8_t> bytes;
  for (uint32_t t : tokens)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(t >> (8 * b)));
  Program program;
  Problem problem;
  if (!DecodeProgram(bytes, program, problem)) {
    error = problem.Format();
    return nullptr;
  }
  return PrepareProgram(program, error);
}

// The load: what the thread preparing the program waits for. The background worker is held, so
// programs it would compile later cost nothing here.
void BM_PrepareLong(benchmark::State& state) {
  const std::string text = Generate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  detail::HoldBackgroundCompiles(true);
  bool compiled = false;
  int instructions = 0;
  for (auto _ : state) {
    std::string error;
    auto program = Prepare(text, error);
    if (!program) {
      state.SkipWithError(error.c_str());
      break;
    }
    compiled = program->code().native != nullptr;
    instructions = static_cast<int>(program->code().code.size());
  }
  detail::HoldBackgroundCompiles(false);
  state.counters["compiled"] = compiled;
  state.counters["instructions"] = instructions;
}

// The background worker's compile of the same program (with its larger allowance of values).
void BM_CompileInBackground(benchmark::State& state) {
  const std::string text = Generate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  detail::HoldBackgroundCompiles(true);
  std::string error;
  auto program = Prepare(text, error);
  detail::HoldBackgroundCompiles(false);
  if (!program) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint16_t> outputs;
  for (const IoRegister& io : program->Outputs()) outputs.push_back(io.storage);
  bool compiled = false;
  for (auto _ : state) {
    std::string why;
    compiled = detail::CompileNative(program->code(), program->stage() == Stage::Pixel, outputs, why,
                                     detail::kMaxBackgroundValues) != nullptr;
  }
  state.counters["compiled"] = compiled;
}

BENCHMARK(BM_PrepareLong)
    ->ArgNames({"kind", "length"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64, 128, 256, 384, 512, 768, 1024, 2048, 4096}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileInBackground)
    ->ArgNames({"kind", "length"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {512, 1024, 2048, 4096}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
