// km_service.h - the simulated firmware's key-management service.
//
// Plugs into PspDevice as its KmService. Each frame (sub-command at 8) is
// decoded with every location, length and count bounded (km_frame.h);
// batch records carry their own i32 status. Keys, codes and material never
// reach a trace or a log line: the service's trace holds the sub-command,
// the VID, the frame's size and length, and the status.
//
// Knobs ("psp km ..." control lines), see sim/server/README.md:
//   status SUB N ST        the N-th next frame with sub-command SUB answers ST
//   rstatus SUB N I ST     in the N-th next frame with SUB, record I (from 0)
//                          of a record batch answers ST without running
//   rewrite SUB N WHERE OFF VAL   after the N-th next frame with SUB has
//                          been answered, the u32 at byte OFF of WHERE
//                          becomes VAL (a faulty firmware, or a host
//                          rewriting a guest's reply); WHERE: "frame" (the
//                          command buffer) or the head offset of a location
//                          and length pair (16: a sliced command's request
//                          area); a place outside the frame or the area is
//                          left alone (the trace says so)
//   overlong SUB on|off    answers beyond the caller's capacity (0x800, 0x903, 0x1008, 0x110B, 0x110D,
//                          0x110F, 0x1112, 0x1113,
//                          0x1126, 0x1128)
//                          (also 0x1118, 0x110C)
//   sm2-k HEX              a 32-byte k the next SM2 signature uses (a list)
//   engine SUB I ST        request I of the next SUB command (0x110A,
//                          0x1121, 0x1119) reports engine status ST
//   seed VID KEYID HEXMATERIAL HEXCODE   a key placed in the store (an
//                          Aigis key, type 0x1E: its 1,312-byte public key)
//   aigis-sig VID KEYID HEXMSG HEXSIG    the signature 0x1126 answers for
//                          that message under that key
//   sysauth VID HEXCODE    the system authorisation code of VID
//   lockout N              bad authorisation codes before status 39 (default 5)
//   envkey HEX|off         the envelope's key (its first key-length bytes)
//                          instead of a fresh one
//   unlock [VID]           clears the bad-code counters
//   class16 0x82|0x84      the class key import gives an unnamed 16-byte key
//                          (default 0x84: the class of a 128-bit session
//                          key; 0x82, the SM4-only class, stands for a
//                          firmware that classes such keys otherwise)
//   reboot                 keeps device keys, certificate and root key only
//   trace [N], dump [secrets]
//   cost US                each command completes US microseconds later per
//                          batch entry (its trace's count=, else 1)
#ifndef QLX_SIM_PSP_KM_KM_SERVICE_H
#define QLX_SIM_PSP_KM_KM_SERVICE_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/psp/km/km_chain.h"
#include "sim/psp/km/km_frame.h"
#include "sim/psp/km/km_store.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp::km {

struct KmConfig {
  std::string dir;     // the store's directory in the machine root
  PhysFn phys;         // host-physical memory
  uint32_t fw_build = 2300;
  std::vector<uint8_t> serial;  // 16 bytes of device serial number
};

// The one-shot batch's chain rule and cipher, shared with the keyed
// symmetric commands (km_sym.cpp). SymRun: |data| (whole blocks in
// ECB/CBC, else 13) in place under |key| of |type| in |mode|; |iv| (16
// bytes) in and the next chaining value out; 12 when OpenSSL fails.
struct SymReq {
  uint32_t mode, len, flags;
  uint8_t type;
};
// SymWant: |cipher| the cipher descriptors' flags and |store| the IV
// store's (one-shot: init and eom, none; a stream: init at its start only,
// the store with eom).
ChainWant SymWant(const std::vector<SymReq> &reqs, uint32_t cipher = kInit | kEom, uint32_t store = 0);
uint16_t SymRun(uint8_t type, const std::vector<uint8_t> &key, uint32_t mode, bool enc, uint8_t *iv,
                std::vector<uint8_t> *data);

// DerivedType: the key type of a derived alg_id/key_bits key (0 with 12
// or 13 in |st|; km_kdf.cpp).
uint8_t DerivedType(uint32_t alg, uint32_t bits, uint16_t *st);
// FreshBytes: |n| random bytes (empty when the generator fails).
std::vector<uint8_t> FreshBytes(size_t n);

struct Agreed;  // the result of one key exchange (km_agree.cpp)

class KmFirmware : public KmService {
 public:
  explicit KmFirmware(KmConfig cfg) : cfg_(std::move(cfg)) {}
  bool Open(std::string *err) { return store_.Open(cfg_.dir, err); }
  uint16_t Run(const KmRequest &req) override;
  int Control(const std::string &line, std::string *reply) override;
  uint64_t TakeDelayUs() override;

 private:
  struct Ctx {
    Frame &f;
    uint16_t vid;
    uint32_t id;
    bool changed = false;  // the store changed: saved after the command
    bool rec_inject = false;  // record rec_index answers rec_status (rstatus)
    uint32_t rec_index = 0;
    int32_t rec_status = 0;
    char note[64] = "";    // trace fields of a batch (count, form; never contents)
  };
  uint16_t Dispatch(uint32_t sub, Ctx &c);
  // EachRecord: the u32 count at |num_at| and its records of |rec| bytes
  // from |at| bounded, then |gate| (a whole-command check, may be null),
  // then |fn| on each record.
  template <typename F, typename G>
  uint16_t EachRecord(Ctx &c, size_t num_at, size_t at, size_t rec, G gate, F fn) {
    if (uint16_t st = c.f.Need(at)) return st;
    const uint32_t num = c.f.Get<uint32_t>(num_at);
    if (uint16_t st = c.f.Records(at, num, rec)) return st;
    if (uint16_t st = gate()) return st;
    for (uint32_t i = 0; i < num; ++i) {
      uint8_t *r = c.f.data() + at + rec * i;
      if (c.rec_inject && i == c.rec_index) psp::Put<int32_t>(r, 0, c.rec_status);
      else fn(r);
    }
    c.f.Touch();
    return kOk;
  }
  // Target: the VID an image command works on (the frame's u16 at 12 for
  // the by-VID forms, else the caller's under the system code at 12).
  uint16_t Target(Ctx &c, bool by_vid, uint16_t *vid);

  // Authorisation: 0, 36 (wrong type), 37 (wrong code) or 39 (locked out).
  uint16_t CheckAuth(uint16_t vid, const uint8_t *given, const Auth &want, uint32_t type);
  uint16_t CheckSys(uint16_t vid, const uint8_t *given);
  uint16_t CheckPass(uint16_t vid, const uint8_t *len_field, const uint8_t *pass);

  // Key commands (km_keys.cpp).
  uint16_t ChangeSysauth(Ctx &c);
  uint16_t ChangeKeyauth(Ctx &c);
  uint16_t CheckKeyauth(Ctx &c);
  // DeviceKeyAuth: the device key |id| (index 0 of 0x0A/0x0B) under the
  // code at |auth| (type 1, the system code): 0 with its material in
  // |*material| (when not null), 15, 36, 37 or 39.
  uint16_t DeviceKeyAuth(uint16_t vid, uint32_t id, const uint8_t *auth, const std::vector<uint8_t> **material);
  uint16_t KeyGen(Ctx &c, uint32_t sub);
  uint16_t GenOne(uint16_t vid, uint8_t *rec, bool refresh);
  uint16_t KeyInfo(Ctx &c);
  uint16_t KeyUsage(Ctx &c, size_t at, uint16_t vid);
  void UsageBytes(uint16_t vid, uint8_t *out322);
  uint16_t Destroy(Ctx &c);
  uint16_t Convert(Ctx &c);
  uint16_t ExtBuffer(Ctx &c);

  // Key generation, import and export batches (km_batch.cpp).
  uint16_t PubExport(Ctx &c);
  uint16_t SymGen(Ctx &c);
  uint16_t AsymGen(Ctx &c);
  uint16_t AsymOne(uint16_t vid, uint8_t *rec, uint8_t *priv, uint8_t *pub, bool *changed);
  uint16_t Import(Ctx &c);
  uint16_t ImportOne(uint16_t vid, uint8_t *rec, bool *changed);
  // Unwrap: the zor_key_cipher |blob| unwrapped by |wrap| (a symmetric key
  // with |padding|, an SM2 key, an RSA key with padding 1; index 0 of
  // 0x0A/0x0B: the device's key); 31 when it does not unwrap.
  uint16_t Unwrap(uint16_t vid, uint32_t wrap, const uint8_t *auth, uint32_t padding, const uint8_t *blob,
                  std::vector<uint8_t> *value);
  uint16_t SymExport(Ctx &c);
  uint16_t EccExport(Ctx &c);
  uint16_t RsaExport(Ctx &c);
  // The RSA signature, private-key operation and public-key export
  // (km_rsa.cpp).
  uint16_t RsaSign(Ctx &c);
  uint16_t RsaPrivate(Ctx &c);
  uint16_t RsaPubExport(Ctx &c);
  // Aigis public-key export and signing from seeded material
  // (km_aigis.cpp).
  uint16_t AigisExport(Ctx &c);
  uint16_t AigisSign(Ctx &c);
  uint16_t AigisSignOne(Ctx &c, uint8_t *rec);
  // The SM2 key exchange (km_agree.cpp).
  uint16_t AgreeGen(Ctx &c);
  uint16_t AgreeExport(Ctx &c);
  uint16_t Agree(Ctx &c, const uint8_t *rec, size_t klen, Agreed *out);
  // SM2 signature, verification, encryption, point multiplication and
  // decryption (km_sm2.cpp).
  uint16_t Sm2Sign(Ctx &c);
  uint16_t Sm2Verify(Ctx &c);
  uint16_t EccEncrypt(Ctx &c);
  uint16_t Sm2Lp(Ctx &c);
  uint16_t EccDecrypt(Ctx &c);
  // Sm2Key: the 32-byte scalar of the request's SM2 key (index 0 of
  // 0x0A/0x0B: the device key under the system code), or null with |st|.
  const std::vector<uint8_t> *Sm2Key(uint16_t vid, const uint8_t *rec, bool any, uint16_t *st);
  std::map<uint32_t, uint32_t> TakeEngine(uint32_t sub);
  // The CMAC batch (km_mac.cpp).
  uint16_t CmacBatch(Ctx &c);
  uint16_t CmacOne(Ctx &c, uint8_t *rec);
  // The KDF batch (km_kdf.cpp).
  uint16_t KdfBatch(Ctx &c);
  uint16_t KdfOne(Ctx &c, uint8_t *rec, const uint8_t *para, uint8_t *blob);
  // DeriveFrom: value->size() bytes derived (|x963|: mode 1, else mode 0)
  // from the key whose id, code, data location and length start at |kp|
  // (a parameter entry after its KDF word).
  uint16_t DeriveFrom(Ctx &c, bool x963, const uint8_t *kp, size_t fixed, std::vector<uint8_t> *value);
  // Symmetric crypt with a derived (0x1116) or a wrapped key (0x1115), and
  // the cipher and chain step both share (km_symkey.cpp).
  uint16_t SymKdfBatch(Ctx &c);
  uint16_t SymEncBatch(Ctx &c);
  // SymChainCheck: the chain the head names at |at| (none: 0 and 0) against
  // the one-shot rule for the entries (|ent| bytes each; descriptor index,
  // padding and IV at the given offsets) and each entry's cipher index.
  uint16_t SymChainCheck(Ctx &c, size_t at, const std::vector<uint8_t> &ents, uint32_t num, size_t ent,
                         size_t index_at, size_t padding_at, size_t iv_at, const std::vector<uint8_t> &types,
                         size_t fixed);
  uint16_t EnvelopeBatch(Ctx &c);
  // The streaming symmetric batches 0x1122-0x1124 (km_stream.cpp).
  uint16_t StreamBatch(Ctx &c, uint32_t sub);
  // The one-shot symmetric batch in its three forms (km_sym.cpp); SymOne
  // runs one general-form entry (|fixed|: the frame's fixed part; a non-zero
  // |form_type|: the key type the head names, which the entry's must be).
  uint16_t SymBatch(Ctx &c);
  uint16_t SymSm4Batch(Ctx &c);
  uint16_t SymOne(Ctx &c, uint8_t *rec, uint8_t *iv, size_t fixed, uint8_t form_type);
  // The HMAC batches: one-shot and with a derived key (km_hmac.cpp), and
  // streamed start, update and end (km_hmac_stream.cpp).
  uint16_t HmacBatch(Ctx &c, bool kdf);
  uint16_t HmacStream(Ctx &c, uint32_t sub);
  // The GCM batches, one-shot and streaming (km_gcm.cpp).
  uint16_t GcmBatch(Ctx &c);
  uint16_t GcmOne(Ctx &c, uint8_t *e);
  uint16_t GcmStream(Ctx &c, uint32_t sub);
  uint16_t GcmStreamOne(Ctx &c, uint32_t sub, uint8_t *e, uint8_t *x);
  const Key *GcmKey(Ctx &c, const uint8_t *e, uint16_t *st);
  uint16_t GcmAreas(Ctx &c, size_t head, size_t ent, bool ctxs, std::vector<uint8_t> *reqs,
                    std::vector<uint8_t> *ctx, ChainWant (*want)(const uint8_t *, uint32_t));
  // Chain: the command's descriptor chain at |loc| (|len| bytes) checked
  // against |want| (km_chain.h); a mismatch (11) leaves its line in the trace.
  uint16_t Chain(Ctx &c, const ChainFamily &fam, uint64_t loc, uint32_t len, size_t fixed, const ChainWant &want);
  // Note: the direct form's trace fields (count, entry size); always 0.
  uint16_t Note(Ctx &c, size_t rec);
  // Owned: the key |id| of |vid| under its own code at |auth|, or null with
  // 15, 36, 37 or 39 in |st|.
  const Key *Owned(uint16_t vid, uint32_t id, const uint8_t *auth, uint16_t *st);
  // Slot: the slot |id| names (index 0: the lowest free index of its type);
  // 35 when taken, 16 for index 0xFFFFFF or no free index.
  uint32_t Slot(uint16_t vid, uint32_t id, uint16_t *st);
  // Keep: |value| stored in the slot |id| names under the new code at
  // |auth| (type 1, else 36); the slot's id in |out_id|.
  uint16_t Keep(uint16_t vid, uint32_t id, const uint8_t *auth, std::vector<uint8_t> *value, uint32_t *out_id);
  uint16_t WrapUnder(uint16_t vid, uint32_t wrap, const uint8_t *auth, uint32_t padding, uint8_t type,
                     const std::vector<uint8_t> &value, uint8_t *blob);

  // Device, certificates and images (km_device.cpp).
  uint16_t DeviceInfo(Ctx &c, uint32_t len);
  uint16_t ConfigSet(Ctx &c);
  uint16_t ConfigShow(Ctx &c);
  uint16_t CertExport(Ctx &c);
  uint16_t TpCertImport(Ctx &c);
  uint16_t ImageLoad(Ctx &c);
  uint16_t ImageSave(Ctx &c);
  uint16_t Backup(Ctx &c, bool by_vid);
  uint16_t RestoreImage(Ctx &c, bool by_vid);

  // USB key and virtual instances (km_ukey.cpp).
  uint16_t Ukey(Ctx &c, uint32_t sub);
  uint16_t Vzor(Ctx &c, uint32_t sub);

  bool Overlong(uint32_t sub) const { return overlong_.count(sub) != 0; }
  void TraceRec(uint32_t sub, uint16_t vid, uint32_t size, uint32_t length, uint16_t st, const char *note);

  KmConfig cfg_;
  std::mutex mu_;  // everything below: Run (executor) against Control (server threads)
  Store store_;
  std::map<uint32_t, std::pair<uint32_t, uint16_t>> inject_;  // sub -> (countdown, status)
  struct RecInject {
    uint32_t countdown, index;
    uint16_t status;
  };
  std::map<uint32_t, RecInject> rec_inject_;  // sub -> one record's status in one frame
  struct Rewrite {
    uint32_t countdown;
    bool in_frame;  // else the area whose location pair is at |head_at|
    uint32_t head_at, off, value;
  };
  std::map<uint32_t, Rewrite> rewrite_;  // sub -> one word of one reply
  // ApplyRewrite: the pending rewrite of |sub|'s reply in |f|, if due.
  void ApplyRewrite(uint32_t sub, Frame &f);
  std::set<uint32_t> overlong_;
  bool bound_block_ = false;
  uint32_t image_size_ = 0;  // the image-size answer when not 0
  // Seeded Aigis signatures: (VID, key, message) -> signature.
  std::map<std::tuple<uint16_t, uint32_t, std::vector<uint8_t>>, std::vector<uint8_t>> aigis_sigs_;
  uint64_t entry_cost_us_ = 0;  // per batch entry ("cost")
  uint64_t delay_us_ = 0;       // the last command's, taken by the device
  std::deque<std::vector<uint8_t>> sm2_k_;                 // k values for the next signatures
  std::map<uint32_t, std::map<uint32_t, uint32_t>> engine_st_;  // sub -> request -> engine status
  uint32_t lockout_ = 5;
  std::vector<uint8_t> env_key_;  // the envelope's key when set (envkey knob)
  uint8_t class16_ = 0x84;        // an unnamed 16-byte key's class on import (class16 knob)
  std::map<uint16_t, uint32_t> bad_codes_;
  uint32_t debug_ = 0;
  uint64_t ext_pa_ = 0;
  uint32_t ext_size_ = 0;
  std::deque<std::string> trace_;
  uint64_t seq_ = 0;
};

}  // namespace qlx::sim::psp::km

#endif
