// zor_auth.cpp - replacing the system authorisation, replacing key
// authorisations in a batch, and checking key authorisations.
#include <string.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_send.h"
#include "qlx_config.h"
#include "qlx_zor_dev.h"

namespace {

// Changes or checks authorisations by copying the caller's records into one command buffer,
// sending it and, for the batches, copying back each status. The system change also leaves an
// audit trail through this helper: one line for the attempt and one for its outcome, unless
// qlx_optimize_nc_enabled() turns the trail off. The two batches return an error only for the
// command as a whole, so callers must read every status after a 0.
void Audit(const char *line) {
  if (!qlx_optimize_nc_enabled()) (void)zor_write_log_to_file("%s", line);
}

constexpr char kRoleFailed[] = "Error: Failed To Request Key Manager Role\n";

}  // namespace

extern "C" {

int zor_change_sysauth(uint32_t role, const zor_auth_info *old_auth, const zor_auth_info *new_auth) {
  static const char fn[] = "zor_change_sysauth";
  int r = 0;
  if (role > 1) {
    ZOR_LOG(fn, QLX_LOG_ERR, "invalid system role\n");
    r = -14;
  } else if (old_auth == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "old_auth is null pointer\n");
    r = -2;
  } else if (new_auth == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "new_auth is null pointer\n");
    r = -2;
  }
  if (r != 0) {
    Audit(kRoleFailed);
    return r;
  }
  qlx::zor::ZorCmd c(fn);
  // The 84 bytes are a 12-byte head, the old authorisation at 12 and the new one at 48.
  if ((r = c.Alloc(84, 0x1009, 84)) != 0) {
    Audit(kRoleFailed);
    return r;
  }
  memcpy(c.buf() + 12, old_auth, sizeof *old_auth);
  memcpy(c.buf() + 48, new_auth, sizeof *new_auth);
  Audit("Operation: Request To Change System Authorization Code, An Attempt Is Being Made To Change The Role Of Key "
        "Manager\n");
  r = qlx::zor::SendLogged(c);
  if (r != 0) {
    Audit(kRoleFailed);
    return r;
  }
  (void)zor_finish(0x1009);
  Audit("Succ : Successfully Request Key Manager Role\n");
  return 0;
}

int zor_change_keyauth(zor_keyauth_change_req *reqs, uint32_t num) {
  static const char fn[] = "zor_change_keyauth";
  if (int r = qlx::zor::zor_batch_check(fn, reqs, num); r != 0) return r;
  bool internal = false;
  for (uint32_t i = 0; i < num; ++i) {
    // Cleared before the copy below, so the entries go out with status 0.
    reqs[i].status = 0;
    internal = internal || zor_key_is_internal(reqs[i].key_id);
  }
  const uint64_t bytes = static_cast<uint64_t>(sizeof(zor_keyauth_change_req)) * num;
  qlx::zor::ZorCmd c(fn);
  if (int r = c.Alloc(24 + bytes, 0x1100, 24); r != 0) return r;
  qlx::zor::Put64(c.buf() + 12, c.Pa());
  qlx::zor::Put32(c.buf() + 20, num);
  memcpy(c.buf() + 24, reqs, bytes);
  if (qlx::zor::GuestLegacy()) {
    // The one mapped field is the address at 12, which names this very buffer, hence the buffer's
    // own size as its length.
    if (int r = c.MapTable(1); r != 0) return r;
    if (int r = c.MapFill(c.Pa(), c.size(), 12, c.size(), 0); r != 0) return r;
  }
  if (int r = qlx::zor::SendLogged(c); r != 0) return r;
  const uint8_t *out = c.buf() + 24;
  // Only the 4 status bytes come back; the rest of the caller's request stays as it was.
  for (uint32_t i = 0; i < num; ++i) memcpy(&reqs[i].status, out + sizeof(zor_keyauth_change_req) * i, 4);
  // One internal key in the batch is enough for this step, whatever the single statuses say.
  if (internal) (void)zor_finish(0x1100);
  return 0;
}

int zor_check_keyauth_batch(zor_key_auth_req *reqs, uint32_t num) {
  static const char fn[] = "zor_check_keyauth_batch";
  if (int r = qlx::zor::zor_batch_check(fn, reqs, num); r != 0) return r;
  const uint64_t bytes = static_cast<uint64_t>(sizeof(zor_key_auth_req)) * num;
  qlx::zor::ZorCmd c(fn);
  if (int r = c.Alloc(16 + bytes, 0x1127, 16); r != 0) return r;
  // This head carries no address, so unlike the change batch there is no field to map for a guest.
  qlx::zor::Put32(c.buf() + 12, num);
  memcpy(c.buf() + 16, reqs, bytes);
  if (int r = qlx::zor::SendLogged(c); r != 0) return r;
  const uint8_t *out = c.buf() + 16;
  for (uint32_t i = 0; i < num; ++i) memcpy(&reqs[i].status, out + sizeof(zor_key_auth_req) * i, 4);
  return 0;
}

}  // extern "C"
