/* sdf_agree_responder_app.c - the responder of an SM2 key agreement as an
 * outside program writes it (C99, the library's SDF header, linked with
 * libqlx): with the access right to device key INDEX (password PASSWORD)
 * it reads the sponsor's identity and public keys from standard input,
 * makes the session key of BITS bits, sends its own identity and public
 * keys on standard output and writes the key's value to OUTFILE. Exit 0
 * when every call succeeded.
 * Usage: sdf_agree_responder PASSWORD INDEX BITS OUTFILE */
#include <stdlib.h>

#include "sdf_agree_wire.h"

int main(int argc, char **argv) {
  static const char prog[] = "sdf_agree_responder";
  void *dev = NULL, *ses = NULL, *key = NULL;
  struct wire_hello me, peer;
  unsigned int index, bits;
  int rc;

  if (argc != 5) return wire_fail(prog, 1, "usage: PASSWORD INDEX BITS OUTFILE", 0);
  index = (unsigned int)atoi(argv[2]);
  bits = (unsigned int)atoi(argv[3]);
  memset(&me, 0, sizeof me);
  me.id_len = 14;
  memcpy(me.id, "responder-side", 14);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return wire_fail(prog, 2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return wire_fail(prog, 3, "SDF_OpenSession", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, index, (unsigned char *)argv[1], (unsigned)strlen(argv[1]))) != SDR_OK)
    return wire_fail(prog, 4, "SDF_GetPrivateKeyAccessRight", rc);
  if (!wire_get(stdin, &peer)) return wire_fail(prog, 5, "the sponsor's line", 0);
  if ((rc = SDF_GenerateAgreementDataAndKeyWithECC(ses, index, bits, me.id, me.id_len, peer.id, peer.id_len,
                                                   &peer.pub, &peer.tmp, &me.pub, &me.tmp, &key)) != SDR_OK)
    return wire_fail(prog, 6, "SDF_GenerateAgreementDataAndKeyWithECC", rc);
  wire_put(stdout, &me);
  if (!wire_key(ses, key, argv[4])) return wire_fail(prog, 7, "the key's value", 0);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return wire_fail(prog, 8, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return wire_fail(prog, 9, "SDF_CloseDevice", rc);
  return 0;
}
