// engine/handles.cpp — the handle table: one lookup checks kind, slot and generation.
#include "engine/engine.h"

namespace lantern {
namespace {

// Packs a kind, a generation and a slot index into one integer, and checks all three whenever a
// handle comes back. Add fills a slot and issues its handle; Get, KindOf and Release all go
// through Find. Release advances the slot's generation before offering it for reuse, so handles
// issued earlier stop matching.
constexpr uint32_t kSlotMask = (1u << HandleTable::kSlotBits) - 1;
constexpr uint32_t kGenerationMask = (1u << HandleTable::kGenerationBits) - 1;
constexpr int kKindShift = HandleTable::kSlotBits + HandleTable::kGenerationBits;  // 27
constexpr uint32_t kKindMask = 0xF;

// The kind starts at bit 27, so kind 1 contributes 134217728; a kind above 15 would reach the sign
// bit, and Find refuses negative handles. Nothing is masked here, so each argument must already
// fit its field.
EngineHandle MakeHandle(HandleKind kind, uint32_t generation, uint32_t slot) {
  return static_cast<EngineHandle>((static_cast<uint32_t>(kind) << kKindShift) |
                                   (generation << HandleTable::kSlotBits) | slot);
}

}  // namespace

EngineHandle HandleTable::Add(HandleKind kind, std::shared_ptr<void> object) {
  if (kind == HandleKind::None || object == nullptr) return -1;
  uint32_t slot;
  // Released slots are reused before the table grows, and keep the generation Release gave them.
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    if (slots_.size() > kMaxSlots) return -1;
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.kind = kind;
  s.object = std::move(object);
  return MakeHandle(kind, s.generation, slot);
}

const HandleTable::Slot* HandleTable::Find(EngineHandle handle) const {
  if (handle < 1) return nullptr;
  uint32_t bits = static_cast<uint32_t>(handle);
  uint32_t slot = bits & kSlotMask;
  uint32_t generation = (bits >> kSlotBits) & kGenerationMask;
  auto kind = static_cast<HandleKind>((bits >> kKindShift) & kKindMask);
  if (slot == 0 || slot >= slots_.size()) return nullptr;
  const Slot& s = slots_[slot];
  // A released slot holds no object; once refilled, its generation differs from an old handle's
  // until the counter wraps round.
  if (s.object == nullptr || s.kind != kind || s.generation != generation) return nullptr;
  return &s;
}

void* HandleTable::Get(EngineHandle handle, HandleKind kind) const {
  const Slot* s = Find(handle);
  return (s != nullptr && s->kind == kind) ? s->object.get() : nullptr;
}

HandleKind HandleTable::KindOf(EngineHandle handle) const {
  const Slot* s = Find(handle);
  return s != nullptr ? s->kind : HandleKind::None;
}

int HandleTable::Release(EngineHandle handle) {
  if (Find(handle) == nullptr) return -1;
  uint32_t slot = static_cast<uint32_t>(handle) & kSlotMask;
  Slot& s = slots_[slot];
  s.object.reset();
  s.kind = HandleKind::None;
  // Generation 0 is skipped so that no handle of a live object can equal a
  // value whose generation bits are all zero.
  s.generation = (s.generation + 1) & kGenerationMask;
  if (s.generation == 0) s.generation = 1;
  freeSlots_.push_back(slot);
  return 0;
}

void HandleTable::Clear() {
  // Going through Release instead of erasing the slots advances their generations, so handles from
  // before the clear stay stale.
  for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
    if (slots_[slot].object != nullptr) Release(MakeHandle(slots_[slot].kind, slots_[slot].generation,
                                                           static_cast<uint32_t>(slot)));
  }
}

std::size_t HandleTable::LiveCount() const {
  std::size_t count = 0;
  for (const Slot& s : slots_) count += s.object != nullptr ? 1 : 0;
  return count;
}

}  // namespace lantern
