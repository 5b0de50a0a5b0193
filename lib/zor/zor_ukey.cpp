// zor_ukey.cpp - the USB-key commands (0x800 to 0x806). Each builds one
// command: fixed fields (a length word and a byte field of fixed capacity,
// only the given bytes written), and for certificate, token and cipher
// data one sub-buffer behind the fixed part. The length word of the head
// is always the fixed part's length; no map table goes along.
#include <initializer_list>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_ukey.h"

using namespace qlx::zor;

namespace {

// Checks the caller's arguments, packs them into one command buffer and sends it to the PSP. The
// checks form a chain in which a step runs only while r is still 0, so the first failure fixes the
// return code and no command is allocated before they have passed. All entry points but the nonce
// one then reach Build with a list of fields and, where needed, one sub-buffer. The offsets in
// those lists are the command's byte layout and must stay in step with the fixed length passed
// beside them.
constexpr uint32_t kGateAbove = 2250, kPreset = 0x122;

// Gate: the firmware build must be above 2250.
int Gate(const char *fn, const char *what) {
  // The test is strict: build 2250 is refused with -1, build 2251 passes.
  const uint32_t fw = get_psp_fw_version();
  if (fw > kGateAbove) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "fw_version[%u] does not support to %s\n", fw, what);
  return -1;
}

// Given: a pointer and its length, both required ("<name> is null
// pointer", "<name>_len is zero": -2).
int Given(const char *fn, const char *name, const void *p, uint32_t len) {
  // The pointer is tested before the length, so a null pointer with length 0 is logged as null.
  if (p == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "%s is null pointer\n", name);
    return -2;
  }
  if (len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "%s_len is zero\n", name);
    return -2;
  }
  return 0;
}

// For pointers whose length is fixed or is tested separately; the code is the same -2 that Given
// returns.
int NotNull(const char *fn, const char *what, const void *p) {
  if (p != nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "%s is null pointer\n", what);
  return -2;
}

// Max: "<name> is beyond of max size" (-6).
int Max(const char *fn, const char *name, uint32_t len, uint32_t max) {
  // A length equal to |max| passes, so a field may be full to its last byte with no terminator.
  if (len <= max) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "%s is beyond of max size\n", name);
  return -6;
}

// Fixed field: a length word at |len_at| (when not 0) and |n| bytes at |at|.
struct Fld {
  // 0 can stand for "no length word" because offset 0 lies in the head, where no field goes; the
  // lowest offset used here is 12.
  uint32_t len_at, at;
  // Borrowed, not owned: it must stay readable until Build has copied the bytes.
  const void *p;
  uint32_t n;
};

// Var: the one sub-buffer of a command (certificate, token, cipher data).
struct Var {
  const void *p;
  // |loc_at| takes 8 bytes and |len_at| takes 4. The location comes first in the initialisers
  // although the length word comes first in the buffer: the certificate gives 92, then 88.
  uint32_t n, loc_at, len_at;
  const char *msg;
};

// Build: the command with its fixed fields and sub-buffer, sent; |after|
// runs on the buffer after a success (answers copied out). The result of
// psp_dispatch_cmd, or -10.
template <class After>
int Build(const char *fn, uint32_t sub, uint32_t fixed, std::initializer_list<Fld> flds, const Var *var,
          After after) {
  ZorCmd c(fn);
  // The sum is widened to 64 bits first, so a large sub-buffer length cannot wrap it.
  int r = c.Alloc(uint64_t{fixed} + (var ? var->n : 0), sub, fixed, kPreset);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + 4, fixed);
  for (const Fld &f : flds) {
    // Nothing here compares f.n with the room at f.at, so the caller must have bounded it. A
    // 32-byte password at 16 ends at 48, exactly where the next field of several commands begins.
    if (f.len_at != 0) Put32(b + f.len_at, f.n);
    qlx_dma_memcpy(b + f.at, f.p, f.n);
  }
  if (var != nullptr) {
    // The sub-buffer comes out of the same command, whose Alloc above already counted var->n bytes
    // for it.
    uint8_t *d = c.Sub(var->n);
    if (d == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "%s buf malloc failed\n", var->msg);
      return -10;
    }
    qlx_dma_memcpy(d, var->p, var->n);
    // The command carries what c.Loc gives for the sub-buffer, not the pointer itself.
    Put64(b + var->loc_at, c.Loc(d));
    Put32(b + var->len_at, var->n);
  }
  uint32_t st = 0;
  r = c.Dispatch(&st);
  if (r < 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
    return r;
  }
  // A positive result is not logged and does not count as success: it goes back unchanged, and the
  // caller's output buffers stay untouched.
  if (r == 0) after(b);
  return r;
}

// For commands whose only answer is the return code.
constexpr auto kNothing = [](uint8_t *) {};

// PassChecks: the password present and at most 32 bytes.
int PassChecks(const char *fn, const void *pass, uint32_t len) {
  // An empty password gives -2 and one of 33 bytes gives -6; the size is tested only once the
  // pointer and length are known to be present.
  int r = Given(fn, "auth_pass", pass, len);
  if (r == 0) r = Max(fn, "auth_pass_len", len, UK_PASS_MAX);
  return r;
}

// Shared body of the two cipher-data entry points, which differ only in |target|: 1 for tcm, 0 for
// zor.
int TransmitCipherData(uint8_t target, const void *cipher, uint8_t len, const void *iv, const void *hash,
                       const void *pass, uint32_t pass_len) {
  // Spelled out because __func__ would name this helper; both entry points therefore log under
  // this one name.
  const char *fn = "uk_transmit_cipher_data";
  int r = Gate(fn, "transmit cipherdata");
  if (r == 0) r = NotNull(fn, "cipher_data", cipher);
  // |len| is a single byte, so the data is 1 to 255 bytes long and needs no maximum test.
  if (r == 0 && len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "cipher_data is zero\n");
    r = -2;
  }
  if (r == 0) r = NotNull(fn, "iv", iv);
  if (r == 0) r = NotNull(fn, "data_hash", hash);
  if (r == 0) r = PassChecks(fn, pass, pass_len);
  if (r != 0) return r;
  const Var v{cipher, len, 18, 14, "cipher_ptr"};
  // |target| is sent as one byte from the parameter's own address, which stays valid for the whole
  // call. The password slot closes the fixed part: 78 + 32 = 110.
  r = Build(fn, ZOR_SUB_UK_TRANSMIT_CIPHER_DATA, 110,
            {{0, 12, &target, 1}, {0, 26, iv, UK_IV_LEN}, {0, 42, hash, UK_HASH_LEN}, {74, 78, pass, pass_len}}, &v,
            kNothing);
  // Only target 0 has this further step, and only after a success. Its result is dropped, so the
  // caller still gets 0.
  if (r == 0 && target == 0) (void)zor_finish(ZOR_SUB_UK_TRANSMIT_CIPHER_DATA);
  return r;
}

}  // namespace

// Fills its buffer without Build, since it sets the command id itself and allocates a flat 4096
// bytes. The arguments are tested before the firmware here, so a null nonce gives -2 even on an
// old build.
extern "C" int uk_get_auth_nonce(void *nonce, uint32_t len) {
  const char *fn = __func__;
  if (nonce == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "nonce is null pointer\n");
    return -2;
  }
  if (len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "len is zero\n");
    return -2;
  }
  int r = Gate(fn, "record random");
  if (r == 0 && len > UK_NONCE_MAX) {
    ZOR_LOG(fn, QLX_LOG_ERR, "len is beyond of max size\n");
    r = -6;
  }
  if (r != 0) return r;
  ZorCmd c(fn);
  r = c.Alloc(4096, ZOR_SUB_UK_GET_AUTH_NONCE, 16 + UK_NONCE_MAX, kPreset);
  if (r != 0) return r;
  c.set_id(kPreset);  // 0x122 in both command modes
  uint8_t *b = c.buf();
  Put32(b + 4, 16 + UK_NONCE_MAX);
  // The word at 12 serves both ways: it carries the wanted length out and is read again after the
  // dispatch as the length of the answer.
  Put32(b + 12, len);
  uint32_t st = 0;
  r = c.Dispatch(&st);
  if (r < 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
    return r;
  }
  if (r == 0) {
    // If 16 bytes were asked for and the answer says 32, 16 are copied; a smaller answer fills
    // only the start of |nonce|.
    uint32_t n = Get32(b + 12);
    if (n > len) n = len;  // never more than the caller asked for
    qlx_dma_memcpy(nonce, b + 16, n);
  }
  return r;
}

// All presence tests come before the size tests, so a null certificate together with an overlong
// password gives -2, not -6.
extern "C" int uk_import_cert_with_auth_password(const void *cert, uint32_t cert_len, const void *auth_pass,
                                                 uint32_t auth_pass_len, const void *new_auth_pass,
                                                 uint32_t new_auth_pass_len) {
  const char *fn = __func__;
  int r = Gate(fn, "import uk cert");
  if (r == 0) r = Given(fn, "auth_pass", auth_pass, auth_pass_len);
  if (r == 0) r = Given(fn, "new_auth_pass", new_auth_pass, new_auth_pass_len);
  if (r == 0) r = Given(fn, "cert", cert, cert_len);
  if (r == 0) r = Max(fn, "auth_pass_len", auth_pass_len, UK_PASS_MAX);
  if (r == 0) r = Max(fn, "new_auth_pass_len", new_auth_pass_len, UK_PASS_MAX);
  if (r == 0) r = Max(fn, "cert_len", cert_len, UK_CERT_MAX);
  if (r != 0) return r;
  const Var v{cert, cert_len, 92, 88, "cert"};
  // Each password has a 32-byte slot: 16 + 32 = 48 and 52 + 32 = 84. The certificate's length and
  // location end the fixed part, 92 + 8 = 100.
  return Build(fn, ZOR_SUB_UK_IMPORT_CERT, 100, {{12, 16, auth_pass, auth_pass_len}, {48, 52, new_auth_pass, new_auth_pass_len}},
               &v, kNothing);
}

extern "C" int uk_verify_login_token(const void *token_data, uint32_t token_len, const void *uid, uint32_t uid_len,
                                     const void *auth_pass, uint32_t auth_pass_len) {
  const char *fn = __func__;
  int r = Gate(fn, "verify uk token");
  if (r == 0) r = Given(fn, "token_data", token_data, token_len);
  if (r == 0) r = Given(fn, "uid", uid, uid_len);
  if (r == 0) r = Given(fn, "auth_pass", auth_pass, auth_pass_len);
  if (r == 0) r = Max(fn, "uid_len", uid_len, UK_ID_MAX);
  if (r == 0) r = Max(fn, "token_len", token_len, UK_TOKEN_MAX);
  if (r == 0) r = Max(fn, "auth_pass_len", auth_pass_len, UK_PASS_MAX);
  if (r != 0) return r;
  const Var v{token_data, token_len, 8248, 8244, "token_ptr"};
  // The uid slot runs from 16 to 8208, which is why the fixed part is so large; the password
  // follows it and ends at 8244.
  return Build(fn, ZOR_SUB_UK_VERIFY_LOGIN_TOKEN, 8256, {{12, 16, uid, uid_len}, {8208, 8212, auth_pass, auth_pass_len}},
               &v, kNothing);
}

extern "C" int uk_generate_agreement_data(void *pub_key, uint32_t *pub_key_len, void *e_pub_key,
                                          uint32_t *e_pub_key_len, const void *auth_pass, uint32_t auth_pass_len) {
  const char *fn = __func__;
  int r = Gate(fn, "generate agreement data");
  if (r == 0) r = NotNull(fn, "pub_key", pub_key);
  if (r == 0) r = NotNull(fn, "pub_key_len", pub_key_len);
  // The lengths work both ways: at least 64 on entry, set to 64 after a success, unchanged on
  // failure.
  if (r == 0 && *pub_key_len < UK_PUBKEY_LEN) {
    ZOR_LOG(fn, QLX_LOG_ERR, "pub_key_len is smaller than 64B\n");
    r = -2;
  }
  if (r == 0) r = NotNull(fn, "e_pub_key", e_pub_key);
  if (r == 0) r = NotNull(fn, "e_pub_key_len", e_pub_key_len);
  if (r == 0 && *e_pub_key_len < UK_PUBKEY_LEN) {
    ZOR_LOG(fn, QLX_LOG_ERR, "e_pub_key_len is smaller than 64B\n");
    r = -2;
  }
  if (r == 0) r = PassChecks(fn, auth_pass, auth_pass_len);
  if (r != 0) return r;
  // The keys are read from behind the password slot, at 48 and 112, and end at 176. Capturing by
  // reference works because Build runs the lambda before it returns.
  return Build(fn, ZOR_SUB_UK_AGREEMENT_DATA, 176, {{12, 16, auth_pass, auth_pass_len}}, nullptr, [&](uint8_t *b) {
    qlx_dma_memcpy(pub_key, b + 48, UK_PUBKEY_LEN);
    qlx_dma_memcpy(e_pub_key, b + 112, UK_PUBKEY_LEN);
    *pub_key_len = UK_PUBKEY_LEN;
    *e_pub_key_len = UK_PUBKEY_LEN;
  });
}

extern "C" int uk_generate_agreement_key(const void *pub_key, uint32_t pub_key_len, const void *e_pub_key,
                                         uint32_t e_pub_key_len, const void *reqs_id, uint32_t reqs_id_len,
                                         const void *resp_id, uint32_t resp_id_len, const void *auth_pass,
                                         uint32_t auth_pass_len) {
  const char *fn = __func__;
  int r = Gate(fn, "generate sharekey");
  if (r == 0) r = NotNull(fn, "pub_key", pub_key);
  // The length must match exactly, since the key is sent with no length word; a mismatch has its
  // own code, -13.
  if (r == 0 && pub_key_len != UK_PUBKEY_LEN) {
    ZOR_LOG(fn, QLX_LOG_ERR, "pub_key_len is not equal 64B\n");
    r = -13;
  }
  if (r == 0) r = NotNull(fn, "e_pub_key", e_pub_key);
  if (r == 0 && e_pub_key_len != UK_PUBKEY_LEN) {
    ZOR_LOG(fn, QLX_LOG_ERR, "e_pub_key_len is not equal 64B\n");
    r = -13;
  }
  if (r == 0) r = Given(fn, "reqs_id", reqs_id, reqs_id_len);
  if (r == 0) r = Max(fn, "reqs_id_len", reqs_id_len, UK_ID_MAX);
  if (r == 0) r = Given(fn, "resp_id", resp_id, resp_id_len);
  if (r == 0) r = Max(fn, "resp_id_len", resp_id_len, UK_ID_MAX);
  if (r == 0) r = PassChecks(fn, auth_pass, auth_pass_len);
  if (r != 0) return r;
  // The layout leaves 64 bytes for each id: 180 + 64 = 244 and 248 + 64 = 312.
  return Build(fn, ZOR_SUB_UK_AGREEMENT_KEY, 312,
               {{12, 16, auth_pass, auth_pass_len},
                {0, 48, pub_key, UK_PUBKEY_LEN},
                {0, 112, e_pub_key, UK_PUBKEY_LEN},
                {176, 180, reqs_id, reqs_id_len},
                {244, 248, resp_id, resp_id_len}},
               nullptr, kNothing);
}

extern "C" int uk_transmit_tcm_cipher_data(const void *cipher_data, uint8_t cipher_len, const void *iv,
                                           const void *data_hash, const void *auth_pass, uint32_t auth_pass_len) {
  return TransmitCipherData(1, cipher_data, cipher_len, iv, data_hash, auth_pass, auth_pass_len);
}

extern "C" int uk_transmit_zor_cipher_data(const void *cipher_data, uint8_t cipher_len, const void *iv,
                                           const void *data_hash, const void *auth_pass, uint32_t auth_pass_len) {
  return TransmitCipherData(0, cipher_data, cipher_len, iv, data_hash, auth_pass, auth_pass_len);
}

extern "C" int uk_clear_ukey_data(const void *auth_pass, uint32_t auth_pass_len) {
  const char *fn = __func__;
  int r = Gate(fn, "clear ukey data");
  if (r == 0) r = PassChecks(fn, auth_pass, auth_pass_len);
  if (r != 0) return r;
  // Only the password travels: 16 + 32 = 48.
  return Build(fn, ZOR_SUB_UK_CLEAR_DATA, 48, {{12, 16, auth_pass, auth_pass_len}}, nullptr, kNothing);
}
