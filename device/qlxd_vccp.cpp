// VCCP groups of the device-broker daemon: the files "/dev/qlx/vccp<g>_<d>"
// naming one held device each, the record table of every file written, and
// the check of a VALIDATE_VCCP request against it. Files are 0640 and owned
// by the configured shm_group, so only members can read them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/qlxd_internal.h"
#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_broker.h"

namespace {

// Creates one file per group and device in the broker's directory, keeps a row with the path and
// text of each file it wrote, and later checks a client's request against those rows.
// create_vccp_devices writes a file first and records it second; validate_vccp_request reads the
// rows and turns a matching request into an index in g_qlxd.devices. Group numbers carry on from
// g_current_max_group, so repeated create calls add groups until a reset starts again at 0. The
// table, its count and that number are shared without a lock here, so calls must not overlap.
struct vccp_record {
  char path[32];
  char content[128];
  int32_t in_use;
};

// Rows fill from the front and g_count is the next free one. No single row is ever removed;
// EmptyRecords wipes them all at once.
vccp_record g_records[QLXD_VCCP_RECORDS];
int g_count = 0;
// Highest group number handed out so far, -1 when there is none, which makes the next create start
// at group 0.
int g_current_max_group = -1;

void EmptyRecords() {
  // Zeroing also clears in_use, which validation relies on because it scans the whole table and
  // not just the first g_count rows.
  std::memset(g_records, 0, sizeof g_records);
  g_count = 0;
  g_current_max_group = -1;
}

// Writes one VCCP file: "<content>\n", mode 0640, group shm_group. The
// file is created without following a link. 0 or -1 (logged).
int WriteFile(const char *path, const char *content) {
  int fd = qlx_plat_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create VCCP file %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  char line[160];
  // The caller's content buffer holds at most 127 characters, so with newline and NUL the line
  // needs 129 of the 160 bytes and len is the full length.
  int len = snprintf(line, sizeof line, "%s\n", content);
  bool ok = write(fd, line, static_cast<size_t>(len)) == len;
  // The mode given to open is reduced by the umask: with 077 the file would end up 0600 and the
  // group could not read it. fchmod sets the exact bits.
  if (fchmod(fd, 0640) != 0) ok = false;
  // A uid of -1 keeps the owner. A refused group change counts as a failure only for root; an
  // unprivileged process may not be allowed to make it and keeps the file.
  if (fchown(fd, static_cast<uid_t>(-1), qlxd_group()) != 0 && geteuid() == 0) ok = false;
  close(fd);
  if (!ok) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create VCCP file %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int qlxd_current_max_group(void) { return g_current_max_group; }

void init_vccp_records(void) {
  EmptyRecords();
  QLX_LOG(QLX_LOG_DEBUG, "Initialized VCCP records table\n");
}

// Forgets the rows but leaves the files on disk; until those are removed, validation refuses them
// because their path is no longer found.
void clear_vccp_records(void) {
  EmptyRecords();
  QLX_LOG(QLX_LOG_DEBUG, "Cleared all VCCP records\n");
}

// Works from the names in the directory and not from the table, so files left by an earlier run,
// which have no row, are removed too.
void remove_all_vccp_devices(void) {
  char dir[4096];
  if (qlxd_resolve(QLXD_VCCP_DIR, dir, sizeof dir) != 0) return;
  DIR *d = opendir(dir);
  if (d == nullptr) {
    if (errno == ENOENT)
      QLX_LOG(QLX_LOG_DEBUG, "/dev/qlx does not exist, nothing to remove.\n");
    else
      QLX_LOG(QLX_LOG_WARNING, "Failed to open /dev/qlx: %s\n", std::strerror(errno));
    return;
  }
  while (struct dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, "vccp", 4) != 0) continue;
    char p[4352];
    // A cut path could name a different file, so it is skipped. The buffer fits the longest case:
    // 4095 for the directory, a slash, 255 for the name and the NUL make 4352.
    if (snprintf(p, sizeof p, "%s/%s", dir, e->d_name) >= static_cast<int>(sizeof p)) continue;
    if (unlink(p) != 0)
      QLX_LOG(QLX_LOG_WARNING, "Failed to remove %s: %s\n", p, std::strerror(errno));
    else
      QLX_LOG(QLX_LOG_DEBUG, "Removed %s\n", p);
  }
  closedir(d);
  // Succeeds only on an empty directory; if files with other names remain, it fails and the
  // directory simply stays.
  rmdir(dir);
}

void qlxd_vccp_reset(void) {
  init_vccp_records();
  clear_vccp_records();
  remove_all_vccp_devices();
}

// Copies |src| into the fixed field |dst| of |cap| bytes, cut at cap - 1
// bytes and always NUL-terminated (the record's fields are fixed-size).
static void copy_field(char *dst, size_t cap, const char *src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Does not look for an existing row with the same path. create_vccp_devices never repeats a group
// number between resets, and validation would use the first match.
int add_vccp_record(const char *path, const char *content) {
  if (g_count >= QLXD_VCCP_RECORDS) {
    QLX_LOG(QLX_LOG_ERR, "VCCP records table is full, cannot add more records\n");
    return -1;
  }
  vccp_record &r = g_records[g_count++];
  // A path cut here would no longer equal its full spelling in validation. "/dev/qlx/vccp12_3"
  // takes 17 of the 31 usable characters.
  copy_field(r.path, sizeof r.path, path);
  copy_field(r.content, sizeof r.content, content);
  r.in_use = 1;
  QLX_LOG(QLX_LOG_DEBUG, "Added VCCP record: %s -> %s\n", r.path, r.content);
  return 0;
}

// Adds n groups after the existing ones: with groups 0 and 1 present, n = 3 gives start 2, end 5
// and a new maximum of 4. A failed file or record makes the result -1, but the loop goes on and
// the files already written stay.
int create_vccp_devices(int n) {
  QLX_LOG(QLX_LOG_INFO, "Creating %d groups of VCCP devices for %d physical devices.\n", n, g_qlxd.device_count);
  int start;
  if (g_current_max_group < 0) {
    start = 0;
    QLX_LOG(QLX_LOG_DEBUG, "No existing groups found, creating %d groups starting from group 0\n", n);
  } else {
    start = g_current_max_group + 1;
    QLX_LOG(QLX_LOG_DEBUG, "Adding %d new groups starting from group %d (current max: %d)\n", n, start,
            g_current_max_group);
  }
  // Written as a subtraction so that a huge n cannot overflow start + n. It runs before the
  // directory is made, so a refused call changes nothing.
  if (n < 1 || n > QLXD_MAX_VCCP_GROUPS - start) {
    QLX_LOG(QLX_LOG_ERR, "Cannot create %d groups starting from %d: would exceed maximum %d groups\n", n, start,
            QLXD_MAX_VCCP_GROUPS);
    return -1;
  }
  int end = start + n;
  char dir[4096];
  if (qlxd_resolve(QLXD_VCCP_DIR, dir, sizeof dir) != 0 || (mkdir(dir, 0750) != 0 && errno != EEXIST)) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create directory /dev/qlx: %s\n", std::strerror(errno));
    return -1;
  }
  // The directory is reachable by the group only; members read the files.
  if (chown(dir, static_cast<uid_t>(-1), qlxd_group()) != 0 && geteuid() == 0)
    QLX_LOG(QLX_LOG_WARNING, "Failed to set the group of /dev/qlx: %s\n", std::strerror(errno));
  int status = 0;
  for (int g = start; g < end; ++g) {
    for (int d = 0; d < g_qlxd.device_count; ++d) {
      const qlxd_device &e = g_qlxd.devices[d];
      // A VFIO device without a descriptor cannot be handed out: no file.
      if (g_qlxd.mode != 4 && e.device_fd < 0) continue;
      char path[256], content[128];
      // d is the index in g_qlxd.devices, so a skipped device leaves a gap: without device 1,
      // group 0 has vccp0_0 and vccp0_2.
      snprintf(path, sizeof path, "/dev/qlx/vccp%d_%d", g, d);
      // Mode 4 gives text like "c 0 2" (group, phys_idx); other modes give "v 0 42 0000:03:00.1"
      // (group, IOMMU group, name). validate_vccp_request parses both forms, so change them
      // together.
      if (g_qlxd.mode == 4)
        snprintf(content, sizeof content, "c %d %d", g, e.phys_idx);
      else
        snprintf(content, sizeof content, "v %d %d %s", g, e.group_id, e.name);
      if (WriteFile(path, content) != 0) {
        status = -1;
        continue;
      }
      if (add_vccp_record(path, content) != 0) {
        QLX_LOG(QLX_LOG_ERR, "Failed to add VCCP record for %s\n", path);
        status = -1;
      }
      QLX_LOG(QLX_LOG_DEBUG, "Created VCCP device: %s with content: %s\n", path, content);
    }
  }
  // Moves on even when some files failed, so a later call does not reuse these group numbers.
  g_current_max_group = end - 1;
  QLX_LOG(QLX_LOG_DEBUG, "Updated current_max_group to %d\n", g_current_max_group);
  return status;
}

// Returns the index of the device in g_qlxd.devices, or -1 with the reason in err. The text is
// parsed only after it has matched the recorded row.
int validate_vccp_request(const char *path, const char *content, char *err, size_t errlen) {
  const vccp_record *rec = nullptr;
  for (int i = 0; i < QLXD_VCCP_RECORDS; ++i) {
    // Without the in_use test, an empty path would equal a zeroed row.
    if (g_records[i].in_use && std::strcmp(g_records[i].path, path) == 0) {
      rec = &g_records[i];
      break;
    }
  }
  if (rec == nullptr) {
    snprintf(err, errlen, "VCCP device '%s' not found in validation records table", path);
    return -1;
  }
  // The row holds the text without the newline that WriteFile adds, so a client must strip it from
  // what it read.
  if (std::strcmp(rec->content, content) != 0) {
    snprintf(err, errlen, "VCCP content mismatch for '%s'. Expected: '%s', Got: '%s'", path, rec->content, content);
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "VCCP validation passed: %s matches recorded content\n", path);
  char real[4096];
  // The row outlives its file, so a file deleted since then is caught here.
  if (qlxd_resolve(path, real, sizeof real) != 0 || access(real, F_OK) != 0) {
    snprintf(err, errlen, "VCCP file '%s' does not exist on host.", path);
    return -1;
  }
  char kind = '\0';
  if (sscanf(content, "%c", &kind) != 1) {
    snprintf(err, errlen, "VCCP content '%s' has invalid format.", content);
    return -1;
  }
  int group = 0, num = 0;
  char bdf[20] = {};
  if (kind == 'c') {
    if (sscanf(content, "c %d %d", &group, &num) != 2) {
      snprintf(err, errlen, "VCCP content '%s' has invalid CCP format.", content);
      return -1;
    }
  } else if (kind == 'v') {
    // The width of 17 plus the NUL fits bdf[20]. The group is parsed only to get past it; num is
    // the IOMMU group here, but phys_idx in the "c" form.
    if (sscanf(content, "v %d %d %17s", &group, &num, bdf) != 3) {
      snprintf(err, errlen, "VCCP content '%s' has invalid VFIO format.", content);
      return -1;
    }
  } else {
    snprintf(err, errlen, "Unknown driver type '%c' in vccp file.", kind);
    return -1;
  }
  if ((kind == 'c') != (g_qlxd.mode == 4)) {
    snprintf(err, errlen, "Driver type '%c' in content does not match daemon mode.", kind);
    return -1;
  }
  for (int i = 0; i < g_qlxd.device_count; ++i) {
    const qlxd_device &e = g_qlxd.devices[i];
    if (kind == 'c') {
      if (e.phys_idx == num) return i;
      continue;
    }
    if (std::strcmp(e.name, bdf) != 0) continue;
    if (e.group_id != num) {
      snprintf(err, errlen, "BDF %s found, but IOMMU group ID mismatch (got %d, expected %d).", bdf, num, e.group_id);
      return -1;
    }
    if (e.device_fd < 0) break;  // held without a device descriptor: nothing to hand out
    return i;
  }
  if (kind == 'c')
    snprintf(err, errlen, "Device with phys_idx %d and BDF %s not managed by daemon.", num, "");
  else
    snprintf(err, errlen, "BDF %s from content not managed by daemon.", bdf);
  return -1;
}
