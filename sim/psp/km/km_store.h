// km_store.h - the simulated firmware's persistent key store.
//
// Keys are held per VID (the virtual key-manager instance the command came
// from; 0 for the host) and named by their key id (type << 24 | index):
// material and the 36-byte authorisation. Beside them: each VID's system
// authorisation, configuration items, "tp" certificate and USB-key state;
// the virtual instances; and, for the machine as a whole, the device keys
// (index 0 of types 0x0A and 0x0B), the device certificate and the root key.
//
// The store lives in the machine root (DIR/var/lib/qlxsim/psp/): the root
// key in km_root.key, everything else in km_store.bin sealed by AES-256-GCM
// under the root key; both 0600, each replaced by rename. It survives a
// server restart. Reboot keeps only the device keys, the certificate and the
// root key; the rest comes back with a key image. Images and backups are
// sealed the same way (a bad tag answers 9).
#ifndef QLX_SIM_PSP_KM_KM_STORE_H
#define QLX_SIM_PSP_KM_KM_STORE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/shared/factory_auth.h"

namespace qlx::sim::psp::km {

using Auth = std::array<uint8_t, 36>;

// FactorySysauth: the system authorisation a VID starts with: type word
// 0x101, then the factory code (sim/shared/factory_auth.h).
inline Auth FactorySysauth() {
  static constexpr uint8_t kCode[4] = {QLX_SDF_DEFAULT_AUTH};
  Auth a{};
  a[0] = 0x01;
  a[1] = 0x01;
  for (size_t i = 0; i < sizeof kCode; ++i) a[4 + i] = kCode[i];
  return a;
}

struct Key {
  std::vector<uint8_t> material;
  Auth auth{};
};

struct UkState {
  std::vector<uint8_t> pass_hash;  // SHA-256 of the USB-key password (empty: none set)
  std::vector<uint8_t> cert;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> agree_priv, shared;  // agreement state and key
  std::vector<uint8_t> data;                 // cipher data delivered into the store
};

struct VidState {
  std::map<uint32_t, Key> keys;
  // The factory state: the system code of the shared build setting, under
  // the system type word (an older store file may hold none).
  bool sysauth_set = true;
  Auth sysauth = FactorySysauth();
  std::map<uint8_t, std::vector<uint8_t>> config;
  std::vector<uint8_t> tp_cert;
  UkState uk;
};

struct Instance {
  uint8_t mode = 0;
  std::string label;
  std::vector<uint8_t> config;
};

class Store {
 public:
  ~Store();
  // Open: loads or creates the store under |dir|; false with |err|.
  bool Open(const std::string &dir, std::string *err);
  // Save: writes the sealed store (0600, by rename); false on failure.
  bool Save();
  void Reboot();

  VidState &Vid(uint16_t vid) { return vids_[vid]; }
  bool HasVid(uint16_t vid) const { return vids_.count(vid) != 0; }
  void EraseVid(uint16_t vid);
  std::map<uint16_t, Instance> &instances() { return instances_; }
  std::map<uint32_t, std::vector<uint8_t>> &device_keys() { return device_keys_; }
  const std::vector<uint8_t> &cert() const { return cert_; }

  // Image: |vid|'s volatile part (and for VID 0 the instances) sealed under
  // the root key with the label |kind|; Restore answers 0 or 9.
  std::vector<uint8_t> Image(uint16_t vid, char kind) const;
  uint16_t Restore(uint16_t vid, char kind, const std::vector<uint8_t> &image);

  // Dump: one line per item; key material only with |secrets|.
  std::string Dump(bool secrets) const;

 private:
  std::vector<uint8_t> Seal(char kind, const std::vector<uint8_t> &plain) const;
  bool Unseal(char kind, const std::vector<uint8_t> &sealed, std::vector<uint8_t> *plain) const;
  void Fresh();

  std::string dir_;
  std::array<uint8_t, 32> root_key_{};
  std::map<uint32_t, std::vector<uint8_t>> device_keys_;
  std::vector<uint8_t> cert_;
  std::map<uint16_t, VidState> vids_;
  std::map<uint16_t, Instance> instances_;
};

// Material: fresh key material for |type|, empty when the type is unknown.
std::vector<uint8_t> NewMaterial(uint8_t type);
// Sm2Public: the 64-byte X || Y of the SM2 private key |priv| (32 bytes).
std::vector<uint8_t> Sm2Public(const std::vector<uint8_t> &priv);

}  // namespace qlx::sim::psp::km

#endif
