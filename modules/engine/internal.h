/* internal.h - private declarations of the "qlx" OpenSSL engine module.
 *
 * Selection: one process-wide mode (Mode) that every digest and cipher
 * context reads once, at its init; a running context keeps the backend it
 * chose. Backends:
 *   kCcp    the co-processor drivers (qlx_ccp_sm3_*, qlx_ccp_sm4_*,
 *           qlx_sha2_*, qlx_aes_*, qlx_ccp_aes_gcm_*);
 *   kFront  the balanced front ends (qlx_sm3_digest_*, qlx_sm4_cipher_*);
 *           AES and SHA-2 have one engine, so auto mode gives them kCcp;
 *   kSw     the library's software engines for SM3 and SM4 and OpenSSL's
 *           own low-level AES, GCM and SHA-2 (never through EVP, where the
 *           registered engine would answer again).
 * Without a usable co-processor (start-up failed, or the algorithm is not
 * in its capability block) every context takes kSw.
 *
 * Test faults: the copy built with QLX_MODULE_FAULTS reads
 * QLX_ENGINE_FAULT at every use and misbehaves on purpose (Fault).
 * The installed module is built without it and never reads the variable. */
#ifndef QLX_MODULES_ENGINE_INTERNAL_H
#define QLX_MODULES_ENGINE_INTERNAL_H

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <sys/types.h>

#include "azn.h"

namespace qlx::eng {

enum class Mode { kCcpAll = 0, kSwSel = 1, kAutoSel = 2 };
enum class Backend { kNone = 0, kCcp = 1, kFront = 2, kSw = 3 };

Mode CurrentMode();
bool SetMode(Mode m);

// Random draws: true for the tested ("normal") path.
bool RandNormalMode();
void SetRandNormalMode(bool normal);

// SelfPid: this process's id, read once and again in a fork child (a fork
// handler forgets it): getpid is a system call on every call otherwise,
// and the asynchronous path asks several times a request.
pid_t SelfPid();

// CcpReady: starts the co-processor side on its first use in this process
// (qlx_ccp_init; never undone here) and tells whether it is up. A failed
// start-up is logged once per process.
bool CcpReady();
// CcpHas: CcpReady and the device reports |alg|.
bool CcpHas(crypto_alg_type alg);
// Backend of a new context for an algorithm whose co-processor id is |alg|
// and that has a balanced front end (|has_front|).
Backend PickBackend(crypto_alg_type alg, bool has_front);

// find_algo_in_qlx: qlx_find_crypto_alg once the co-processor side started.
int FindAlgo(long id);

enum class Fault {
  kNone,
  kWrongDecrypt,     // decryption flips the first output byte
  kFailUpdate,       // every cipher update fails
  kRefuseMode,       // the selection commands answer 0
  kRandNoWrite,      // RAND reports success without writing
  kVersionUnfilled,  // version entry 1 left as it was
  kFindZero,         // find_algo_in_qlx answers 0
  kFindListed,       // find_algo_in_qlx answers 1 only for listed ids
  kRawSignature,     // SM2 and P-256 signatures come out as r || s, not DER
  kRefuseSign,       // SM2 and P-256 signing fails
  kTwoWaitFds,       // a job's wait context gets two eventfds
  kNoWaitFd,         // a job's wait context gets none
  kNeverDeliver,     // completions are never detected (only the bound ends a request)
  kNoBigStack,       // a job's request finds no stack for its library calls
  kNoRingRoom,       // the scheduler calls of jobs take nothing (as on a full ring)
};
Fault ActiveFault();
// Under kFindListed: whether |id| is on the list.
bool FaultListed(long id);
// Whether the fault setting carries a list of ids ("<name>:<id>,...");
// find_algo_in_qlx then answers from it whatever the fault.
bool FaultHasList();

// Method tables of the engine (created by Bind, freed by Release).
int Digests(ENGINE *e, const EVP_MD **md, const int **nids, int nid);
int Ciphers(ENGINE *e, const EVP_CIPHER **c, const int **nids, int nid);
const RAND_METHOD *RandMethod();
bool CreateDigests();
void FreeDigests();
bool CreateSm4Ciphers();
void FreeSm4Ciphers();
bool CreateAesCiphers();
void FreeAesCiphers();
// The engine's SM4 and AES tables for Ciphers: nid lists and lookup.
const EVP_CIPHER *Sm4Cipher(int nid);
const EVP_CIPHER *AesCipher(int nid);
extern const int kSm4Nids[5];
extern const int kAesNids[9];
// The engine's SM3 method, for digests the engine makes for itself.
const EVP_MD *EngineSm3();

// Public-key methods: SM2 (NID_sm2) and EC with P-256 on the co-processor.
// OpenSSL frees an engine's public-key methods itself when it frees the
// ENGINE (before its destroy function), so each bound ENGINE gets methods
// of its own (NULL on a failure).
int PkeyMeths(ENGINE *e, EVP_PKEY_METHOD **m, const int **nids, int nid);
EVP_PKEY_METHOD *NewSm2Method();
EVP_PKEY_METHOD *NewEcMethod();

}  // namespace qlx::eng

#endif
