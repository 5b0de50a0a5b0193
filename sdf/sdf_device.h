/* sdf_device.h - device open and close (SDF_OpenDevice, SDF_CloseDevice in
 * qlx_sdf.h) and what tests may ask of them.
 *
 * Device open brings the library up in a fixed order (configuration, the
 * lock-owner table, the co-processor, the PSP and key management, the file
 * key's code, the firmware version), then, under the timed global_lock,
 * links the device and creates or attaches the shared request ring,
 * request pool and statistics areas and starts the random source (a
 * counted start: each open starts it once and each close stops it once,
 * so one device's close leaves it running for the others). A failure
 * leaves nothing of the device behind (unlinked, lock released, freed)
 * and the caller's out variable as it was; what the process attached on
 * the way stays attached.
 *
 * sdf_open_test_fail: NULL in production. When a test sets it, device open
 * asks it at each step that can fail (SDF_OPEN_STEP_*) and takes a
 * non-zero answer as that step's result. */
#ifndef QLX_SDF_SDF_DEVICE_H
#define QLX_SDF_SDF_DEVICE_H

enum {
  SDF_OPEN_STEP_LOCK_TABLE = 8,
  SDF_OPEN_STEP_COPROCESSOR = 9,
  SDF_OPEN_STEP_PSP = 10,
  SDF_OPEN_STEP_FILE_KEY = 11,
  SDF_OPEN_STEP_FW_INFO = 13,
  SDF_OPEN_STEP_GLOBAL_LOCK = 15,
  SDF_OPEN_STEP_LINK = 17,
  SDF_OPEN_STEP_RING = 18,
  SDF_OPEN_STEP_POOL = 19,
  SDF_OPEN_STEP_RANDOM = 21,
  SDF_OPEN_STEP_WARMUP = 24, /* each warm-up signature */
};

extern int (*sdf_open_test_fail)(int step);

/* sdf_device_warmup: the last step of a successful open unless the balance
 * policy is 2: up to 128 software SM2 signatures with a key made once per
 * process, in a session opened and closed for them; it stops at the first
 * failure and never changes the open's result. */
void sdf_device_warmup(void *device);

/* SDF_VERSION_*: the version triple of the audit log's open line. */
#define SDF_VERSION_MAJOR 2
#define SDF_VERSION_MINOR 2
#define SDF_VERSION_PATCH 1
/* The lowest firmware build the SDF layer runs on. */
#define SDF_MIN_FW_BUILD 1837u

#endif
