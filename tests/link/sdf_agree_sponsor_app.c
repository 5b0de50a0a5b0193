/* sdf_agree_sponsor_app.c - the sponsor of an SM2 key agreement as an
 * outside program writes it (C99, the library's SDF header, linked with
 * libqlx): with the access right to device key INDEX (password PASSWORD)
 * it sends its identity and public keys on standard output, reads the
 * responder's from standard input, makes the session key of BITS bits and
 * writes its value to OUTFILE. Exit 0 when every call succeeded.
 * Usage: sdf_agree_sponsor PASSWORD INDEX BITS OUTFILE */
#include <stdlib.h>

#include "sdf_agree_wire.h"

int main(int argc, char **argv) {
  static const char prog[] = "sdf_agree_sponsor";
  void *dev = NULL, *ses = NULL, *agreement = NULL, *key = NULL;
  struct wire_hello me, peer;
  unsigned int index, bits;
  int rc;

  if (argc != 5) return wire_fail(prog, 1, "usage: PASSWORD INDEX BITS OUTFILE", 0);
  index = (unsigned int)atoi(argv[2]);
  bits = (unsigned int)atoi(argv[3]);
  memset(&me, 0, sizeof me);
  me.id_len = 12;
  memcpy(me.id, "sponsor\0side", 12); /* a NUL inside is part of the identity */
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return wire_fail(prog, 2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return wire_fail(prog, 3, "SDF_OpenSession", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, index, (unsigned char *)argv[1], (unsigned)strlen(argv[1]))) != SDR_OK)
    return wire_fail(prog, 4, "SDF_GetPrivateKeyAccessRight", rc);
  if ((rc = SDF_GenerateAgreementDataWithECC(ses, index, bits, me.id, me.id_len, &me.pub, &me.tmp, &agreement)) !=
      SDR_OK)
    return wire_fail(prog, 5, "SDF_GenerateAgreementDataWithECC", rc);
  wire_put(stdout, &me);
  if (!wire_get(stdin, &peer)) return wire_fail(prog, 6, "the responder's line", 0);
  if ((rc = SDF_GenerateKeyWithECC(ses, peer.id, peer.id_len, &peer.pub, &peer.tmp, agreement, &key)) != SDR_OK)
    return wire_fail(prog, 7, "SDF_GenerateKeyWithECC", rc);
  if (!wire_key(ses, key, argv[4])) return wire_fail(prog, 8, "the key's value", 0);
  if ((rc = SDF_DestroyKey(ses, key)) != SDR_OK) return wire_fail(prog, 9, "SDF_DestroyKey", rc);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return wire_fail(prog, 10, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return wire_fail(prog, 11, "SDF_CloseDevice", rc);
  return 0;
}
