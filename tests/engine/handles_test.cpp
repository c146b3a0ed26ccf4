// The handle table: kinds, slots and generations.
#include <memory>

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace {

using lantern::HandleKind;
using lantern::HandleTable;

// Exercises HandleTable with plain ints standing as the stored objects, since the table holds them
// as shared_ptr<void> and Get<int> brings the type back. A handle carries its kind, slot and
// generation, and each lookup or release must match all of them. Releasing a slot lets it be used
// again under a new generation, so old handles stop working.
std::shared_ptr<void> Object(int value) { return std::make_shared<int>(value); }

TEST(HandleTable, HandlesArePositiveAndCarryTheirKind) {
  HandleTable table;
  EngineHandle vp = table.Add(HandleKind::VertexProgram, Object(1));
  EngineHandle pp = table.Add(HandleKind::PixelProgram, Object(2));
  EngineHandle model = table.Add(HandleKind::Model, Object(3));
  for (EngineHandle h : {vp, pp, model}) EXPECT_GE(h, 1);
  EXPECT_EQ(table.KindOf(vp), HandleKind::VertexProgram);
  EXPECT_EQ(table.KindOf(pp), HandleKind::PixelProgram);
  EXPECT_EQ(table.KindOf(model), HandleKind::Model);
  EXPECT_EQ(*table.Get<int>(pp, HandleKind::PixelProgram), 2);
  EXPECT_EQ(table.Get(pp, HandleKind::VertexProgram), nullptr) << "wrong kind";
}

TEST(HandleTable, ReleaseRefusesDoubleStaleAndForged) {
  HandleTable table;
  auto object = std::make_shared<int>(7);
  std::weak_ptr<int> watch = object;
  // The move leaves the table as the only owner, so `watch` can expire only if Release really
  // drops the object.
  EngineHandle h = table.Add(HandleKind::Model, std::move(object));
  EXPECT_EQ(table.Release(h), 0);
  EXPECT_TRUE(watch.expired()) << "release frees the object";
  EXPECT_EQ(table.Release(h), -1) << "double release";
  EngineHandle reused = table.Add(HandleKind::Model, Object(8));
  EXPECT_NE(reused, h) << "a reused slot gets a new generation";
  EXPECT_EQ(table.Get(h, HandleKind::Model), nullptr) << "stale handle";
  EXPECT_EQ(*table.Get<int>(reused, HandleKind::Model), 8);

  // Same slot and generation as `reused`, other kind bits; then values that name no slot.
  EngineHandle forgedKind = (reused & ~(0xF << 27)) | (static_cast<int>(HandleKind::VertexProgram) << 27);
  for (EngineHandle forged : {forgedKind, 0, -1, -12345, 1, reused + 1, 0x7FFFFFFF}) {
    EXPECT_EQ(table.Release(forged), -1) << forged;
  }
  // None of the refused releases may have touched `reused`, the one object still held.
  EXPECT_EQ(table.LiveCount(), 1u);
}

TEST(HandleTable, ChurnNeverAliasesALiveHandle) {
  HandleTable table;
  EngineHandle first = table.Add(HandleKind::Model, Object(0));
  table.Release(first);
  // Each round frees the slot it took, so the same storage can be reused thousands of times
  // without a generation coming back round to `first`.
  for (int i = 0; i < 5000; ++i) {
    EngineHandle h = table.Add(HandleKind::Model, Object(i));
    ASSERT_NE(h, first);
    ASSERT_EQ(table.Get(first, HandleKind::Model), nullptr);
    ASSERT_EQ(table.Release(h), 0);
  }
}

TEST(HandleTable, ClearFreesEverything) {
  HandleTable table;
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watch = object;
  EngineHandle h = table.Add(HandleKind::Model, std::move(object));
  table.Clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table.Get(h, HandleKind::Model), nullptr);
  EXPECT_EQ(table.LiveCount(), 0u);
}

}  // namespace
