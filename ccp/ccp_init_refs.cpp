// ccp_init_refs.cpp - direct references to the routines that the layers
// below reach only through the core's hooks (foundation/core_hooks.h) and
// the pool through weak references. Neither takes an object out of a static
// archive, so without these a static link of the start-up would leave them
// out (and their hooks unset, their weak callers seeing NULL).
// Deliberately includes no header that declares them weak.
#include "ccp/ccp_init_internal.h"
#include "ccp/ccp_setup.h"

extern "C" {
const void *const ccp_upper_layer_refs[] = {
    reinterpret_cast<const void *>(&ccp_setup_device),
    reinterpret_cast<const void *>(&ccp_remove_device),
    reinterpret_cast<const void *>(&ccp_devices_info_store),
    reinterpret_cast<const void *>(&ccp_devices_info_load),
    reinterpret_cast<const void *>(&ccp_devices_info_cleanup),
    reinterpret_cast<const void *>(&get_cpuid_model),
    reinterpret_cast<const void *>(&ccp_queue_get_gid),
};
}
