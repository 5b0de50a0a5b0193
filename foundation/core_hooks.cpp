// core_hooks.cpp - the table of calls up into the co-processor core (see
// core_hooks.h); empty until the core's object files register theirs.
#include "foundation/core_hooks.h"

extern "C" {
qlx_core_hooks_t qlx_core_hooks = {};
}
