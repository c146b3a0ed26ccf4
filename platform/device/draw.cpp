// device/draw.cpp — model drawing: the vertex stage, the raster and the pixel stage.
//
// Per group of a mesh: fill the constant registers from the camera, the light
// and the group's material; run the vertex program over the group's vertices
// in batches; clip, cull and rasterize its triangles into 2x2 quads; run the
// pixel program over batches of quads or of covered pixels, test depth and
// write depth and colour (pixel_stage.cpp). Which programs a group
// uses is decided once per group, never per vertex or pixel; how the vertex
// program's outputs feed the pixel program's inputs once per program pair
// (StageLink, kept while the pair is in use). After the first frames nothing
// here allocates: contexts are bound once per program, links are fixed-size
// and the vertex scratch only grows.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "device/builtin_programs.h"
#include "device/draw.h"
#include "log/notes.h"
#include "model/model.h"

namespace lantern::device {
namespace {

std::shared_ptr<const shader::PreparedProgram> PrepareEmbedded(const EmbeddedProgram& embedded,
                                                               shader::Stage stage, log::Notes& notes) {
  shader::Problem problem;
  std::shared_ptr<shader::Program> program =
      shader::LoadProgram(std::span<const uint8_t>(embedded.bytes, embedded.size), stage, problem);
  if (!program) {
    notes.Error(embedded.name, "built-in program does not load: " + problem.Format());
    return nullptr;
  }
  std::string what;
  auto prepared = shader::PrepareProgram(*program, what);
  if (!prepared) notes.Error(embedded.name, "built-in program cannot run: " + what);
  return prepared;
}

}  // namespace

// >>contexts

shader::ExecutionContext* ContextCache::Get(const std::shared_ptr<const shader::PreparedProgram>& program,
                                            int lanes) {
  ++useCounter;
  BoundProgram* oldest = &slots[0];
  for (BoundProgram& slot : slots) {
    if (slot.program == program) {
      slot.lastUse = useCounter;
      return slot.context.get();
    }
    if (slot.lastUse < oldest->lastUse) oldest = &slot;
  }
  // A program not seen recently: bind it (this allocates) in the least
  // recently used slot. The slot holds the program, so its address cannot be
  // reused by another program while it is cached.
  if (binds != nullptr) binds->fetch_add(1, std::memory_order_relaxed);
  if (!oldest->context) oldest->context = std::make_unique<shader::ExecutionContext>();
  oldest->program = program;
  oldest->context->Bind(program, lanes);
  oldest->lastUse = useCounter;
  return oldest->context.get();
}

bool ContextCache::Holds(const shader::PreparedProgram* program) const {
  for (const BoundProgram& slot : slots) {
    if (slot.program.get() == program) return true;
  }
  return false;
}

// >>drawing threads

Device::Impl::Impl(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, 64);
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->vertexContexts.binds = &binds;
    workers.back()->pixelContexts.binds = &binds;
    workers.back()->work.frame = &frame;
  }
  for (int i = 1; i < threads; ++i) {
    try {
      this->threads.emplace_back([this, i] { WorkerLoop(i); });
    } catch (const std::system_error& e) {
      // A process or memory limit: the threads already running end before the
      // device is given up, so none is left waiting for work that never comes.
      StopThreads();
      throw std::runtime_error("cannot start drawing thread " + std::to_string(i + 1) + " of " +
                               std::to_string(threads) + " (" + e.code().message() + ")");
    }
  }
}

Device::Impl::~Impl() { StopThreads(); }

namespace {

inline void Pause() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Waits until done(): spinning first (what it waits for is running on other
// threads and ends soon), then giving the processor up between looks, so a
// thread the machine left asleep for long gets it.
template <class Done>
inline void WaitUntil(Done done) {
  for (int i = 0; !done(); ++i) {
    if (i < 4096) {
      Pause();
    } else {
      std::this_thread::yield();
    }
  }
}


int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gaps between jobs up to this long are spun through (twice the gap, at
// most this); after longer ones workers sleep almost at once.
constexpr int64_t kMaxSpinNanoseconds = 1000000;
constexpr int64_t kMinSpinNanoseconds = 20000;
// Spinning on the processor alone for this long, then yielding it between looks.
constexpr int64_t kSpinWithoutYielding = 20000;
// How long a thread waits for the rest of a phase or job before it sleeps.
constexpr int64_t kSpinInJob = 200000;

}  // namespace

void Device::Impl::StopThreads() {
  stopping.store(true);
  generation.fetch_add(1);
  generation.notify_all();
  for (std::thread& t : threads) t.join();
  threads.clear();
}

int64_t Device::Impl::SpinWindow(int64_t gap) {
  return gap <= kMaxSpinNanoseconds ? std::min(2 * gap + kMinSpinNanoseconds, kMaxSpinNanoseconds)
                                    : kMinSpinNanoseconds;
}

void Device::Impl::Presented() {
  presentedSinceJob = true;
  spinUntil.store(NowNanoseconds() + SpinWindow(gapAcrossFrames), std::memory_order_relaxed);
}

void Device::Impl::WaitForAtLeast(std::atomic<int>& counter, int value) {
  // What is waited for runs on other threads and mostly ends soon; on a busy
  // machine one of them may wait for a processor: this one offers its own
  // between looks after a few microseconds, and sleeps meanwhile after longer.
  const int64_t spinStart = NowNanoseconds();
  bool yielding = false;
  for (int i = 1; counter.load(std::memory_order_acquire) < value; ++i) {
    if (yielding || i % 64 == 0) {
      const int64_t spun = NowNanoseconds() - spinStart;
      if (spun > kSpinInJob) {
        for (int now; (now = counter.load(std::memory_order_acquire)) < value;)
          counter.wait(now, std::memory_order_acquire);
        return;
      }
      yielding = spun > kSpinWithoutYielding;
    }
    if (yielding) {
      std::this_thread::yield();
    } else {
      Pause();
    }
  }
}

int ParallelJob::PhaseOf(int index) const {
  int p = 0;
  while (p < phases && index >= phaseEnd[p]) ++p;
  return p;
}

void Device::Impl::Drain(const ParallelJob& j, int worker, std::exception_ptr* failure) {
  for (int t = nextTask.fetch_add(1); t < j.count; t = nextTask.fetch_add(1)) {
    // Every index before this phase's first was taken already: wait for them to be done.
    const int phase = j.PhaseOf(t);
    WaitForAtLeast(phasesOpen, phase);
    try {
      j.task(j.context, worker, t);
    } catch (const std::exception& e) {
      // Only binding a program allocates; a task that could not be done leaves its part as it was.
      if (failure == nullptr) {
        notes.Error("drawing thread", e.what());
      } else if (!*failure) {
        *failure = std::current_exception();
      }
    }
    // The index that ends a phase opens the next one (after the phase's end
    // step) and wakes whoever sleeps waiting for it; the last one, the job's end.
    const int done = tasksDone.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (done == j.count) {
      tasksDone.notify_all();
    } else if (phase < j.phases && done == j.phaseEnd[phase]) {
      EndPhase(j, phase, failure);
    }
  }
}

void Device::Impl::EndPhase(const ParallelJob& j, int phase, std::exception_ptr* failure) {
  if (j.phaseEnds != nullptr) {
    try {
      j.phaseEnds(j.context, phase);
    } catch (const std::exception& e) {
      if (failure == nullptr) {
        notes.Error("drawing thread", e.what());
      } else if (!*failure) {
        *failure = std::current_exception();
      }
    }
  }
  phasesOpen.store(phase + 1, std::memory_order_release);
  phasesOpen.notify_all();
}

void Device::Impl::WorkerLoop(int index) {
  uint32_t seen = 0;
  for (;;) {
    // A new generation: a job, or the end. Past the first few microseconds
    // the processor is offered to others between looks: on a busy machine the
    // drawing thread itself may be waiting for one.
    uint32_t now = generation.load(std::memory_order_acquire);
    const int64_t spinStart = NowNanoseconds();
    bool yielding = false;
    for (int i = 0; now == seen; ++i) {
      int64_t at = 0;
      if (yielding || (i & 255) == 255) {
        at = NowNanoseconds();
        yielding = at - spinStart > kSpinWithoutYielding;
      }
      if (at != 0 && at > spinUntil.load(std::memory_order_relaxed)) {
        // The drawing thread wakes sleepers only when it sees one (sleepers is
        // raised before the last look, so no new generation is missed).
        sleepers.fetch_add(1);
        while ((now = generation.load()) == seen) generation.wait(seen);
        sleepers.fetch_sub(1);
        break;
      }
      if (yielding) {
        std::this_thread::yield();
      } else {
        Pause();
      }
      now = generation.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping.load()) return;
    active.fetch_add(1);
    // Taken up only while open: once the drawing thread has closed it and seen
    // no worker inside, it may be gone.
    if (jobOpen.load()) Drain(*job, index, nullptr);
    active.fetch_sub(1, std::memory_order_release);
  }
}

void Device::Impl::RunParallel(const ParallelJob& j) {
  std::size_t helpers = std::min(workers.size() - 1, j.helpers);
  // An empty phase would never be ended by an index: such a job is the caller's alone.
  for (int p = 0; p < j.phases; ++p) {
    if (j.phaseEnd[p] <= (p == 0 ? 0 : j.phaseEnd[p - 1])) helpers = 0;
  }
  if (helpers == 0) {
    for (int t = j.first; t < j.count; ++t) {
      j.task(j.context, 0, t);
      const int phase = j.PhaseOf(t);
      if (j.phaseEnds != nullptr && phase < j.phases && t + 1 == j.phaseEnd[phase] && t + 1 < j.count)
        j.phaseEnds(j.context, phase);
    }
    return;
  }
  // The gap since the last job, and workers that are done spin while this one runs.
  const int64_t start = NowNanoseconds();
  if (lastJobEnd != 0) {
    int64_t& gap = presentedSinceJob ? gapAcrossFrames : gapInFrame;
    gap = (3 * gap + (start - lastJobEnd)) / 4;
  }
  presentedSinceJob = false;
  spinUntil.store(INT64_MAX, std::memory_order_relaxed);
  job = &j;
  nextTask.store(j.first, std::memory_order_relaxed);
  tasksDone.store(j.first, std::memory_order_relaxed);
  // Phases done before the first index (by the caller) are open already.
  phasesOpen.store(j.PhaseOf(j.first), std::memory_order_relaxed);
  jobOpen.store(true);
  generation.fetch_add(1);
  if (sleepers.load() > 0) generation.notify_all();
  std::exception_ptr failure;
  Drain(j, 0, &failure);
  // The job lives in the caller's frame: every thread that took it up must be
  // done with it before this returns, also when this thread's tasks failed.
  WaitForAtLeast(tasksDone, j.count);
  jobOpen.store(false);
  WaitUntil([&] { return active.load() == 0; });
  job = nullptr;
  lastJobEnd = NowNanoseconds();
  spinUntil.store(lastJobEnd + SpinWindow(gapInFrame), std::memory_order_relaxed);
  if (failure) std::rethrow_exception(failure);
}

// Rows rowBegin..rowEnd-1 of one group: raster, pixel program, depth and colour.
// Bands never share a pixel, so threads write disjoint memory.
void Worker::RunBand(const RasterJob& job, int rowBegin, int rowEnd) {
  // The first chunk with a triangle that can reach these rows; none: nothing to set up.
  const uint32_t triangles = job.indexCount / 3;
  uint32_t begin = 0;
  if (job.chunkRows != nullptr) {
    for (; begin < triangles; begin += kChunkTriangles) {
      const int16_t* rows = job.chunkRows + (begin / kChunkTriangles) * 2;
      if (rows[1] >= rowBegin && rows[0] < rowEnd) break;
    }
    if (begin >= triangles) return;
  }
  shader::ExecutionContext* ctx = pixelContexts.Get(*job.pixelProgram, QuadBatch::kLanes);
  ctx->SetFloatConstants(0, std::span<const float>(job.constants, static_cast<std::size_t>(job.constantCount) * 4));
  ctx->SetIntConstants(0, std::span<const int32_t>(job.intConstants, static_cast<std::size_t>(job.intCount) * 4));
  ctx->SetBoolConstants(0, std::span<const int32_t>(job.boolConstants, static_cast<std::size_t>(job.boolCount)));
  if (job.samplerCount > 0) {
    for (int s = 0; s < job.samplerCount; ++s) ctx->SetSampler(s, job.samplers[s]);
  } else {
    ctx->SetSampler(0, job.sampler);
  }
  stage.context = ctx;
  stage.links = job.links;
  stage.linkCount = job.linkCount;
  stage.NewInputs();
  stage.screenPosition = job.screenPosition;
  stage.face = job.face;
  stage.color = job.color;
  stage.depthOut = job.depthOut;
  stage.pixels = job.pixels;
  stage.depth = job.depth;
  stage.pitch = job.pitch;
  FrameShare* const share = job.frame != nullptr ? &work : nullptr;
  stage.frame = share;
  stage.state = job.state;
  // A program that writes depth cannot be tested before it runs.
  raster.Begin(job.viewport, job.depthOut ? nullptr : job.depth, job.pitch, job.varyingFloats, &stage, rowBegin,
               rowEnd);
  raster.SetPacking(stage.Packs(job.samplerCount > 0
                                    ? std::span<const shader::SamplerBinding>(job.samplers, job.samplerCount)
                                    : std::span<const shader::SamplerBinding>(&job.sampler, 1)),
                    stage.ReadFloats());
  const uint32_t* idx = job.indices;
  const uint32_t n = job.vertexCount;
  auto draw = [&](uint32_t t) {
    // A corner outside the group's vertices (past the mesh's): not drawn.
    const uint32_t ia = idx[t * 3] - job.first, ib = idx[t * 3 + 1] - job.first, iv = idx[t * 3 + 2] - job.first;
    if (ia >= n || ib >= n || iv >= n) return;
    const float* va = job.clip + static_cast<std::size_t>(ia) * job.stride;
    const float* vb = job.clip + static_cast<std::size_t>(ib) * job.stride;
    const float* vc = job.clip + static_cast<std::size_t>(iv) * job.stride;
    // Corners mapped and snapped once per vertex serve every band; the others are clipped here.
    if (job.prepared != nullptr && (job.prepared[ia] & job.prepared[ib] & job.prepared[iv]) != 0) {
      raster.DrawCorners(va, vb, vc, job.corners[ia], job.corners[ib], job.corners[iv], job.cull);
    } else {
      raster.DrawTriangle(va, vb, vc, job.cull);
    }
  };
  for (uint32_t c = begin; c < triangles; c += kChunkTriangles) {
    if (job.chunkRows != nullptr) {
      const int16_t* rows = job.chunkRows + (c / kChunkTriangles) * 2;
      if (rows[1] < rowBegin || rows[0] >= rowEnd) continue;
    }
    const uint32_t end = std::min(triangles, c + kChunkTriangles);
#if defined(__SSE2__)
    if (end - c == kChunkTriangles) {
      // The chunk's triangles that reach these rows, four tests at a time:
      // in each 32-bit lane (first row, last row), last >= rowBegin and first < rowEnd.
      static_assert(kChunkTriangles == 32, "a mask bit per triangle");
      const __m128i before = _mm_set1_epi16(static_cast<int16_t>(rowBegin - 1));
      const __m128i after = _mm_set1_epi16(static_cast<int16_t>(std::min(rowEnd, 32767)));
      uint32_t reach = 0;
      for (int k = 0; k < 8; ++k) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.rows + (c + k * 4) * 2));
        const __m128i both = _mm_and_si128(_mm_cmpgt_epi16(r, before), _mm_slli_epi32(_mm_cmplt_epi16(r, after), 16));
        reach |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(both))) << (k * 4);
      }
      // Their corners and vertices (other threads' vertex runs wrote them,
      // into their caches) on their way to this one's.
      if (job.prepared != nullptr) {
        for (uint32_t r = reach; r != 0; r &= r - 1) {
          const uint32_t t = c + static_cast<uint32_t>(__builtin_ctz(r));
          for (int k = 0; k < 3; ++k) {
            const uint32_t i = idx[t * 3 + k] - job.first;
            if (i >= n) continue;
            _mm_prefetch(reinterpret_cast<const char*>(job.prepared + i), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(job.corners + i), _MM_HINT_T0);
            const char* v = reinterpret_cast<const char*>(job.clip + static_cast<std::size_t>(i) * job.stride);
            _mm_prefetch(v, _MM_HINT_T0);
            _mm_prefetch(v + job.stride * sizeof(float) - 1, _MM_HINT_T0);
          }
        }
      }
      for (; reach != 0; reach &= reach - 1) {
        if (share != nullptr && !share->MayRun()) break;
        draw(c + static_cast<uint32_t>(__builtin_ctz(reach)));
      }
      continue;
    }
#endif
    for (uint32_t t = c; t < end; ++t) {
      if (share != nullptr && !share->MayRun()) break;
      const int16_t* rows = job.rows + t * 2;
      if (rows[1] < rowBegin || rows[0] >= rowEnd) continue;
      draw(t);
    }
  }
  raster.End();
  // The textures are the mesh's or the caller's, not ours.
  for (int s = 0; s < std::max(job.samplerCount, 1); ++s) ctx->SetSampler(s, shader::SamplerBinding{});
}

std::vector<log::Note> Device::TakeNotes() { return impl_->notes.Take(); }

void Device::InitPrograms() {
  impl_->builtinVertex = PrepareEmbedded(kBuiltinVertexProgram, shader::Stage::Vertex, impl_->notes);
  impl_->builtinVertexLights = PrepareEmbedded(kBuiltinVertexProgramLights, shader::Stage::Vertex, impl_->notes);
  impl_->builtinPixel = PrepareEmbedded(kBuiltinPixelProgram, shader::Stage::Pixel, impl_->notes);
  impl_->builtinPixelTextured = PrepareEmbedded(kBuiltinPixelProgramTextured, shader::Stage::Pixel, impl_->notes);
}

void Device::SetSamplers(std::span<const shader::SamplerBinding> samplers) {
  const std::size_t n = std::min<std::size_t>(samplers.size(), shader::kMaxSamplers);
  impl_->samplers.assign(samplers.begin(), samplers.begin() + static_cast<std::ptrdiff_t>(n));
}

int Device::Threads() const { return static_cast<int>(impl_->workers.size()); }

void Device::EndFrame() {
  impl_->NewFrameWork();
  impl_->Presented();
}

void Device::SetQuitRequest(const std::atomic<bool>* flag) { impl_->frame.quit = flag; }

bool Device::HasBuiltinPrograms() const {
  return impl_->builtinVertex && impl_->builtinVertexLights && impl_->builtinPixel && impl_->builtinPixelTextured;
}

// >>stage link

bool ReadsAlpha(const RenderState& state) {
  auto byAlpha = [](Blend blend) {
    return blend != Blend::Zero && blend != Blend::One && blend != Blend::SrcColor && blend != Blend::InvSrcColor &&
           blend != Blend::DestAlpha && blend != Blend::InvDestAlpha && blend != Blend::DestColor &&
           blend != Blend::InvDestColor;
  };
  if (state.alphaCompare != Compare::Always) return true;
  return state.Blends() && (byAlpha(state.blendSource) || byAlpha(state.blendDestination));
}

void StageLink::Make(std::shared_ptr<const shader::PreparedProgram> vs,
                     std::shared_ptr<const shader::PreparedProgram> ps, bool readsAlpha) {
  bound = std::move(vs);
  boundPixel = std::move(ps);
  alphaRead = readsAlpha;
  // The pixel program computes its colour's alpha only where it is read; the
  // vertex program only the components of its outputs the pixel program reads
  // (and the position).
  pixel = alphaRead ? boundPixel : shader::WithoutAlpha(boundPixel);
  vertex = shader::ForPixelProgram(bound, *pixel);
  position = vertex->FindOutput(shader::DeclUsage::Position, 0);
  linkCount = 0;
  varyingCount = 0;
  screenPosition = nullptr;
  face = nullptr;
  const bool vsColoursClamped = vertex->ModelNumber() < 300;
  const bool psColoursClamped = pixel->ModelNumber() < 300;
  for (const shader::IoRegister& in : pixel->Inputs()) {
    if (in.kind == shader::IoKind::ScreenPosition) { screenPosition = &in; continue; }
    if (in.kind == shader::IoKind::Face) { face = &in; continue; }
    if (linkCount == kMaxLinks) break;
    PixelInputLink& link = links[linkCount++];
    link = PixelInputLink{};
    link.input = &in;
    const bool isColor = in.usage == shader::DeclUsage::Color;
    link.clamp01 = isColor && psColoursClamped;
    const shader::IoRegister* out = vertex->FindOutput(in.usage, in.usageIndex);
    // Outputs the vertex program does not write: white diffuse, no specular, (0, 0, 0, 1) otherwise.
    float defaults[4];
    shader::UnwrittenOutput(in.usage, in.usageIndex, defaults);
    if (out == nullptr || varyingCount == kMaxVaryings) {
      link.varyingOffset = -1;
      std::copy(defaults, defaults + 4, link.constant);
      continue;
    }
    int slot = -1;
    for (int s = 0; s < varyingCount; ++s) {
      if (varyings[s].output == out) slot = s;
    }
    if (slot < 0) {
      slot = varyingCount++;
      varyings[slot] = VaryingSource{};
      varyings[slot].output = out;
      std::copy(defaults, defaults + 4, varyings[slot].defaults);
      varyings[slot].clamp01 = isColor && vsColoursClamped;
    }
    link.varyingOffset = slot * 4;
  }
  color = pixel->FindOutput(shader::DeclUsage::Color, 0);
  depthOut = pixel->FindOutput(shader::DeclUsage::Depth, 0);
}

const StageLink& LinkCache::Get(const std::shared_ptr<const shader::PreparedProgram>& vs,
                                const std::shared_ptr<const shader::PreparedProgram>& ps, bool readsAlpha) {
  ++useCounter;
  StageLink* oldest = &slots[0];
  for (StageLink& slot : slots) {
    if (slot.bound == vs && slot.boundPixel == ps && slot.alphaRead == readsAlpha) {
      slot.lastUse = useCounter;
      return slot;
    }
    if (slot.lastUse < oldest->lastUse) oldest = &slot;
  }
  oldest->Make(vs, ps, readsAlpha);
  oldest->lastUse = useCounter;
  return *oldest;
}

// >>draw

bool GroupDraw::Of(const model::Mesh& mesh, std::size_t groupIndex) {
  const model::Group& group = mesh.groups[groupIndex];
  if (!group.visible || group.indexCount < 3) return false;
  if (group.firstIndex > mesh.indices.size() || group.indexCount > mesh.indices.size() - group.firstIndex) return false;
  material = group.material < mesh.materials.size() ? &mesh.materials[group.material] : nullptr;
  texture = nullptr;
  if (material != nullptr && material->texture >= 0 &&
      static_cast<std::size_t>(material->texture) < mesh.textures.size()) {
    const model::Texture& t = mesh.textures[material->texture];
    if (t.width > 0 && t.height > 0 && t.rgba.size() >= static_cast<std::size_t>(t.width) * t.height * 4) {
      texture = &t;
    }
  }
  indices = mesh.indices.data() + group.firstIndex;
  triangleIndexCount = group.indexCount - group.indexCount % 3;
  // The group's vertex range, as kept with the mesh (found here for a mesh
  // without ranges); a triangle with a corner outside it is not drawn.
  const model::VertexRange* ranges = model::VertexRangesOf(mesh);
  const model::VertexRange range = ranges != nullptr ? ranges[groupIndex] : model::RangeOf(mesh, group);
  if (range.count == 0 || range.first > mesh.vertices.size() || range.count > mesh.vertices.size() - range.first) {
    return false;
  }
  first = range.first;
  rangeCount = static_cast<int>(range.count);
  return true;
}

namespace {

MaterialConstants ConstantsOf(const GroupDraw& group) {
  MaterialConstants mc;
  if (const model::Material* material = group.material) {
    std::copy(material->diffuse, material->diffuse + 4, mc.diffuse);
    std::copy(material->ambient, material->ambient + 3, mc.ambient);
    std::copy(material->specular, material->specular + 3, mc.specular);
    std::copy(material->emissive, material->emissive + 3, mc.emissive);
    mc.power = material->power;
    mc.vertexColors = material->vertexColors;
  }
  mc.textured = group.texture != nullptr;
  return mc;
}

// Lantern's vertices are 36 bytes: position, normal, uv, colour, read four
// vertices at a time in SIMD below.
static_assert(sizeof(model::Vertex) == 36 && offsetof(model::Vertex, normal) == 12 &&
              offsetof(model::Vertex, uv) == 24 && offsetof(model::Vertex, color) == 32);

// One input's component lanes (nullptr where the program does not read it).
struct InputLanes {
  float* c[4] = {};
  void Put(int i, float x, float y, float z, float w) const {
    if (c[0]) c[0][i] = x;
    if (c[1]) c[1][i] = y;
    if (c[2]) c[2][i] = z;
    if (c[3]) c[3][i] = w;
  }
#if defined(__SSE2__)
  void Put4(int i, __m128 x, __m128 y, __m128 z, __m128 w) const {
    if (c[0]) _mm_storeu_ps(c[0] + i, x);
    if (c[1]) _mm_storeu_ps(c[1] + i, y);
    if (c[2]) _mm_storeu_ps(c[2] + i, z);
    if (c[3]) _mm_storeu_ps(c[3] + i, w);
  }
#endif
};

// 0xAARRGGBB to (r, g, b, a) in 0..1.
inline float ColorChannel(uint32_t c, int shift) { return ((c >> shift) & 0xFF) / 255.0f; }

// Lantern's vertices into the vertex program's declared inputs, `n` lanes from `src`.
void PutVertexInputs(shader::ExecutionContext& vctx, const shader::PreparedProgram& vs, const model::Vertex* src,
                     int n) {
  for (const shader::IoRegister& in : vs.Inputs()) {
    if (in.kind != shader::IoKind::Semantic || in.usageIndex != 0) continue;
    const shader::DeclUsage usage = in.usage;
    if (usage != shader::DeclUsage::Position && usage != shader::DeclUsage::Normal &&
        usage != shader::DeclUsage::TexCoord && usage != shader::DeclUsage::Color) {
      continue;  // not in Lantern's vertices: stays (0, 0, 0, 1)
    }
    InputLanes lanes;
    for (int c = 0; c < 4; ++c) {
      if (in.mask & (1u << c)) lanes.c[c] = vctx.InputLanes(in, c);
    }
    int i = 0;
#if defined(__SSE2__)
    // Four vertices at a time: four 16-byte rows of the vertices, transposed.
    // Every row lies inside its vertex (offsets 0, 12 and 20 of 36 bytes).
    const int offset = usage == shader::DeclUsage::Position ? 0 : usage == shader::DeclUsage::Normal ? 3 : 5;
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      const float* v = reinterpret_cast<const float*>(src + i) + offset;
      __m128 r0 = _mm_loadu_ps(v), r1 = _mm_loadu_ps(v + 9), r2 = _mm_loadu_ps(v + 18), r3 = _mm_loadu_ps(v + 27);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      if (usage == shader::DeclUsage::TexCoord) {
        lanes.Put4(i, r1, r2, zero, one);  // normal.z, u, v, colour
      } else if (usage == shader::DeclUsage::Color) {
        const __m128i c = _mm_castps_si128(r3), byte = _mm_set1_epi32(0xFF);
        const __m128 scale = _mm_set1_ps(255.0f);
        auto channel = [&](int shift) {
          return _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(c, shift), byte)), scale);
        };
        lanes.Put4(i, channel(16), channel(8), channel(0), channel(24));
      } else {
        lanes.Put4(i, r0, r1, r2, one);
      }
    }
#endif
    for (; i < n; ++i) {
      const model::Vertex& v = src[i];
      switch (usage) {
        case shader::DeclUsage::Position: lanes.Put(i, v.position[0], v.position[1], v.position[2], 1); break;
        case shader::DeclUsage::Normal: lanes.Put(i, v.normal[0], v.normal[1], v.normal[2], 1); break;
        case shader::DeclUsage::TexCoord: lanes.Put(i, v.uv[0], v.uv[1], 0, 1); break;
        default:
          lanes.Put(i, ColorChannel(v.color, 16), ColorChannel(v.color, 8), ColorChannel(v.color, 0),
                    ColorChannel(v.color, 24));
          break;
      }
    }
  }
}

// Lanes for the input components Lantern's vertices do not have (w of the
// position and normal, z and w of the texture coordinates), as long as a run
// and a block past it.
template <std::size_t N>
constexpr std::array<float, N> Filled(float value) {
  std::array<float, N> lanes{};
  for (float& v : lanes) v = value;
  return lanes;
}
constexpr std::size_t kFilledLanes = 256 + 16;
alignas(64) constexpr std::array<float, kFilledLanes> kOnes = Filled<kFilledLanes>(1.0f);
alignas(64) constexpr std::array<float, kFilledLanes> kZeros{};

// Points the compiled vertex program's inputs straight at the mesh's vertex
// lanes from vertex `first` on (no copy), for a run of up to `run` vertices
// (the next run's lanes are fetched into the cache meanwhile); false (every input back on the context's own lanes) when the mesh has no
// lanes or the runs go to the interpreter: then PutVertexInputs copies.
bool ReadVertexLanes(shader::ExecutionContext& vctx, const shader::PreparedProgram& vs, const model::Mesh& mesh,
                     std::size_t first, std::size_t run) {
  const model::VertexLanes& lanes = mesh.lanes;
  bool direct = lanes.count == mesh.vertices.size() && first < lanes.count;
  unsigned read = 0;  // bit k: component k of the lanes
  for (const shader::IoRegister& in : vs.Inputs()) {
    if (!direct) break;
    if (in.kind != shader::IoKind::Semantic || in.usageIndex != 0) continue;
    // The first of the usage's lanes, and how many it has (the rest are constant).
    int from = 0, have = 0;
    float rest[2] = {1, 1};
    switch (in.usage) {
      case shader::DeclUsage::Position: from = 0, have = 3; break;
      case shader::DeclUsage::Normal: from = 3, have = 3; break;
      case shader::DeclUsage::TexCoord: from = 6, have = 2, rest[0] = 0; break;
      case shader::DeclUsage::Color: from = 8, have = 4; break;
      default: continue;  // not in Lantern's vertices: stays (0, 0, 0, 1)
    }
    for (int c = 0; c < 4 && direct; ++c) {
      if ((in.mask & (1u << c)) == 0) continue;
      const float* source = c < have ? lanes.Component(from + c) + first
                                     : (rest[c - have] == 0 ? kZeros.data() : kOnes.data());
      if (c < have) read |= 1u << (from + c);
      direct = vctx.ReadInputFrom(in, c, source);
    }
  }
  if (direct) {
#if defined(__SSE2__)
    // The next run's lanes on their way to the cache while this run's program runs.
    const std::size_t next = first + run, end = std::min(next + run, lanes.count);
    for (int k = 0; k < model::VertexLanes::kComponents && next < end; ++k) {
      if ((read & (1u << k)) == 0) continue;
      const char* from = reinterpret_cast<const char*>(lanes.Component(k) + next);
      const char* to = reinterpret_cast<const char*>(lanes.Component(k) + end);
      for (const char* p = from; p < to; p += 64) _mm_prefetch(p, _MM_HINT_T0);
    }
#endif
    return true;
  }
  for (const shader::IoRegister& in : vs.Inputs()) {
    for (int c = 0; c < 4; ++c) {
      if (in.mask & (1u << c)) vctx.ReadInputFrom(in, c, nullptr);
    }
  }
  return false;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define LANTERN_VERTEX_AVX2 1
// TakeVertexOutputs' loop for one source, eight vertices a step (the same
// values: its lanes, limited to 0..1 as maxps and minps, or its value where a
// component has none); returns the vertices done, a multiple of eight.
__attribute__((target("avx2"))) int TakeLanesAvx2(const float* const lanes[4], const float value[4], bool clamp01,
                                                  float* out, int stride, int n) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 r[4];
    for (int c = 0; c < 4; ++c) {
      if (lanes[c] == nullptr) {
        r[c] = _mm256_set1_ps(value[c]);
        continue;
      }
      r[c] = _mm256_loadu_ps(lanes[c] + i);
      if (clamp01) r[c] = _mm256_min_ps(_mm256_max_ps(r[c], zero), one);
    }
    // Each 128-bit half transposed: vertices i..i+3 in the low halves, i+4..i+7 in the high.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 v[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                         _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
    float* o = out + static_cast<std::size_t>(i) * stride;
    for (int j = 0; j < 4; ++j) {
      _mm_storeu_ps(o + static_cast<std::size_t>(j) * stride, _mm256_castps256_ps128(v[j]));
      _mm_storeu_ps(o + static_cast<std::size_t>(j + 4) * stride, _mm256_extractf128_ps(v[j], 1));
    }
  }
  _mm256_zeroupper();
  return i;
}
#endif

// The position and the linked varyings of `n` vertices, from the vertex program's outputs.
void TakeVertexOutputs(const shader::ExecutionContext& vctx, const StageLink& link, float* clip, int n) {
  const int stride = link.Stride();
  // Four floats of a vertex (the position, or a varying at `at`) from four
  // component sources: output lanes, or one value for every vertex.
  struct Source {
    const float* lanes[4];
    float value[4];
    bool clamp01;
    int at;
  };
  Source sources[1 + kMaxVaryings] = {};
  int count = 0;
  {
    Source& p = sources[count++];
    for (int c = 0; c < 4; ++c) p.lanes[c] = vctx.OutputLanes(*link.position, c);
    p.clamp01 = false;
    p.at = 0;
  }
  for (int s = 0; s < link.varyingCount; ++s) {
    const VaryingSource& varying = link.varyings[s];
    Source& v = sources[count++];
    for (int c = 0; c < 4; ++c) {
      const bool written = (varying.output->mask & (1u << c)) != 0;
      v.lanes[c] = written ? vctx.OutputLanes(*varying.output, c) : nullptr;
      v.value[c] = varying.defaults[c];
    }
    v.clamp01 = varying.clamp01;
    v.at = 4 + s * 4;
  }
#ifdef LANTERN_VERTEX_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  for (int k = 0; k < count; ++k) {
    const Source& source = sources[k];
    float* out = clip + source.at;
    int i = 0;
#ifdef LANTERN_VERTEX_AVX2
    if (avx2) i = TakeLanesAvx2(source.lanes, source.value, source.clamp01, out, stride, n);
#endif
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    for (; i + 4 <= n; i += 4) {
      __m128 r[4];
      for (int c = 0; c < 4; ++c) {
        if (source.lanes[c] == nullptr) {
          r[c] = _mm_set1_ps(source.value[c]);
          continue;
        }
        r[c] = _mm_loadu_ps(source.lanes[c] + i);
        // As Clamp01: maxps gives its second operand for NaN, so NaN becomes 0.
        if (source.clamp01) r[c] = _mm_min_ps(_mm_max_ps(r[c], zero), one);
      }
      _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
      for (int j = 0; j < 4; ++j) _mm_storeu_ps(out + static_cast<std::size_t>(i + j) * stride, r[j]);
    }
#endif
    for (; i < n; ++i) {
      float* v = out + static_cast<std::size_t>(i) * stride;
      for (int c = 0; c < 4; ++c) {
        if (source.lanes[c] == nullptr) {
          v[c] = source.value[c];
        } else {
          v[c] = source.clamp01 ? Clamp01(source.lanes[c][i]) : source.lanes[c][i];
        }
      }
    }
  }
}

}  // namespace

// Every vertex's results depend on that vertex alone, whichever thread and
// run computes it.
bool Device::Impl::VertexRun(Worker& w, const model::Mesh& mesh, const GroupPlan& plan, int run) {
  static_assert(kVertexLanes + 16 <= kFilledLanes, "the constant lanes cover a run and a block");
  const StageLink& link = *plan.link;
  shader::ExecutionContext* vctx = w.vertexContexts.Get(link.vertex, kVertexLanes);
  if (w.vertexConstants.context != vctx || w.vertexConstants.plan != &plan || w.vertexConstants.draw != planDraws) {
    vctx->SetFloatConstants(0, plan.vertexValues.floats);
    vctx->SetIntConstants(0, plan.vertexValues.ints);
    vctx->SetBoolConstants(0, plan.vertexValues.bools);
    w.vertexConstants = {vctx, &plan, planDraws};
  }
  const int start = run * kVertexLanes;
  const int n = std::min(kVertexLanes, plan.group.rangeCount - start);
  if (!w.work.MayRun()) return false;  // the frame's budget is spent, or a quit was asked for
  const model::Vertex* vertices = mesh.vertices.data() + plan.group.first;
  if (!ReadVertexLanes(*vctx, *link.vertex, mesh, plan.group.first + static_cast<std::size_t>(start), kVertexLanes)) {
    PutVertexInputs(*vctx, *link.vertex, vertices + start, n);
#if defined(__SSE2__)
    // The next run's vertices on their way to the cache while this run's program runs.
    const auto* next = reinterpret_cast<const char*>(vertices + start + n);
    const auto* nextEnd = reinterpret_cast<const char*>(vertices + std::min(start + 2 * n, plan.group.rangeCount));
    for (const char* p = next; p < nextEnd; p += 64) _mm_prefetch(p, _MM_HINT_T0);
#endif
  }
  if (!vctx->RunVertices(n)) w.vertexCutShort = true;
  w.work.Add(vctx->LastExecuted(), n);
  TakeVertexOutputs(*vctx, link, plan.clip + static_cast<std::size_t>(start) * link.Stride(), n);
  // Each vertex mapped to the viewport and snapped once, for every triangle and band that uses it.
  const float* const position[4] = {vctx->OutputLanes(*link.position, 0), vctx->OutputLanes(*link.position, 1),
                                    vctx->OutputLanes(*link.position, 2), vctx->OutputLanes(*link.position, 3)};
  Rasterizer::PrepareCorners(position, n, plan.job.viewport, plan.corners + start, plan.prepared + start);
  return true;
}

CullMode CullOf(const GroupDraw& group) {
  return (group.material != nullptr && group.material->doubleSided) ? CullMode::None : CullMode::CounterClockwise;
}

// A triangle that may need clipping can touch any row, one the rasterizer
// rejects whole (outside one plane) none. One wholly inside the
// clip volume that the rasterizer is sure to cull touches none, nor one whose
// pixels are all left or right of the target: its winding or place on screen,
// before snapping, is beyond what snapping (half a subpixel a coordinate) and
// rounding can change.
namespace {

// A triangle's set-up, in the work of drawing a pixel (for cutting bands of
// about equal work).
constexpr float kSetupWork = 8.0f;

}  // namespace

RowSpan Device::Impl::FindTriangleRows(const GroupPlan& plan, uint32_t begin, uint32_t end, int width, int height,
                                       float* work) {
  const GroupDraw& group = plan.group;
  const auto vertexCount = static_cast<uint32_t>(group.rangeCount);
  const float* clip = plan.clip;
  const int stride = plan.link->Stride();
  const CullMode cull = plan.job.cull;
  constexpr float kSubpixel = 1.0f / (1 << Rasterizer::kSubpixelBits);
  auto vertex = [&](uint32_t v) { return clip + static_cast<std::size_t>(v - group.first) * stride; };
  // Rows r[0]..r[1] of triangle t, or none (r[0] > r[1]).
  auto rowsOf = [&](uint32_t t, int16_t* r) {
    r[0] = static_cast<int16_t>(height);
    r[1] = -1;
    float lo = 1e30f, hi = -1e30f, left = 1e30f, right = -1e30f;
    float sx[3], sy[3];
    for (int k = 0; k < 3; ++k) {
      if (group.indices[t * 3 + k] - group.first >= vertexCount) return;  // never drawn (each band skips it)
    }
    // May need clipping: any row, unless wholly outside one plane.
    auto clipped = [&] {
      if (Rasterizer::Rejects(vertex(group.indices[t * 3]), vertex(group.indices[t * 3 + 1]),
                              vertex(group.indices[t * 3 + 2])))
        return;
      r[0] = 0;
      r[1] = static_cast<int16_t>(height);
    };
    // Where its corners are on screen, unless one is outside the clip
    // volume or its guard band (then it may need clipping).
    for (int k = 0; k < 3; ++k) {
      const float* c = vertex(group.indices[t * 3 + k]);
      const float x = c[0], y = c[1], z = c[2], w = c[3];
      const bool inside = w > 1e-5f && z >= 0 && z <= w && std::fabs(y) <= Rasterizer::kGuardBand * w &&
                          std::fabs(x) <= Rasterizer::kGuardBand * w;
      if (!inside) return clipped();
      const float iw = 1.0f / w;
      sx[k] = (1.0f + x * iw) * plan.halfWidth;
      sy[k] = (1.0f - y * iw) * plan.halfHeight;
      lo = std::min(lo, sy[k]);
      hi = std::max(hi, sy[k]);
      left = std::min(left, sx[k]);
      right = std::max(right, sx[k]);
    }
    if (!(lo <= hi) || !(left <= right)) return clipped();
    if (right < -1.0f || left > width + 1.0f) return;  // no pixel centre of the target between
    // Twice the area, > 0 clockwise (y grows downward), as the rasterizer's.
    const float x1 = sx[1] - sx[0], y1 = sy[1] - sy[0], x2 = sx[2] - sx[0], y2 = sy[2] - sy[0];
    const float p = x1 * y2, q = x2 * y1;
    const float area = p - q;
    const uint32_t i0 = group.indices[t * 3] - group.first, i1 = group.indices[t * 3 + 1] - group.first,
                   i2 = group.indices[t * 3 + 2] - group.first;
    if ((plan.prepared[i0] & plan.prepared[i1] & plan.prepared[i2]) != 0) {
      // Drawn from its snapped corners (DrawCorners): culled and bounded exactly.
      const Rasterizer::Corner &c0 = plan.corners[i0], &c1 = plan.corners[i1], &c2 = plan.corners[i2];
      if (Rasterizer::Culls(c0, c1, c2, cull)) return;
      const PixelBox box = Rasterizer::CentresBox(c0, c1, c2);
      if (box.x1 <= 0 || box.x0 >= width || box.y1 <= 0 || box.y0 >= height || box.Empty()) return;
      r[0] = static_cast<int16_t>(std::max(box.y0, 0));
      r[1] = static_cast<int16_t>(std::min(box.y1, height) - 1);
    } else {
      if (cull != CullMode::None) {
        const float slack = 4 * kSubpixel * (std::fabs(x1) + std::fabs(y1) + std::fabs(x2) + std::fabs(y2)) +
                            4 * kSubpixel * kSubpixel + 1e-5f * (std::fabs(p) + std::fabs(q));
        if (cull == CullMode::CounterClockwise ? area < -slack : area > slack) return;
      }
      r[0] = static_cast<int16_t>(std::clamp(std::floor(lo) - 1.0f, -1.0f, static_cast<float>(height)));
      r[1] = static_cast<int16_t>(std::clamp(std::ceil(hi) + 1.0f, -1.0f, static_cast<float>(height)));
    }
    // Its work, spread evenly over its rows: a set-up and its pixels.
    const int from = std::max<int>(r[0], 0), to = std::min<int>(r[1], height - 1);
    if (work != nullptr && from <= to) {
      const float perRow = (kSetupWork + 0.5f * std::min(std::fabs(area), 1e7f)) / static_cast<float>(to - from + 1);
      work[from] += perRow;
      work[to + 1] -= perRow;
    }
  };
  RowSpan all{height, -1};
  int16_t chunkLo = static_cast<int16_t>(height), chunkHi = -1;
  for (uint32_t t = begin; t < end; ++t) {
    int16_t* r = &plan.rows[t * 2];
    rowsOf(t, r);
    if (r[0] <= r[1]) {
      chunkLo = std::min(chunkLo, r[0]);
      chunkHi = std::max(chunkHi, r[1]);
    }
    if ((t + 1) % kChunkTriangles == 0 || t + 1 == end) {
      if (plan.chunkRows != nullptr) {
        int16_t* c = &plan.chunkRows[(t / kChunkTriangles) * 2];
        c[0] = chunkLo;
        c[1] = chunkHi;
      }
      all.Add(chunkLo, chunkHi);
      chunkLo = static_cast<int16_t>(height);
      chunkHi = -1;
    }
  }
  return all;
}

namespace {

// Vertices and triangles below which a draw's vertex stage and rows are done
// on the drawing thread alone, and rows its triangles' chunks reach below
// which its bands are too: handing them to the others would cost more than it
// saves. (A draw of few vertices but more triangles, as a detailed box, has
// its rows, the larger part, shared in small tasks.)
constexpr int kParallelVertices = 512;
constexpr uint32_t kParallelTriangles = 4 * kChunkTriangles;
constexpr int kParallelRows = 64;
// Bands a draw's reached rows are cut into per drawing thread. Each band sets
// up again every triangle it touches and runs every group's set-up (and ends
// each group with a part-filled batch), so more bands balance the threads'
// work better, also when the machine runs other work and a thread is late or
// held up, but add to it. With bands cut on what the last frame measured, one
// a thread did best on the corpus models (many groups), three on the demo's
// single group (bench_model_frame, bench_device on 15 threads, on a machine
// busy with other work).
constexpr int kBandsPerThread = 1;
constexpr int kBandsPerThreadOneGroup = 3;

}  // namespace

void Device::Impl::BindEverywhere() {
  auto known = [&](const shader::PreparedProgram* program) {
    return std::find(boundEverywhere, boundEverywhere + boundEverywhereCount, program) !=
           boundEverywhere + boundEverywhereCount;
  };
  bool all = binds.load(std::memory_order_relaxed) == boundAt;
  for (int p = 0; p < planCount && all; ++p) all = known(plans[p].link->vertex.get()) && known(plans[p].link->pixel.get());
  if (all) return;
  // Binding allocates: done here, not by whichever thread first draws a part.
  for (auto& worker : workers) {
    for (int p = 0; p < planCount; ++p) {
      worker->vertexContexts.Get(plans[p].link->vertex, kVertexLanes);
      worker->pixelContexts.Get(plans[p].link->pixel, QuadBatch::kLanes);
    }
  }
  // What every cache holds now (a draw with more programs than a cache holds
  // has pushed some of its own out again).
  boundEverywhereCount = 0;
  for (int p = 0; p < planCount; ++p) {
    for (int stage = 0; stage < 2; ++stage) {
      const shader::PreparedProgram* program = stage == 0 ? plans[p].link->vertex.get() : plans[p].link->pixel.get();
      if (known(program) || boundEverywhereCount == 2 * kContextsPerStage) continue;
      bool everywhere = true;
      for (auto& worker : workers) {
        everywhere = everywhere && (stage == 0 ? worker->vertexContexts : worker->pixelContexts).Holds(program);
      }
      if (everywhere) boundEverywhere[boundEverywhereCount++] = program;
    }
  }
  boundAt = binds.load(std::memory_order_relaxed);
}

int Device::Impl::PlanOf(int index, int GroupPlan::*first) const {
  int lo = 0, hi = planCount - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (plans[static_cast<std::size_t>(mid)].*first <= index) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

void Device::Impl::StopAt(int plan) {
  int seen = firstStopped.load(std::memory_order_relaxed);
  while (plan < seen && !firstStopped.compare_exchange_weak(seen, plan, std::memory_order_relaxed)) {
  }
}

void Device::Impl::FillRasterJob(GroupPlan& plan, const RenderState& state, const Viewport& viewport,
                                 uint32_t* pixels, float* depth) {
  const GroupDraw& group = plan.group;
  const StageLink& link = *plan.link;
  RasterJob& job = plan.job;
  job = RasterJob{};
  if (group.texture != nullptr) {  // (an untextured group's sampler reads no texture: left as it was)
    plan.samplerTexture = shader::Texture{};
    plan.samplerTexture.type = shader::TextureType::Texture2D;
    plan.samplerTexture.levelCount = 1;
    plan.samplerTexture.faces[0][0] = {group.texture->width, group.texture->height, 1, group.texture->rgba.data()};
    job.sampler.texture = &plan.samplerTexture;
  }
  job.sampler.state.magFilter = shader::TextureFilter::Linear;
  job.sampler.state.minFilter = shader::TextureFilter::Linear;
  job.samplers = samplers.data();
  job.samplerCount = static_cast<int>(samplers.size());
  job.viewport = viewport;
  job.stride = link.Stride();
  job.first = group.first;
  job.indices = group.indices;
  job.indexCount = group.triangleIndexCount;
  job.cull = CullOf(group);
  job.varyingFloats = link.VaryingFloats();
  job.pixelProgram = &link.pixel;
  job.constants = plan.pixelValues.floats.data();
  job.constantCount = static_cast<int>(plan.pixelValues.floats.size() / 4);
  job.intConstants = plan.pixelValues.ints.data();
  job.intCount = static_cast<int>(plan.pixelValues.ints.size() / 4);
  job.boolConstants = plan.pixelValues.bools.data();
  job.boolCount = static_cast<int>(plan.pixelValues.bools.size());
  job.links = link.links;
  job.linkCount = link.linkCount;
  job.screenPosition = link.screenPosition;
  job.face = link.face;
  job.color = link.color;
  job.depthOut = link.depthOut;
  job.pixels = pixels;
  job.depth = depth;
  job.pitch = viewport.width;
  job.state = state;
  job.frame = &frame;
}

void Device::Impl::CutBands(const model::Mesh& mesh, int bands, int height, int* starts) {
  const int lo = std::max(reachedLo.load(std::memory_order_relaxed), 0) & ~1;
  const int hi = std::min(reachedHi.load(std::memory_order_relaxed), height - 1);
  starts[0] = lo;
  if (lo > hi) {
    std::fill(starts, starts + bands + 1, lo);
    return;
  }
  // The work of each reached row, every thread's added (rowWork holds changes
  // from row to row, none before lo).
  std::fill(rowTotals.begin() + lo, rowTotals.begin() + hi + 1, 0.0f);
  for (auto& worker : workers) {
    if (worker->rowWorkDraw != draws) continue;
    const float* work = worker->rowWork.data();
    for (int y = lo; y <= hi; ++y) rowTotals[static_cast<std::size_t>(y)] += work[y];
  }
  const bool learnt = factorMesh == &mesh && factorHeight == height;
  double total = 0, perRow = 0;
  for (int y = lo; y <= hi; ++y) {
    perRow += rowTotals[static_cast<std::size_t>(y)];
    rowTotals[static_cast<std::size_t>(y)] = static_cast<float>(std::max(perRow, 0.0));
    total += std::max(perRow, 0.0) * (learnt ? rowFactor[static_cast<std::size_t>(y)] : 1.0f);
  }
  int b = 1;
  if (total > 0) {
    // Cut where the work so far passes the next share (bands start on even rows).
    double sum = 0;
    for (int y = lo; y <= hi && b < bands; ++y) {
      sum += rowTotals[static_cast<std::size_t>(y)] * (learnt ? rowFactor[static_cast<std::size_t>(y)] : 1.0f);
      if (sum >= total * b / bands && (y + 1) % 2 == 0 && y + 1 > starts[b - 1]) starts[b++] = y + 1;
    }
  } else {
    // No work known (triangles that may need clipping): rows of about equal number.
    const int rows = (((hi - lo + 1) + bands - 1) / bands + 1) & ~1;
    for (; b < bands && lo + b * rows <= hi; ++b) starts[b] = lo + b * rows;
  }
  for (; b <= bands; ++b) starts[b] = hi + 1;
}

void Device::Impl::LearnBandCosts(const model::Mesh& mesh, int bands, int height) {
  const bool same = factorMesh == &mesh && factorHeight == height;
  factorMesh = &mesh;
  factorHeight = height;
  if (!same) std::fill(rowFactor.begin(), rowFactor.begin() + height, 1.0f);
  double seconds = 0, work = 0;
  for (int b = 0; b < bands; ++b) {
    seconds += bandSeconds[static_cast<std::size_t>(b)];
    for (int y = bandStart[b]; y < bandStart[b + 1]; ++y) work += rowTotals[static_cast<std::size_t>(y)];
  }
  if (!(seconds > 0) || !(work > 0)) return;
  const double perWork = seconds / work;
  for (int b = 0; b < bands; ++b) {
    double bandWork = 0;
    for (int y = bandStart[b]; y < bandStart[b + 1]; ++y) bandWork += rowTotals[static_cast<std::size_t>(y)];
    if (!(bandWork > 0)) continue;
    // Halfway to what this frame measured: a band a busy machine delayed once moves the cuts only a little.
    const auto factor = static_cast<float>(std::clamp(bandSeconds[static_cast<std::size_t>(b)] / bandWork / perWork, 0.25, 4.0));
    for (int y = bandStart[b]; y < bandStart[b + 1]; ++y) {
      float& f = rowFactor[static_cast<std::size_t>(y)];
      f = same ? 0.5f * (f + factor) : factor;
    }
  }
}

bool Device::Impl::DrawPlans(const model::Mesh& mesh, int width, int height) {
  ++planDraws;
  // Where each plan's vertices and rows go.
  std::size_t clipFloats = 0, rowCount = 0, chunkCount = 0;
  int runs = 0, rowTasks = 0;
  // One thread does the groups one after the other in the same scratch.
  const bool oneThread = workers.size() == 1;
  int totalVertices = 0;
  uint32_t totalTriangles = 0;
  for (int p = 0; p < planCount; ++p) {
    const GroupPlan& plan = plans[p];
    const std::size_t floats = static_cast<std::size_t>(plan.group.rangeCount) * plan.link->Stride();
    const uint32_t triangles = plan.group.triangleIndexCount / 3;
    totalVertices += plan.group.rangeCount;
    totalTriangles += triangles;
    if (oneThread) {
      clipFloats = std::max(clipFloats, floats);
      rowCount = std::max<std::size_t>(rowCount, triangles);
    } else {
      clipFloats += floats;
      rowCount += triangles;
    }
  }
  if (clipVertices.size() < clipFloats) clipVertices.resize(clipFloats);
  std::size_t vertices = 0;
  for (int p = 0; p < planCount; ++p) {
    const auto range = static_cast<std::size_t>(plans[p].group.rangeCount);
    vertices = oneThread ? std::max(vertices, range) : vertices + range;
  }
  if (vertexCorners.size() < vertices) {
    vertexCorners.resize(vertices);
    cornerPrepared.resize(vertices);
  }
  if (triangleRows.size() < rowCount * 2) triangleRows.resize(rowCount * 2);
  const std::size_t chunksNeeded = oneThread ? 0 : rowCount / kChunkTriangles + planCount;
  if (chunkRows.size() < chunksNeeded * 2) chunkRows.resize(chunksNeeded * 2);
  // About two tasks of the rows step a thread, in whole chunks.
  const uint32_t perTask = totalTriangles / (2 * static_cast<uint32_t>(workers.size()));
  rowTaskTriangles = std::clamp<uint32_t>((perTask + kChunkTriangles - 1) / kChunkTriangles * kChunkTriangles,
                                          kChunkTriangles, kMaxRowTaskTriangles);
  clipFloats = rowCount = vertices = 0;
  for (int p = 0; p < planCount; ++p) {
    GroupPlan& plan = plans[p];
    const uint32_t triangles = plan.group.triangleIndexCount / 3;
    plan.clip = clipVertices.data() + clipFloats;
    plan.corners = vertexCorners.data() + vertices;
    plan.prepared = cornerPrepared.data() + vertices;
    plan.halfWidth = width * 0.5f;
    plan.halfHeight = height * 0.5f;
    plan.rows = triangleRows.data() + rowCount * 2;
    plan.chunkRows = oneThread ? nullptr : chunkRows.data() + chunkCount * 2;
    plan.firstRun = runs;
    plan.firstRowTask = rowTasks;
    plan.runCount = (plan.group.rangeCount + kVertexLanes - 1) / kVertexLanes;
    runs += plan.runCount;
    plan.rowTaskCount = static_cast<int>((triangles + rowTaskTriangles - 1) / rowTaskTriangles);
    rowTasks += plan.rowTaskCount;
    if (!oneThread) {
      vertices += static_cast<std::size_t>(plan.group.rangeCount);
      clipFloats += static_cast<std::size_t>(plan.group.rangeCount) * plan.link->Stride();
      rowCount += triangles;
      chunkCount += (triangles + kChunkTriangles - 1) / kChunkTriangles;
    }
    plan.job.clip = plan.clip;
    plan.job.corners = plan.corners;
    plan.job.prepared = plan.prepared;
    plan.job.rows = plan.rows;
    plan.job.chunkRows = plan.chunkRows;
    plan.job.vertexCount = static_cast<uint32_t>(plan.group.rangeCount);
  }
  firstStopped.store(planCount, std::memory_order_relaxed);
  if (oneThread) {
    Worker& w = *workers[0];
    w.vertexContexts.Get(plans[0].link->vertex, kVertexLanes);
    w.pixelContexts.Get(plans[0].link->pixel, QuadBatch::kLanes);
    for (int p = 0; p < planCount; ++p) {
      GroupPlan& plan = plans[p];
      const int planRuns = (plan.group.rangeCount + kVertexLanes - 1) / kVertexLanes;
      bool ran = true;
      for (int r = 0; r < planRuns && ran; ++r) ran = VertexRun(w, mesh, plan, r);
      if (!ran) {
        StopAt(p);
        break;
      }
      const uint32_t triangles = plan.group.triangleIndexCount / 3;
      FindTriangleRows(plan, 0, triangles, width, height, nullptr);
      w.RunBand(plan.job, 0, height);
      if (!w.work.MayRun()) break;
    }
  } else {
    // The job's indices: the vertex runs and the rows' tasks (phase 0; the
    // rows of a group wait for that group's vertex runs alone), then the
    // bands (phase 1), each clearing its rows of the clear left for this
    // draw first. Bands cut ahead (by the last draw of this mesh) are in the
    // same phase and wait for each group's rows alone. A small draw has its
    // vertex runs and rows done by index 0 alone (handing them to the others
    // would cost more than it saves).
    BindEverywhere();
    ++draws;
    struct Steps {
      Impl* im;
      const model::Mesh* mesh;
      int runs, rowTasks, bands, width, height;
      uint64_t draw;
      bool few;  // index 0 does every vertex run and every row task
      bool clearing;  // each band first clears its rows of the clear left for this draw
      bool ahead;  // the bands were cut by the last draw: each waits for each group's rows alone
      int firstRows, firstBand;
      // A group's step counted done however it ends (a failure too): what waits for it goes on.
      struct Ended {
        std::atomic<int>& done;
        int all;
        ~Ended() {
          if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == all) done.notify_all();
        }
      };
      // A rows task counted among the draw's, however it ends: with bands
      // cut ahead, the first band done cuts the next draw's bands once all are.
      struct RowsCounted {
        std::atomic<int>& done;
        ~RowsCounted() { done.fetch_add(1, std::memory_order_acq_rel); }
      };
      // Step k of the vertex runs (k < runs) and then the rows' tasks.
      void Step(Worker& w, int k) const {
        if (k < runs) {
          const int p = im->PlanOf(k, &GroupPlan::firstRun);
          // The group's rows wait for it.
          Ended ended{im->runsDone[p], im->plans[p].runCount};
          if (p >= im->firstStopped.load(std::memory_order_relaxed)) return;
          if (!im->VertexRun(w, *mesh, im->plans[p], k - im->plans[p].firstRun)) im->StopAt(p);
          return;
        }
        k -= runs;
        const int p = im->PlanOf(k, &GroupPlan::firstRowTask);
        const GroupPlan& plan = im->plans[p];
        Ended ended{im->rowsDone[p], plan.rowTaskCount};  // the bands cut ahead wait for it
        RowsCounted counted{im->rowTasksDone};            // before `ended` is raised
        if (p >= im->firstStopped.load(std::memory_order_relaxed)) return;
        // Its vertex runs were all taken before this (lower indices): they end soon.
        WaitForAtLeast(im->runsDone[p], plan.runCount);
        if (p >= im->firstStopped.load(std::memory_order_relaxed)) return;
        const uint32_t begin = static_cast<uint32_t>(k - plan.firstRowTask) * im->rowTaskTriangles;
        const uint32_t end = std::min(begin + im->rowTaskTriangles, plan.group.triangleIndexCount / 3);
        if (w.rowWorkDraw != draw) {  // this thread's first rows of the draw
          std::fill(w.rowWork.begin(), w.rowWork.begin() + height + 1, 0.0f);
          w.rowWorkDraw = draw;
        }
        const RowSpan span = FindTriangleRows(plan, begin, end, width, height, w.rowWork.data());
        if (span.lo > span.hi) return;
        int lo = im->reachedLo.load(std::memory_order_relaxed);
        while (span.lo < lo && !im->reachedLo.compare_exchange_weak(lo, span.lo, std::memory_order_relaxed)) {
        }
        int hi = im->reachedHi.load(std::memory_order_relaxed);
        while (span.hi > hi && !im->reachedHi.compare_exchange_weak(hi, span.hi, std::memory_order_relaxed)) {
        }
      }
    };
    // kBandsPerThread bands a thread (for a single group kBandsPerThreadOneGroup), at least two rows each.
    const int perThread = planCount == 1 ? kBandsPerThreadOneGroup : kBandsPerThread;
    const int bands = std::clamp(static_cast<int>(workers.size()) * perThread, 1, std::max(height / 2, 1));
    const bool few = totalVertices < kParallelVertices && totalTriangles < kParallelTriangles;
    // The last shared draw was of this mesh at this size: its cut serves this
    // one, and the bands need not wait for every group's rows.
    const bool ahead = !few && cutAhead && factorMesh == &mesh && factorHeight == height && cutBands == bands;
    Steps steps{this, &mesh, runs, rowTasks, bands, width, height, draws, few, clearPending, ahead, 0, 0};
    steps.firstRows = few ? 1 : runs;
    steps.firstBand = steps.firstRows + (few ? 0 : rowTasks);
    if (runsDoneCapacity < planCount) {
      runsDone = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(planCount));
      rowsDone = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(planCount));
      runsDoneCapacity = planCount;
    }
    for (int p = 0; p < planCount; ++p) {
      runsDone[p].store(0, std::memory_order_relaxed);
      rowsDone[p].store(0, std::memory_order_relaxed);
    }
    rowTasksDone.store(0, std::memory_order_relaxed);
    bandsDone.store(0, std::memory_order_relaxed);
    nextCutMade = false;
    reachedLo.store(height, std::memory_order_relaxed);
    reachedHi.store(-1, std::memory_order_relaxed);
    if (bandStart.size() < static_cast<std::size_t>(bands) + 1) {
      bandStart.resize(static_cast<std::size_t>(bands) + 1);
      nextBandStart.resize(static_cast<std::size_t>(bands) + 1);
    }
    if (ahead) {
      // The first and last band reach the target's edges: the rows reached
      // this time are not known yet.
      bandStart[0] = 0;
      bandStart[static_cast<std::size_t>(bands)] = height;
    }
    if (rowTotals.size() < static_cast<std::size_t>(height)) {
      rowTotals.resize(static_cast<std::size_t>(height));
      rowFactor.resize(static_cast<std::size_t>(height), 1.0f);
    }
    if (bandSeconds.size() < static_cast<std::size_t>(bands)) bandSeconds.resize(static_cast<std::size_t>(bands));
    for (auto& worker : workers) {
      if (worker->rowWork.size() < static_cast<std::size_t>(height) + 1) worker->rowWork.resize(height + 1);
    }
    ParallelJob parallel;
    parallel.task = [](const void* context, int worker, int index) {
      const Steps& s = *static_cast<const Steps*>(context);
      Impl& im = *s.im;
      Worker& w = *im.workers[static_cast<std::size_t>(worker)];
      if (index < s.firstRows) {
        if (!s.few) return s.Step(w, index);
        for (int k = 0; k < s.runs + s.rowTasks; ++k) s.Step(w, k);
        return;
      }
      if (index < s.firstBand) return s.Step(w, s.runs + index - s.firstRows);
      // A band (bandStart, from the rows step's end or cut ahead): every
      // group in order, so each pixel sees them as on one thread.
      index -= s.firstBand;
      const int rowBegin = im.bandStart[index], rowEnd = im.bandStart[index + 1];
      const auto start = std::chrono::steady_clock::now();
      if (s.clearing) {
        // The clear's rows of this band (the first band's also those above
        // every band, the last one's those below), just before it draws them.
        const ClearJob& c = im.pendingClear;
        c.Rows(index == 0 ? c.y0 : std::max(c.y0, rowBegin), index == s.bands - 1 ? c.y1 : std::min(c.y1, rowEnd));
      }
      im.bandSeconds[static_cast<std::size_t>(index)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (rowBegin >= rowEnd) return;
      double waited = 0;  // for the groups' rows: not the band's own time
      for (int p = 0; p < im.firstStopped.load(std::memory_order_relaxed); ++p) {
        if (s.ahead && im.rowsDone[p].load(std::memory_order_acquire) < im.plans[p].rowTaskCount) {
          const auto from = std::chrono::steady_clock::now();
          WaitForAtLeast(im.rowsDone[p], im.plans[p].rowTaskCount);
          waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
          if (p >= im.firstStopped.load(std::memory_order_relaxed)) break;
        }
        if (!w.work.MayRun()) break;
        w.RunBand(im.plans[p].job, rowBegin, rowEnd);
      }
      im.bandSeconds[static_cast<std::size_t>(index)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - waited;
      // The first band done (its thread would only wait for the others now)
      // cuts the next draw's bands from this one's rows, all of which it has
      // waited for; a band cut short by the frame's end leaves the cut as it was.
      const bool whole = im.firstStopped.load(std::memory_order_relaxed) == im.planCount && w.work.MayRun();
      if (s.ahead && whole && im.bandsDone.fetch_add(1, std::memory_order_acq_rel) == 0 &&
          im.rowTasksDone.load(std::memory_order_acquire) == s.rowTasks) {
        im.CutBands(*s.mesh, s.bands, s.height, im.nextBandStart.data());
        im.nextCutMade = true;
      }
    };
    // After the rows: bands of about equal work, from every thread's work per row.
    parallel.phaseEnds = [](const void* context, int phase) {
      const Steps& s = *static_cast<const Steps*>(context);
      if (phase == 0) s.im->CutBands(*s.mesh, s.bands, s.height, s.im->bandStart.data());
    };
    parallel.context = &steps;
    parallel.count = steps.firstBand + bands;
    if (ahead) {
      parallel.phaseEnds = nullptr;  // one phase: the bands wait for each group's rows
    } else {
      parallel.phases = 2;
      parallel.phaseEnd[0] = steps.firstBand;
      parallel.phaseEnd[1] = parallel.count;
    }
    parallel.helpers = workers.size() - 1;
    if (few) {
      // Nothing for the others before the bands: the vertex runs and rows
      // here; the bands too when the triangles reach few rows (and no clear
      // is left to share).
      parallel.task(&steps, 0, 0);
      parallel.phaseEnds(&steps, 0);
      parallel.first = steps.firstBand;
      int reached = 0;
      for (std::size_t c = 0; c < chunkCount; ++c) reached += std::max(chunkRows[c * 2 + 1] - chunkRows[c * 2] + 1, 0);
      if (reached < kParallelRows && !clearPending) parallel.helpers = 0;
    }
    // The clear is done once the job is (by its bands).
    clearPending = false;
    RunParallel(parallel);
    LearnBandCosts(mesh, bands, height);
    // The next draw of this mesh starts its bands with the cut this one made
    // (for a draw not cut ahead, the one it drew with).
    if (ahead && nextCutMade) bandStart.swap(nextBandStart);
    cutAhead = true;
    cutBands = bands;
  }
  bool cutShort = false;
  for (auto& worker : workers) {
    worker->work.Settle();
    if (worker->vertexCutShort && !loggedCutShort) {
      loggedCutShort = true;
      notes.Error("vertex program", "cut short after the instruction limit");
    }
    worker->vertexCutShort = false;
    cutShort = cutShort || worker->stage.cutShort;
    worker->stage.cutShort = false;
  }
  if (cutShort && !loggedPixelCutShort) {
    loggedPixelCutShort = true;
    notes.Error("pixel program", "cut short after the instruction limit");
  }
  return firstStopped.load(std::memory_order_relaxed) == planCount && frame.MayRun();
}

// Per visible group, in the order of `passes` when given: its constants, the
// link of its program pair and its render state (a plan), then the steps of
// all of them (DrawPlans).
int Device::DrawMesh(const model::Mesh& mesh, const std::shared_ptr<const shader::PreparedProgram>& vertexProgram,
                     const std::shared_ptr<const shader::PreparedProgram>& pixelProgram,
                     std::span<const GroupPass> passes) {
  Impl& im = *impl_;
  if (pixels_ == nullptr || !HasBuiltinPrograms()) {
    FinishClear();
    return -1;
  }
  // Lantern's own vertex program for one light (or none) is the faster one.
  const std::shared_ptr<const shader::PreparedProgram>& vs =
      vertexProgram ? vertexProgram : (EnabledLights() > 1 ? im.builtinVertexLights : im.builtinVertex);
  if (vs->FindOutput(shader::DeclUsage::Position, 0) == nullptr) {
    if (!im.loggedNoPosition) {
      im.loggedNoPosition = true;
      im.notes.Error("vertex program", "writes no position; nothing is drawn");
    }
    FinishClear();
    return 0;
  }
  const Viewport viewport{0, 0, width_, height_, 0.0f, 1.0f};
  const std::size_t passCount = passes.empty() ? mesh.groups.size() : passes.size();
  if (im.plans.size() < passCount) {
    im.plans.resize(passCount);
    im.planConstants.resize(passCount * 2 * StageConstants::kFloatRegisters);
  }
  im.planCount = 0;
  // The constants every group shares (the transforms, the light), once.
  Float4 shared[kConstantRegisterCount];
  FillSharedConstants(shared);
  for (std::size_t pass = 0; pass < passCount; ++pass) {
    const std::size_t groupIndex = passes.empty() ? pass : passes[pass].group;
    if (groupIndex >= mesh.groups.size()) continue;
    GroupPlan& plan = im.plans[static_cast<std::size_t>(im.planCount)];
    if (!plan.group.Of(mesh, groupIndex)) continue;
    const GroupDraw& group = plan.group;
    const std::shared_ptr<const shader::PreparedProgram>& ps =
        pixelProgram ? pixelProgram : (group.texture ? im.builtinPixelTextured : im.builtinPixel);
    Float4 constants[kConstantRegisterCount];
    std::copy(shared, shared + kConstantRegisterCount, constants);
    PutMaterial(ConstantsOf(group), constants);
    Float4* vertexConstants = &im.planConstants[static_cast<std::size_t>(im.planCount) * 2 *
                                                StageConstants::kFloatRegisters];
    Float4* pixelConstants = vertexConstants + StageConstants::kFloatRegisters;
    const int vertexFloats = StageFloatConstants(0, !vertexProgram, constants, vertexConstants);
    const int pixelFloats = StageFloatConstants(1, !pixelProgram, constants, pixelConstants);
    // The game's integer and boolean registers go to its own programs; Lantern's
    // looping vertex program counts its lights in i0.
    plan.lightLoop[0] = (vertexFloats - kBuiltinLights) / kLightRegisters;
    plan.lightLoop[1] = kBuiltinLights;
    plan.lightLoop[2] = kLightRegisters;
    plan.lightLoop[3] = 0;
    plan.vertexValues = StageValues{};
    plan.vertexValues.floats = std::span<const float>(&vertexConstants[0].x, vertexFloats * 4);
    if (vertexProgram) {
      plan.vertexValues.SetUser(userConstants_[0]);
    } else if (vs == im.builtinVertexLights) {
      plan.vertexValues.ints = plan.lightLoop;
    }
    plan.pixelValues = StageValues{};
    plan.pixelValues.floats = std::span<const float>(&pixelConstants[0].x, pixelFloats * 4);
    if (pixelProgram) plan.pixelValues.SetUser(userConstants_[1]);
    // A draw has one vertex program and at most two pixel programs, each drawn
    // reading alpha or not: no link of an earlier plan is pushed out of the
    // cache by a later one.
    const RenderState& state = passes.empty() ? renderState_ : passes[pass].state;
    plan.link = &im.stageLinks.Get(vs, ps, ReadsAlpha(state));
    im.FillRasterJob(plan, state, viewport, pixels_, depth_.data());
    ++im.planCount;
  }
  if (im.planCount == 0) {
    FinishClear();
    return 0;
  }
  // DrawPlans does a clear left for this draw with its vertex stage.
  if (!im.DrawPlans(mesh, width_, height_)) return FrameStopped();
  return 0;
}

int Device::FrameStopped() {
  Impl& im = *impl_;
  if (im.frame.Spent() && !im.loggedFrameBudget) {
    im.loggedFrameBudget = true;
    im.notes.Error("frame", "the programs' work passed the frame's budget of " + std::to_string(kFrameWorkBudget) +
                                " instructions x vertices or pixels: the rest of the frame is not drawn");
  }
  return 0;
}

}  // namespace lantern::device
