// alloc_count.h - counts heap allocations made by chosen threads of a
// benchmark program (the malloc family is interposed in alloc_count.cpp,
// which a program links in by calling any function declared here).
#ifndef QLX_BENCH_SUPPORT_ALLOC_COUNT_H
#define QLX_BENCH_SUPPORT_ALLOC_COUNT_H

#include <cstdint>

namespace qlx::bench {

// Counting on/off for the calling thread.
void AllocCountOn();
void AllocCountOff();
// Allocations counted so far, all threads together.
uint64_t AllocCount();
// True when the counter sees an allocation made on purpose (otherwise a
// zero count says nothing).
bool AllocCounterWorks();

}  // namespace qlx::bench

#endif
