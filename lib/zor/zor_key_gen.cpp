// zor_key_gen.cpp - key generation under each key's own authorisation or
// the system's, key refresh, and the key-usage summary.
#include <string.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_send.h"
#include "qlx_config.h"
#include "qlx_zor_dev.h"

namespace {

// The key type is the top byte of a key id and the index its low 24 bits. Gen splits a batch when
// one of these types is in it.
bool IsRsaInternal(uint32_t key_id) {
  const uint32_t t = key_id >> 24;
  return t == ZOR_KT_ISK_RSA_2048_SIGN || t == ZOR_KT_ISK_RSA_2048_ENCRYPT;
}

// AuditInternalGen: the audit line of a one-record internal generation.
void AuditInternalGen(const zor_key_gen_req &r) {
  if (qlx_optimize_nc_enabled()) return;
  const char *name = nullptr;
  switch (r.key_id >> 24) {
    case ZOR_KT_KEK: name = "KEK"; break;
    case ZOR_KT_ISK_SM2_SIGN: name = "ISK_SM2_SIGN"; break;
    case ZOR_KT_ISK_SM2_ENCRYPT: name = "ISK_SM2_ENCRYPT"; break;
    // Any other type, the two RSA internal ones included, leaves no audit line here.
    default: return;
  }
  (void)zor_write_log_to_file("Operation: Generate %s For Index: %d, Using System Authorization\n", name,
                              static_cast<int>(r.key_id & 0xFFFFFFu));
}

// Gen: the one builder of 0x1003, 0x1004 and 0x10FF (|sys| given).
int Gen(const char *fn, uint32_t sub, const zor_auth_info *sys, zor_key_gen_req *reqs, uint32_t num) {
  if (int r = qlx::zor::zor_batch_check(fn, reqs, num); r != 0) return r;
  bool rsa = false;
  for (uint32_t i = 0; i < num; ++i) {
    // This writes into the caller's array, so a refresh also clears the caller's flags before the
    // records are copied out.
    reqs[i].status = 0;
    if (sub == 0x1004) reqs[i].flags = 0;
    rsa = rsa || IsRsaInternal(reqs[i].key_id);
  }
  // The inner call has num 1, so this branch is not taken again. Records behind a failed one keep
  // the status 0 set above, so only the return code tells that they were not sent.
  if (num > 1 && rsa) {
    // One command per record, stopping at the first failure.
    for (uint32_t i = 0; i < num; ++i)
      if (int r = Gen(fn, sub, sys, &reqs[i], 1); r != 0) return r;
    return 0;
  }
  // With |sys| the head grows by the 36 bytes of authorization at offset 24, which moves the
  // records from 24 to 60.
  const uint32_t fixed = sys != nullptr ? 60 : 24;
  const uint64_t bytes = static_cast<uint64_t>(sizeof(zor_key_gen_req)) * num;
  qlx::zor::ZorCmd c(fn);
  if (int r = c.Alloc(fixed + bytes, sub, fixed); r != 0) return r;
  qlx::zor::Put64(c.buf() + 12, c.Pa());
  qlx::zor::Put32(c.buf() + 20, num);
  if (sys != nullptr) memcpy(c.buf() + 24, sys, sizeof *sys);
  memcpy(c.buf() + fixed, reqs, bytes);
  // The address field at offset 12 points at the command itself, so its single map entry covers
  // the whole command size.
  if (qlx::zor::GuestLegacy()) {
    if (int r = c.MapTable(1); r != 0) return r;
    if (int r = c.MapFill(c.Pa(), c.size(), 12, c.size(), 0); r != 0) return r;
  }
  // The line is written before the dispatch, so it records the attempt even if the send then
  // fails.
  if (sys != nullptr && num == 1) AuditInternalGen(reqs[0]);
  if (int r = qlx::zor::SendLogged(c); r != 0) return r;
  // Whole records come back, not just the status, so every field takes the value left in the
  // command buffer.
  memcpy(reqs, c.buf() + fixed, bytes);
  (void)zor_finish(sub);
  return 0;
}

}  // namespace

extern "C" {

int zor_key_gen(zor_key_gen_req *reqs, uint32_t num) { return Gen("zor_key_gen", 0x1003, nullptr, reqs, num); }

int zor_internal_key_gen(const zor_auth_info *sysauth, zor_key_gen_req *reqs, uint32_t num) {
  if (sysauth == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "sysauth is null pointer\n");
    return -2;
  }
  return Gen("zor_internal_key_gen", 0x10FF, sysauth, reqs, num);
}

int zor_key_refresh(zor_key_gen_req *reqs, uint32_t num) { return Gen("zor_key_refresh", 0x1004, nullptr, reqs, num); }

int zor_get_key_usage(zor_key_usage *usage) {
  static const char fn[] = "zor_get_key_usage";
  if (usage == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "key_usage is null pointer\n");
    return -2;
  }
  qlx::zor::ZorCmd c(fn);
  // The command is all head and no records; the answer is read from offset 12 of the same buffer.
  if (int r = c.Alloc(334, 0x100F, 334); r != 0) return r;
  if (int r = qlx::zor::SendLogged(c); r != 0) return r;
  memcpy(usage, c.buf() + 12, sizeof *usage);
  return 0;
}

}  // extern "C"
