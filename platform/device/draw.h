// device/draw.h — the drawing scratch of a Device and its program contexts (private).
#ifndef LANTERN_DEVICE_DRAW_H
#define LANTERN_DEVICE_DRAW_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "device/device.h"
#include "device/raster.h"
#include "log/notes.h"
#include "shader/interpreter.h"

namespace lantern::model {
struct Group;
struct Material;
struct Texture;
}  // namespace lantern::model

namespace lantern::device {

// Without branches: maxss returns its second operand when the first is NaN,
// so NaN becomes 0.
inline float Clamp01(float v) {
#if defined(__SSE2__)
  return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(v), _mm_setzero_ps()), _mm_set_ss(1.0f)));
#else
  v = v > 0 ? v : 0.0f;
  return v < 1 ? v : 1.0f;
#endif
}

// A program bound to its execution context. Binding allocates, so contexts are
// kept per program and reused from frame to frame.
struct BoundProgram {
  std::shared_ptr<const shader::PreparedProgram> program;
  std::unique_ptr<shader::ExecutionContext> context;
  uint64_t lastUse = 0;
};

// Where a pixel-program input comes from.
struct PixelInputLink {
  const shader::IoRegister* input = nullptr;
  int varyingOffset = -1;  // first float among the varyings; -1: a constant
  float constant[4] = {0, 0, 0, 1};
  bool clamp01 = false;    // colour inputs of ps 2.x are limited to 0..1
};

// Where a varying comes from in the vertex program's outputs.
struct VaryingSource {
  const shader::IoRegister* output = nullptr;  // nullptr: the defaults
  float defaults[4] = {0, 0, 0, 1};
  bool clamp01 = false;                        // colour outputs of vs 2.x
};

// The program work of the frame being drawn (instructions executed times the
// lanes they ran on), shared by every drawing thread, and whether a quit was
// asked for. Past kFrameWorkBudget, or once a quit is asked for, no more
// program runs start in this frame.
struct alignas(64) FrameWork {
  std::atomic<uint64_t> done{0};
  const std::atomic<bool>* quit = nullptr;
  bool Quitting() const { return quit != nullptr && quit->load(std::memory_order_relaxed); }
  bool Spent() const { return done.load(std::memory_order_relaxed) >= kFrameWorkBudget; }
  bool MayRun() const { return !Spent() && !Quitting(); }
  void Add(int executed, int lanes) {
    done.fetch_add(static_cast<uint64_t>(executed) * static_cast<uint64_t>(lanes), std::memory_order_relaxed);
  }
};

// One drawing thread's part of the frame's work: what it runs is added to the
// shared count a slice at a time (and the rest once its draw is done: Settle),
// so the threads do not all write one cache line for every batch and read it
// for every triangle. A thread stops at its own part plus what the others
// have added, so the frame may pass its budget by a slice a thread.
struct FrameShare {
  static constexpr uint64_t kSlice = kFrameWorkBudget / 256;
  FrameWork* frame = nullptr;
  uint64_t unsent = 0;
  bool MayRun() const {
    return frame->done.load(std::memory_order_relaxed) + unsent < kFrameWorkBudget && !frame->Quitting();
  }
  void Add(int executed, int lanes) {
    unsent += static_cast<uint64_t>(executed) * static_cast<uint64_t>(lanes);
    if (unsent >= kSlice) Settle();
  }
  void Settle() {
    if (unsent != 0) frame->done.fetch_add(unsent, std::memory_order_relaxed);
    unsent = 0;
  }
};

constexpr int kMaxLinks = 32;  // ps_3_0: ten input registers, two semantics packed in each at most

// One varying component a packed batch's program reads: its plane's place in
// QuadBatch::Triangle::planes, and the input lanes it goes to.
struct Interpolant {
  int plane = 0;
  bool clamp01 = false;
  float* lanes = nullptr;
};

// Runs the pixel program over the rasterizer's batches and writes what passes
// (pixel_stage.cpp).
class PixelStage : public QuadSink {
 public:
  void Flush(QuadBatch& batch) override;
  // Whether this stage takes packed batches (Rasterizer::SetPacking): when its
  // program's pixels do not depend on their 2x2 quads, with the samplers bound
  // as `bound` (s0 on; the rest unbound).
  bool Packs(std::span<const shader::SamplerBinding> bound) const;
  // The varying floats its program reads (bit f: float f after the position;
  // of each input, the components the program reads).
  uint64_t ReadFloats() const;
  // To be called once `context`, `links` or `linkCount` are set: the inputs
  // of packed batches, worked out at the first batch after, are then made again.
  void NewInputs() { inputsMade_ = false; }

  shader::ExecutionContext* context = nullptr;
  const PixelInputLink* links = nullptr;
  int linkCount = 0;
  const shader::IoRegister* screenPosition = nullptr;  // vPos
  const shader::IoRegister* face = nullptr;            // vFace
  const shader::IoRegister* color = nullptr;           // oC0
  const shader::IoRegister* depthOut = nullptr;        // oDepth
  uint32_t* pixels = nullptr;
  float* depth = nullptr;
  int pitch = 0;
  RenderState state;
  FrameShare* frame = nullptr;  // this thread's part of the frame's work
  bool cutShort = false;

 private:
  // The components of a link's input its program reads: only those are given.
  unsigned Read(const PixelInputLink& link) const { return context->program()->ComponentsRead(*link.input); }
  // A packed batch: only the covered pixels, the varyings interpolated here.
  void FlushPacked(QuadBatch& batch);
  // The late depth test, alpha test, depth write, blending and colour of the
  // batch's `lanes` lanes after a run.
  void WriteOutputs(const QuadBatch& batch, int lanes);
  // WriteOutputs for colour blended by its alpha over the target.
  void WriteOver(const QuadBatch& batch, int lanes, const float* const ch[4], const float* z,
                 const uint8_t* discarded);
  // The packed batches' inputs (FlushPacked), made once for the context, its links and
  // the batches' varying floats: those interpolated (the ones limited to 0..1 from
  // clampedFrom_ on), and those given one value.
  void MakePackedInputs(int varyingFloats);
  bool inputsMade_ = false;
  int inputsFloats_ = 0;
  Interpolant interpolants_[kMaxLinks * 4];
  int interpolantCount_ = 0, clampedFrom_ = 0;
  struct ConstantInput {
    float* lanes;
    float value;
  };
  ConstantInput constants_[kMaxLinks * 4];
  int constantCount_ = 0;
  // The packed batch's depth was written as it was packed (b.depth is not
  // made), and whether the late depth test still runs.
  bool depthAtPack_ = false;
  bool lateTest_ = true;
  uint32_t colours_[QuadBatch::kLanes];  // the run's colours as 0x00RRGGBB
  float over_[QuadBatch::kLanes][4];     // WriteOver: blue, green, red times alpha, and 1 - alpha
  bool passes_[QuadBatch::kLanes];       // WriteOver: the lane passed the alpha test
};

namespace detail {
// For tests: false sends every program's pixels in 2x2 quads, as a program
// with derivatives gets them, and writes every blended pixel through the
// general per-pixel path; true takes the faster paths where they apply.
// Returns whether they were in use.
bool UseFastPixelPaths(bool fast);
// For tests: the widest lanes the pixel stage's code may take at a time: 16
// (AVX-512), 8 (AVX2) or 4 (its portable code), the processor allowing.
// Returns the lanes it took until now.
int UsePixelLanes(int lanes);
}  // namespace detail

// Programs (and links) each thread keeps bound: a draw has at most two pixel
// programs, each drawn reading its alpha or not, so four pairs; twice that
// for a frame of draws with programs of their own.
constexpr int kContextsPerStage = 8;

// The link of one vertex program's outputs to one pixel program's inputs by
// usage, and the registers each stage reads or writes outside it. Made once
// per program pair and whether alpha is read; it holds the programs, so no
// address can name another program while the link is kept.
struct StageLink {
  std::shared_ptr<const shader::PreparedProgram> bound;       // the vertex program drawn with
  std::shared_ptr<const shader::PreparedProgram> boundPixel;  // the pixel program drawn with
  bool alphaRead = true;  // whether the state reads the pixel's alpha (alpha test, blending by it)
  std::shared_ptr<const shader::PreparedProgram> vertex;  // what runs of the vertex program: what `pixel` reads
  std::shared_ptr<const shader::PreparedProgram> pixel;   // what runs of the pixel program: oC0.w where read
  const shader::IoRegister* position = nullptr;        // the vertex program's, or nullptr
  PixelInputLink links[kMaxLinks];
  int linkCount = 0;
  VaryingSource varyings[kMaxVaryings];
  int varyingCount = 0;
  const shader::IoRegister* screenPosition = nullptr;  // vPos
  const shader::IoRegister* face = nullptr;            // vFace
  const shader::IoRegister* color = nullptr;           // oC0
  const shader::IoRegister* depthOut = nullptr;        // oDepth
  uint64_t lastUse = 0;

  void Make(std::shared_ptr<const shader::PreparedProgram> vs, std::shared_ptr<const shader::PreparedProgram> ps,
            bool readsAlpha);
  int VaryingFloats() const { return varyingCount * 4; }
  int Stride() const { return 4 + VaryingFloats(); }  // floats per clip-space vertex
};

// Links of the last few program pairs (and whether alpha is read), least recently used first out.
struct LinkCache {
  StageLink slots[kContextsPerStage];
  uint64_t useCounter = 0;
  const StageLink& Get(const std::shared_ptr<const shader::PreparedProgram>& vs,
                       const std::shared_ptr<const shader::PreparedProgram>& ps, bool readsAlpha);
};

// Whether drawing with `state` reads the pixel program's alpha: the alpha test,
// or a blend factor of the source's alpha (the target keeps none).
bool ReadsAlpha(const RenderState& state);

// One visible group of a mesh, as drawing needs it.
struct GroupDraw {
  const model::Material* material = nullptr;
  const model::Texture* texture = nullptr;  // nullptr: untextured
  const uint32_t* indices = nullptr;
  uint32_t triangleIndexCount = 0;          // whole triangles only
  uint32_t first = 0;                       // the vertex range the triangles use
  int rangeCount = 0;
  // False for a group with nothing to draw.
  bool Of(const model::Mesh& mesh, std::size_t groupIndex);
};

// The constants one stage of a group runs with.
struct StageValues {
  std::span<const float> floats;   // c0 on, four floats a register
  std::span<const int32_t> ints;   // i0 on, four a register
  std::span<const int32_t> bools;  // b0 on
  void SetUser(const StageConstants& user) {  // the game's integer and boolean registers
    ints = std::span<const int32_t>(&user.ints[0][0], static_cast<std::size_t>(user.intsUsed) * 4);
    bools = std::span<const int32_t>(user.bools, static_cast<std::size_t>(user.boolsUsed));
  }
};

// Programs bound to contexts, least recently used first out.
struct ContextCache {
  BoundProgram slots[kContextsPerStage];
  uint64_t useCounter = 0;
  std::atomic<uint64_t>* binds = nullptr;  // when set: raised by every bind
  bool Holds(const shader::PreparedProgram* program) const;
  shader::ExecutionContext* Get(const std::shared_ptr<const shader::PreparedProgram>& program, int lanes);
};

// Triangles per chunk of a group: a band skips every chunk none of whose
// triangles can touch its rows (chunkRows), without testing them one by one.
constexpr int kChunkTriangles = 32;

// What every band of one group's raster needs; written by the drawing thread
// before the bands start, read-only while they run.
struct RasterJob {
  Viewport viewport;
  const float* clip = nullptr;       // clip-space vertices of the group's range
  int stride = 0;                    // floats per vertex
  uint32_t first = 0;                // vertex index of clip[0]
  const uint32_t* indices = nullptr;
  uint32_t indexCount = 0;
  const int16_t* rows = nullptr;     // per triangle: first and last row it can touch
  // Per chunk of kChunkTriangles triangles, when set: the first and last row
  // any of them can touch.
  const int16_t* chunkRows = nullptr;
  // Per vertex of the range, when set: its corner, where prepared is 1.
  const Rasterizer::Corner* corners = nullptr;
  const uint8_t* prepared = nullptr;
  uint32_t vertexCount = 0;          // vertices of the range
  CullMode cull = CullMode::CounterClockwise;
  int varyingFloats = 0;
  const std::shared_ptr<const shader::PreparedProgram>* pixelProgram = nullptr;
  const float* constants = nullptr;  // constantCount * 4
  int constantCount = 0;
  const int32_t* intConstants = nullptr;  // intCount * 4
  int intCount = 0;
  const int32_t* boolConstants = nullptr;
  int boolCount = 0;
  shader::SamplerBinding sampler;                 // s0: the material's texture
  const shader::SamplerBinding* samplers = nullptr;  // when set: s0..samplerCount-1 instead
  int samplerCount = 0;
  const PixelInputLink* links = nullptr;
  int linkCount = 0;
  const shader::IoRegister* screenPosition = nullptr;
  const shader::IoRegister* face = nullptr;
  const shader::IoRegister* color = nullptr;
  const shader::IoRegister* depthOut = nullptr;
  uint32_t* pixels = nullptr;
  float* depth = nullptr;
  int pitch = 0;
  RenderState state;
  FrameWork* frame = nullptr;  // the frame's budget and quit request
};

// Rows lo..hi (none when lo > hi).
struct RowSpan {
  int lo = 0;
  int hi = -1;
  void Add(int from, int to) {
    if (from > to) return;
    lo = std::min(lo, from);
    hi = std::max(hi, to);
  }
};

// One group of a DrawMesh call as its steps need it: made by the drawing
// thread before any step runs, read-only while they run (the steps write only
// where `clip`, `rows` and `chunkRows` point).
struct GroupPlan {
  GroupDraw group;
  const StageLink* link = nullptr;
  StageValues vertexValues;
  StageValues pixelValues;
  int32_t lightLoop[4] = {};    // Lantern's looping vertex program: its lights in i0
  shader::Texture samplerTexture;  // the material's texture, as s0 samples it
  float* clip = nullptr;        // clip-space vertices, link->Stride() floats each
  Rasterizer::Corner* corners = nullptr;  // per vertex, where prepared (Rasterizer::PrepareCorner)
  uint8_t* prepared = nullptr;
  float halfWidth = 0, halfHeight = 0;  // half the target's size
  int16_t* rows = nullptr;      // per triangle: first and last row
  int16_t* chunkRows = nullptr; // per chunk of kChunkTriangles triangles
  int firstRun = 0;             // its vertex runs' first index among the draw's
  int runCount = 0;
  int firstRowTask = 0;         // likewise its tasks of the rows step
  int rowTaskCount = 0;
  RasterJob job;
};

// One drawing thread's raster, pixel stage and pixel-program contexts.
struct Worker {
  Rasterizer raster;
  PixelStage stage;
  ContextCache pixelContexts;
  ContextCache vertexContexts;
  bool vertexCutShort = false;  // a vertex run of this thread hit the instruction limit
  FrameShare work;              // its part of the frame's work (Device::Impl::frame)
  std::vector<float> rowWork;   // the work its triangle rows found, per row (FindTriangleRows)
  uint64_t rowWorkDraw = 0;     // the draw (Device::Impl::draws) rowWork is of
  // The vertex context, plan and draw (Device::Impl::planDraws) whose
  // constants this thread's last vertex run set: the next run of that plan
  // on that context needs not set them again.
  struct {
    const shader::ExecutionContext* context = nullptr;
    const void* plan = nullptr;
    uint64_t draw = 0;
  } vertexConstants;
  void RunBand(const RasterJob& job, int rowBegin, int rowEnd);
};

// Work shared by the drawing threads: task(context, worker, index) for every
// index of first..count-1, each index run once by some thread (worker: its index
// in Device::Impl::workers). The indices come in up to kMaxPhases phases:
// phase p holds indices phaseEnd[p - 1]..phaseEnd[p]-1 and none of them
// starts before every index of the phases before is done and phaseEnds(context,
// p) has returned for each earlier phase p (when set: called once, by the
// thread that did the phase's last index). `helpers`: how many threads
// besides the caller may take part (0: the caller does it all).
struct ParallelJob {
  static constexpr int kMaxPhases = 4;
  void (*task)(const void* context, int worker, int index) = nullptr;
  const void* context = nullptr;
  int first = 0;
  int count = 0;
  int phaseEnd[kMaxPhases] = {};  // phases' ends, ascending; the last one used is count
  int phases = 0;                 // 0: a single phase of every index
  void (*phaseEnds)(const void* context, int phase) = nullptr;
  std::size_t helpers = 0;
  int PhaseOf(int index) const;   // phases: past the last end
};

// What a clear fills: rows y0..y1-1 of the target whole when what it holds
// is not known, and the depth buffer (with a known target) in `drawn`; in
// tasks of kRowsPerTask rows for the drawing threads.
struct ClearJob {
  static constexpr int kRowsPerTask = 16;
  uint32_t* pixels = nullptr;
  float* depth = nullptr;
  int width = 0;
  uint32_t color = 0;
  bool known = false;
  PixelBox drawn;
  int y0 = 0, y1 = 0;
  int Tasks() const { return y1 > y0 ? (y1 - y0 + kRowsPerTask - 1) / kRowsPerTask : 0; }
  void Rows(int from, int to) const;
  void Task(int index) const { Rows(y0 + index * kRowsPerTask, std::min(y0 + (index + 1) * kRowsPerTask, y1)); }
};

struct Device::Impl {
  static constexpr int kVertexLanes = 256;
  static constexpr uint32_t kMaxRowTaskTriangles = 8 * kChunkTriangles;

  explicit Impl(int threads);
  ~Impl();
  // Runs every task of the job on the drawing threads; returns when all are done.
  void RunParallel(const ParallelJob& job);
  void WorkerLoop(int index);
  // Ends and joins the drawing threads.
  void StopThreads();

  // The steps of drawing the groups of one DrawMesh (plans[0..planCount-1]),
  // on one thread group by group, on several in two phases shared by all
  // threads: every group's vertex runs and then its triangle rows, then
  // bands of rows, each band clearing its rows of a clear left for this draw
  // and drawing every group in order.
  // False when the frame's work budget ran out or a quit was asked for.
  bool DrawPlans(const model::Mesh& mesh, int width, int height);
  // One run of up to kVertexLanes vertices of a group (run: its index in the
  // group): the vertex program's clip-space vertices with their varyings
  // into plan.clip. False when the frame's work is over (nothing run).
  bool VertexRun(Worker& worker, const model::Mesh& mesh, const GroupPlan& plan, int run);
  // The rows triangles begin..end-1 of a group can touch (plan.rows), for a
  // target of this size, and their chunks' (plan.chunkRows, begin a multiple
  // of kChunkTriangles); none for a triangle sure to be culled or outside.
  // Returns the rows they reach in all.
  // With `work` set (height + 1 floats): each triangle's estimated work
  // spread over its rows, added as changes from row to row (work[r0] += w,
  // work[r1 + 1] -= w).
  static RowSpan FindTriangleRows(const GroupPlan& plan, uint32_t begin, uint32_t end, int width, int height,
                                  float* work);
  // starts[0..bands]: `bands` bands of the reached rows of about equal
  // work (from the rowWork of the workers that found rows in this draw,
  // times rowFactor when the last shared draw was of this mesh at this
  // height), starting on even rows; empty ones at the end.
  void CutBands(const model::Mesh& mesh, int bands, int height, int* starts);
  // After a shared draw: rowFactor from how long its bands took
  // (bandSeconds) against their estimated work.
  void LearnBandCosts(const model::Mesh& mesh, int bands, int height);
  // Binds the programs of the plans in every drawing thread's caches, unless
  // an earlier draw left them all bound everywhere and nothing was bound since.
  void BindEverywhere();
  // The raster job of a plan whose group, link and pixel constants are set
  // (its clip, rows and chunk rows come with DrawPlans).
  void FillRasterJob(GroupPlan& plan, const RenderState& state, const Viewport& viewport, uint32_t* pixels,
                     float* depth);
  // The plan index `index` of a step belongs to: the last whose `first` is not past it.
  int PlanOf(int index, int GroupPlan::*first) const;
  // Plan `plan` and every later one are not drawn (its vertex stage stopped).
  void StopAt(int plan);

  // The groups of the DrawMesh being drawn; plans only grows (its
  // constants stay where the plans' spans point while a draw runs).
  std::vector<GroupPlan> plans;
  std::vector<Float4> planConstants;  // two stages x StageConstants::kFloatRegisters per plan
  int planCount = 0;
  std::atomic<int> firstStopped{0};   // the first plan whose vertex stage stopped (planCount: none)
  // Per plan: its vertex runs done (each ended, run or not); its rows wait for them alone.
  std::unique_ptr<std::atomic<int>[]> runsDone;
  // Per plan: its tasks of the rows step done (each ended, run or not);
  // the bands of a draw cut ahead wait for a group's before drawing it.
  std::unique_ptr<std::atomic<int>[]> rowsDone;
  int runsDoneCapacity = 0;
  std::atomic<int> rowTasksDone{0};   // of every plan
  std::atomic<int> bandsDone{0};      // bands of the draw done drawing: the first cuts the next draw's
  // Triangles per task of the rows step in the draw being drawn (a multiple
  // of kChunkTriangles): about two tasks a thread, at most kMaxRowTaskTriangles.
  uint32_t rowTaskTriangles = kMaxRowTaskTriangles;
  uint64_t draws = 0;                 // draws shared by the threads so far
  uint64_t planDraws = 0;             // DrawPlans calls so far
  // BindEverywhere: programs bound in every drawing thread's caches when
  // binds read boundAt (every bind of a worker's cache raises binds).
  std::atomic<uint64_t> binds{0};
  uint64_t boundAt = UINT64_MAX;
  const shader::PreparedProgram* boundEverywhere[2 * kContextsPerStage] = {};
  int boundEverywhereCount = 0;
  std::atomic<int> reachedLo{0};      // the rows any triangle of the draw reaches (lo > hi: none)
  std::atomic<int> reachedHi{0};
  std::vector<int> bandStart;         // CutBands: the bands of the draw being drawn
  // A draw cut ahead (the last shared draw was of factorMesh at factorHeight,
  // cut into cutBands bands: bandStart holds its cut for the next) makes
  // the next draw's cut in nextBandStart while its bands draw.
  std::vector<int> nextBandStart;
  bool cutAhead = false;
  int cutBands = 0;
  bool nextCutMade = false;           // written by the band that made it
  std::vector<float> rowTotals;       // CutBands: the estimated work of each row
  std::vector<double> bandSeconds;    // how long each band of the draw took
  // Per row: its measured cost over its estimated work, against the whole
  // draw's (1: as estimated), learnt from the last shared draw of
  // factorMesh at factorHeight. Consecutive frames of a scene are alike, so
  // the next frame's bands come out of about equal time where the estimate
  // alone is off (occluded pixels, programs of different lengths).
  std::vector<float> rowFactor;
  const model::Mesh* factorMesh = nullptr;
  int factorHeight = 0;
  // A clear left for the next draw's threads (Device::ClearWithNextDraw).
  ClearJob pendingClear;
  bool clearPending = false;
  std::vector<shader::SamplerBinding> samplers;  // SetSamplers: in place of the material's texture
  std::shared_ptr<const shader::PreparedProgram> builtinVertex;
  std::shared_ptr<const shader::PreparedProgram> builtinVertexLights;
  std::shared_ptr<const shader::PreparedProgram> builtinPixel;
  std::shared_ptr<const shader::PreparedProgram> builtinPixelTextured;
  LinkCache stageLinks;
  std::vector<float> clipVertices;    // grows to the largest draw, then stays
  std::vector<int16_t> triangleRows;  // likewise
  std::vector<int16_t> chunkRows;     // likewise
  std::vector<Rasterizer::Corner> vertexCorners;  // likewise (GroupPlan::corners, prepared)
  std::vector<uint8_t> cornerPrepared;
  bool loggedNoPosition = false;
  bool loggedCutShort = false;
  bool loggedPixelCutShort = false;
  log::Notes notes;  // what drawing found, for the caller (drawing threads add to it too)
  bool loggedFrameBudget = false;
  FrameWork frame;
  // A new frame's work budget: nothing done yet, on any thread.
  void NewFrameWork() {
    frame.done.store(0, std::memory_order_relaxed);
    for (auto& worker : workers) worker->work.unsent = 0;
  }

  // workers[0] is the drawing thread itself; the others run in threads.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  // The job being drawn: written by the drawing thread while jobOpen is
  // false and no worker is inside (active == 0), then published by jobOpen
  // and a new generation. Workers spin a little for a new generation, then
  // sleep on it (a futex): an idle device uses no processor time.
  const ParallelJob* job = nullptr;
  std::atomic<uint32_t> generation{0};
  std::atomic<int> sleepers{0};        // workers asleep or about to sleep on generation
  std::atomic<int> active{0};          // workers inside the current job (or looking at it)
  std::atomic<bool> jobOpen{false};    // the current job may still be taken up
  std::atomic<int> nextTask{0};        // the next index to take
  std::atomic<int> tasksDone{0};       // indices done (first..count)
  std::atomic<int> phasesOpen{0};      // phases 0..phasesOpen of the current job may run
  std::atomic<bool> stopping{false};
  // Until when (steady clock, nanoseconds) workers that are done look for
  // the next job before they sleep: while a job runs, always; after it,
  // about twice the gap lately seen before the next one, within a frame or
  // from a presented frame to the next, and hardly at all for a gap too
  // long to be worth spinning through (a display's pace, an idle game).
  std::atomic<int64_t> spinUntil{0};
  int64_t lastJobEnd = 0;
  bool presentedSinceJob = false;
  int64_t gapInFrame = 50000;      // running estimates of those gaps, ns
  int64_t gapAcrossFrames = 50000;
  // The spin after a job or a present, for a gap like `gap` ns.
  static int64_t SpinWindow(int64_t gap);
  // A frame was presented: the next job starts the next frame.
  void Presented();
  // Returns once counter >= value, spinning a little and then asleep: whoever
  // raises it to what is waited for wakes the sleepers.
  static void WaitForAtLeast(std::atomic<int>& counter, int value);
  // Runs the job's step after `phase` and opens the next phase.
  void EndPhase(const ParallelJob& job, int phase, std::exception_ptr* failure);
  // Takes and runs the job's indices until none is left.
  void Drain(const ParallelJob& job, int worker, std::exception_ptr* failure);
};

}  // namespace lantern::device

#endif  // LANTERN_DEVICE_DRAW_H
