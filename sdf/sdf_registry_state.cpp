// sdf_registry_state.cpp - the process-wide device and session lists, the
// registries beside them and their locks: one copy for the whole process.
//
// They live apart from the code that changes them (sdf_registry.cpp) so
// that a module object carrying that code (sdf_device_mod.o) holds none of
// this state: it uses the library's by its exported names, and a session
// opened through the module is the library's session as well.
#include <pthread.h>

#include "sdf/handle_set.h"
#include "sdf/sdf_records.h"

sdf_device_handle *device_list = nullptr;
sdf_session_handle *session_list = nullptr;
uint64_t global_lock = 0;
pthread_rwlock_t global_dev_rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_rwlock_t global_session_rwlock = PTHREAD_RWLOCK_INITIALIZER;

sdf::HandleSet g_sdf_devices;
sdf::HandleSet g_sdf_sessions;
