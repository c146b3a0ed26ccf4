// Counts calls of the global operator new in the test program.
#ifndef LANTERN_TESTS_ALLOCATION_COUNTER_H
#define LANTERN_TESTS_ALLOCATION_COUNTER_H

namespace lantern_test {
long AllocationCount();
}

#endif  // LANTERN_TESTS_ALLOCATION_COUNTER_H
