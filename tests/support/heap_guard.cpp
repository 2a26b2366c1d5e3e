/*
 * Measures heap use against the level noted right after initialisation.
 */
#include "support/heap_guard.h"

#include "torva/heap.h"
#include "torva/port_extensions.h"

void HeapTest::SetUp() {
  ASSERT_EQ(SysHeapInit(kHeapSize), 0);
  baseline_ = SysHeapInUse();
}

// A derived fixture frees its own blocks before calling this.
void HeapTest::TearDown() {
  SysHeapFailAfter(-1);
  EXPECT_EQ(SysHeapInUse(), baseline_) << "heap blocks leaked by the test";
}
