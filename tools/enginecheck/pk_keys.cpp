// The key objects of the public-key checks.
#include "tools/enginecheck/pk_keys.h"

PkKeys::~PkKeys() {
  EVP_PKEY_free(pkey);
  EC_POINT_free(pt);
  EC_KEY_free(key);
  BN_clear_free(priv);
  EC_GROUP_free(group);
}

namespace {

bool Wrap(PkKeys *k) {
  k->pkey = EVP_PKEY_new();
  return k->pkey != nullptr && EVP_PKEY_set1_EC_KEY(k->pkey, k->key) == 1;
}

}  // namespace

bool pk_keys_from_private(PkKeys *k, int nid, const BIGNUM *d) {
  k->group = EC_GROUP_new_by_curve_name(nid);
  k->priv = d != nullptr ? BN_dup(d) : nullptr;
  k->pt = k->group != nullptr ? EC_POINT_new(k->group) : nullptr;
  k->key = EC_KEY_new();
  return k->priv != nullptr && k->pt != nullptr && k->key != nullptr &&
         EC_POINT_mul(k->group, k->pt, k->priv, nullptr, nullptr, nullptr) == 1 &&
         EC_KEY_set_group(k->key, k->group) == 1 && EC_KEY_set_private_key(k->key, k->priv) == 1 &&
         EC_KEY_set_public_key(k->key, k->pt) == 1 && Wrap(k);
}

bool pk_keys_from_public(PkKeys *k, int nid, const EC_POINT *pub, const EC_GROUP *pub_group) {
  k->group = EC_GROUP_new_by_curve_name(nid);
  k->pt = k->group != nullptr && pub != nullptr && pub_group != nullptr ? EC_POINT_dup(pub, pub_group) : nullptr;
  k->key = EC_KEY_new();
  return k->pt != nullptr && k->key != nullptr && EC_KEY_set_group(k->key, k->group) == 1 &&
         EC_KEY_set_public_key(k->key, k->pt) == 1 && Wrap(k);
}
