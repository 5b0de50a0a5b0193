/* sdf_file_dir.h - the file store's directory "/etc/sdf": its lock, and
 * reading, publishing and removing whole files in it.
 *
 * Every call of the store opens the directory (never through a symbolic
 * link) and holds a lock on it for its whole work: shared for a reader,
 * exclusive for creation, writes and deletion, so the checks and the work
 * of one call see one version of the store, and two writers never lose
 * each other's update. Files are opened by name relative to the directory
 * and never through a symbolic link. A new version of a file is written
 * whole to a temporary file beside it (mode 0660), flushed, and renamed
 * over the old one (linked for a new file, which fails when the name
 * exists), then the directory is flushed: a reader sees the old or the new
 * version, never a torn one, and a failed or interrupted write leaves the
 * old file whole. Temporary names are longer than any file name, so no
 * name of the store is ever one; the ones a dead writer left are removed
 * under the exclusive lock.
 *
 * Not shared between threads: one Store per call. Waits for the lock are
 * bounded by the SDF time-out. */
#ifndef QLX_SDF_FILESTORE_SDF_FILE_DIR_H
#define QLX_SDF_FILESTORE_SDF_FILE_DIR_H

#include <stdint.h>

#include "sdf/filestore/sdf_file_format.h"

namespace sdf::file {

inline constexpr const char *kStoreDir = "/etc/sdf";
inline constexpr unsigned kFileMode = 0660, kDirMode = 0770;

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Open: the directory, created (mode 0770) when |create| and absent, and
  // its lock. SDR_OK; SDR_FILENOEXIST when it is absent and not |create|
  // (the caller names the file); SDR_UNKNOWERR (logged) otherwise.
  [[nodiscard]] int Open(bool exclusive, bool create);

  // Exists: whether |name| is in the store (a symbolic link counts).
  [[nodiscard]] bool Exists(const char *name) const;

  // Load: the whole file |name| into |out| (resized to its length).
  // SDR_FILENOEXIST ("%s is not exists"), SDR_NOBUFFER, SDR_UNKNOWERR
  // ("open %s failed": a link, not a regular file, a read error).
  [[nodiscard]] int Load(const char *name, Wiped &out) const;

  // Publish: |len| bytes of |image| become file |name|: a new file when
  // |fresh| (SDR_FILEEXSITS when the name exists by then), else the
  // replacement of the file. SDR_OK, or SDR_UNKNOWERR with the step that
  // failed logged; the store is then as it was.
  [[nodiscard]] int Publish(const char *name, const uint8_t *image, uint64_t len, bool fresh) const;

  // Remove: deletes |name|. SDR_OK, SDR_FILENOEXIST, or SDR_UNKNOWERR.
  [[nodiscard]] int Remove(const char *name) const;

 private:
  void RemoveStaleTemps() const;
  int fd_ = -1;
  char path_[4096] = {};
};

}  // namespace sdf::file

/* sdf_file_test_before_rename: NULL in production; when a test sets it,
 * Publish calls it once the new version is written and flushed beside the
 * old one, just before the rename (a test ends the process there). */
extern void (*sdf_file_test_before_rename)(void);

#endif
