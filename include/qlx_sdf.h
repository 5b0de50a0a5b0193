/* qlx_sdf.h - the GM/T 0018 cryptographic-device interface of libqlx: its
 * records, result codes and algorithm ids, the library's vendor result
 * codes, and the exported helpers and settings of the SDF layer.
 *
 * Plain C99 (also C++). A GM/T 0018 program includes this header alone and
 * links with -lqlx. Records have exactly the standard's layout (integers in
 * the processor's byte order, key material and coordinates big-endian byte
 * strings, each value right-aligned in its field); the sizes are checked
 * below at compile time.
 *
 * Handles are opaque pointers (void *). Every SDF function returns SDR_OK
 * (0) or one of the SDR_* codes below. */
#ifndef QLX_SDF_H
#define QLX_SDF_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "qlx_export.h"

/* --- sizes of the standard's records --- */
#define ECCref_MAX_BITS 512
#define ECCref_MAX_LEN ((ECCref_MAX_BITS + 7) / 8)
#define RSAref_MAX_BITS 2048
#define RSAref_MAX_LEN ((RSAref_MAX_BITS + 7) / 8)
#define RSAref_MAX_PBITS ((RSAref_MAX_BITS + 1) / 2)
#define RSAref_MAX_PLEN ((RSAref_MAX_PBITS + 7) / 8)

/* --- records --- */
typedef struct DeviceInfo_st {
  unsigned char IssuerName[40];
  unsigned char DeviceName[16];
  unsigned char DeviceSerial[16];
  unsigned int DeviceVersion;
  unsigned int StandardVersion;
  unsigned int AsymAlgAbility[2];
  unsigned int SymAlgAbility;
  unsigned int HashAlgAbility;
  unsigned int BufferSize;
} DEVICEINFO;

typedef struct RSArefPublicKey_st {
  unsigned int bits;
  unsigned char m[RSAref_MAX_LEN];
  unsigned char e[RSAref_MAX_LEN];
} RSArefPublicKey;

typedef struct RSArefPrivateKey_st {
  unsigned int bits;
  unsigned char m[RSAref_MAX_LEN];
  unsigned char e[RSAref_MAX_LEN];
  unsigned char d[RSAref_MAX_LEN];
  unsigned char prime[2][RSAref_MAX_PLEN];
  unsigned char pexp[2][RSAref_MAX_PLEN];
  unsigned char coef[RSAref_MAX_PLEN];
} RSArefPrivateKey;

typedef struct ECCrefPublicKey_st {
  unsigned int bits;
  unsigned char x[ECCref_MAX_LEN];
  unsigned char y[ECCref_MAX_LEN];
} ECCrefPublicKey;

typedef struct ECCrefPrivateKey_st {
  unsigned int bits;
  unsigned char K[ECCref_MAX_LEN];
} ECCrefPrivateKey;

typedef struct ECCSignature_st {
  unsigned char r[ECCref_MAX_LEN];
  unsigned char s[ECCref_MAX_LEN];
} ECCSignature;

/* ECCCipher: C holds L bytes from byte 164; the fixed part counts one byte
 * of C (168 bytes with padding). A caller allocates 164 + L bytes (at
 * least sizeof(ECCCipher)). */
typedef struct ECCCipher_st {
  unsigned char x[ECCref_MAX_LEN];
  unsigned char y[ECCref_MAX_LEN];
  unsigned char M[32];
  unsigned int L;
  unsigned char C[1];
} ECCCipher;

/* --- result codes --- */
#define SDR_OK 0x0
#define SDR_BASE 0x01000000
#define SDR_UNKNOWERR (SDR_BASE + 0x00000001)
#define SDR_NOTSUPPORT (SDR_BASE + 0x00000002)
#define SDR_COMMFAIL (SDR_BASE + 0x00000003)
#define SDR_HARDFAIL (SDR_BASE + 0x00000004)
#define SDR_OPENDEVICE (SDR_BASE + 0x00000005)
#define SDR_OPENSESSION (SDR_BASE + 0x00000006)
#define SDR_PARDENY (SDR_BASE + 0x00000007)
#define SDR_KEYNOTEXIST (SDR_BASE + 0x00000008)
#define SDR_ALGNOTSUPPORT (SDR_BASE + 0x00000009)
#define SDR_ALGMODNOTSUPPORT (SDR_BASE + 0x0000000A)
#define SDR_PKOPERR (SDR_BASE + 0x0000000B)
#define SDR_SKOPERR (SDR_BASE + 0x0000000C)
#define SDR_SIGNERR (SDR_BASE + 0x0000000D)
#define SDR_VERIFYERR (SDR_BASE + 0x0000000E)
#define SDR_SYMOPERR (SDR_BASE + 0x0000000F)
#define SDR_STEPERR (SDR_BASE + 0x00000010)
#define SDR_FILESIZEERR (SDR_BASE + 0x00000011)
#define SDR_FILENOEXIST (SDR_BASE + 0x00000012)
#define SDR_FILEOFSERR (SDR_BASE + 0x00000013)
#define SDR_KEYTYPEERR (SDR_BASE + 0x00000014)
#define SDR_KEYERR (SDR_BASE + 0x00000015)
#define SDR_ENCDATAERR (SDR_BASE + 0x00000016)
#define SDR_RANDERR (SDR_BASE + 0x00000017)
#define SDR_PRKRERR (SDR_BASE + 0x00000018)
#define SDR_MACERR (SDR_BASE + 0x00000019)
#define SDR_FILEEXSITS (SDR_BASE + 0x0000001A)
#define SDR_FILEWERR (SDR_BASE + 0x0000001B)
#define SDR_NOBUFFER (SDR_BASE + 0x0000001C)
#define SDR_INARGERR (SDR_BASE + 0x0000001D)
#define SDR_OUTARGERR (SDR_BASE + 0x0000001E)

/* Vendor codes of this library. */
#define SDR_EXT_BASE 0x02000000
#define SDR_EXT_CERTTYPE (SDR_EXT_BASE + 0x01)    /* unknown device-certificate type */
#define SDR_EXT_DAPROTECT (SDR_EXT_BASE + 0x02)   /* dictionary-attack protection in force */
#define SDR_EXT_DECDATA (SDR_EXT_BASE + 0x03)     /* SM2 ciphertext rejected */
#define SDR_EXT_UNSUPPORTED (SDR_EXT_BASE + 0x04) /* index-0 key, index 0, or import key not supported */
#define SDR_EXT_ATTR (SDR_EXT_BASE + 0x05)        /* key attribute not supported */
#define SDR_EXT_KEYEXIST (SDR_EXT_BASE + 0x06)    /* the key already exists */
#define SDR_EXT_MODE (SDR_EXT_BASE + 0x07)        /* scheme, instance mode or role not supported */
#define SDR_EXT_BEYONDMAX (SDR_EXT_BASE + 0x08)   /* a value beyond its maximum */
#define SDR_EXT_SIZE (SDR_EXT_BASE + 0x09)        /* wrong size, or a buffer too small */
#define SDR_EXT_TIMEOUT (SDR_EXT_BASE + 0x0A)     /* a lock, ring wait or command timed out */
#define SDR_EXT_ALGO (SDR_EXT_BASE + 0x0B)        /* algorithm error in the firmware */

/* --- algorithm ids --- */
#define SGD_SM3 0x00000001
#define SGD_RSA_SIGN 0x00010100
#define SGD_RSA_ENC 0x00010400
#define SGD_SM2 0x00020100
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800
#define SGD_ECB 0x01
#define SGD_CBC 0x02
#define SGD_CFB 0x04
#define SGD_OFB 0x08
#define SGD_CTR 0x20
#define SGD_SM4 0x00000400
#define SGD_SM4_ECB (SGD_SM4 | SGD_ECB)
#define SGD_SM4_CBC (SGD_SM4 | SGD_CBC)
#define SGD_SM4_CFB (SGD_SM4 | SGD_CFB)
#define SGD_SM4_OFB (SGD_SM4 | SGD_OFB)
#define SGD_SM4_CTR (SGD_SM4 | SGD_CTR)
#define SGD_SM4_MAC 0x00000410
#define SGD_SM4_MAC_1 0x00000402 /* SM4 MAC computed by the firmware as CMAC */
#define SGD_SM4_GCM 0x02000400
#define SGD_AES 0x10000400
#define SGD_AES_MAC 0x10000410
#define SGD_AES_GCM 0x12000400
#define SGD_AIGIS_SIG2 0x80000084

/* --- devices, sessions and key handles (GM/T 0018) --- */

QLX_BEGIN_DECLS

/* SDF_OpenDevice: reads "/etc/qlx_config" (the file-key items filekey_index
 *   and filekey_auth are required), brings the library up (co-processor
 *   unless balance_policy is "cis", PSP and key management; firmware build
 *   1837 or later) and opens a device: *phDeviceHandle receives it. The
 *   shared request ring, request pool and statistics areas are created or
 *   attached by the process's first open and stay until it exits. On
 *   failure *phDeviceHandle keeps its value. An out variable that already
 *   holds an open device gives SDR_UNKNOWERR. Thread-safe.
 * SDF_CloseDevice: closes the device's sessions (stopping at the first
 *   that fails, whose code it returns), then the device. The handle must
 *   not be used again. */
QLX_EXPORT int SDF_OpenDevice(void **phDeviceHandle);
QLX_EXPORT int SDF_CloseDevice(void *hDeviceHandle);

/* SDF_OpenSession: a new session on an open device into *phSessionHandle
 *   (an out variable that holds an open session: SDR_INARGERR). A new
 *   session holds no access rights and no key handles.
 * SDF_CloseSession: destroys the session's key handles (stopping at the
 *   first that fails, whose code it returns; the call can be repeated),
 *   then closes the session. Not to be called while another thread uses
 *   the session. */
QLX_EXPORT int SDF_OpenSession(void *hDeviceHandle, void **phSessionHandle);
QLX_EXPORT int SDF_CloseSession(void *hSessionHandle);

/* SDF_DestroyKey: destroys the firmware slot(s) of a key handle of this
 *   session and the handle (a KEK handle's KEK stays in the firmware). A
 *   slot that is already gone counts as destroyed; when a slot stays the
 *   call fails with its code and can be repeated. */
QLX_EXPORT int SDF_DestroyKey(void *hSessionHandle, void *hKeyHandle);

/* SDF_ImportKey: loads the |uiKeyLength| bytes (1 to 32, not all zero) of
 *   a key held in clear into a firmware session-key slot of the session
 *   (16 bytes: with an SM4 copy) and returns a key handle for it. */
QLX_EXPORT int SDF_ImportKey(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, void **phKeyHandle);

/* SDF_GenerateKeyWithKEK: a new session key of |uiKeyBits| (128, 192 or
 *   256) wrapped by the device KEK at |uiKEKIndex| (|uiAlgID| SGD_SM4_ECB
 *   or SGD_SM4) into |pucKey| (room for uiKeyBits / 8 bytes) and
 *   *puiKeyLength, and a key handle for it.
 * SDF_ImportKeyWithKEK: a key handle for the session key the caller holds
 *   wrapped by the KEK at |uiKEKIndex| (|uiKeyLength| 1 to 3,072 bytes). */
QLX_EXPORT int SDF_GenerateKeyWithKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID,
                                      uint32_t uiKEKIndex, uint8_t *pucKey, uint32_t *puiKeyLength,
                                      void **phKeyHandle);
QLX_EXPORT int SDF_ImportKeyWithKEK(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKEKIndex, uint8_t *pucKey,
                                    uint32_t uiKeyLength, void **phKeyHandle);

/* Session keys in digital envelopes (keys of 128, 192 or 256 bits; a
 * 128-bit key with an SM4 copy). The outputs carry no length; the caller
 * provides room for: an RSA envelope, the target key's modulus length
 * (256 bytes for the device key, bits / 8 of a caller's 1024- or 2048-bit
 * key); an ECCCipher, 164 + the key's length in bytes (L). An answer of
 * another size is refused (SDR_EXT_SIZE) with nothing written.
 * SDF_GenerateKeyWithIPK_RSA / _ECC: a new key encrypted to the device's
 *   encryption key at |uiIPKIndex| (RSA: 0 to 256, from build 1868).
 * SDF_GenerateKeyWithEPK_RSA / _ECC: a new key encrypted to the caller's
 *   public key (read only).
 * SDF_ImportKeyWithISK_RSA / _ECC: a key handle for an envelope opened by
 *   the device key at |uiISKIndex| (the session's grant; SDR_PARDENY
 *   without); an RSA envelope of at most 3,104 bytes, an ECCCipher with L
 *   at most 3,007 and a C1 on the curve (else SDR_INARGERR, nothing sent).
 * SDF_ExchangeDigitEnvelopeBaseOnRSA / _ECC: an envelope for the device
 *   key at |uiKeyIndex| re-addressed to the caller's public key; no key
 *   handle stays behind. */
QLX_EXPORT int SDF_GenerateKeyWithIPK_RSA(void *hSessionHandle, uint32_t uiIPKIndex, uint32_t uiKeyBits,
                                          uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle);
QLX_EXPORT int SDF_GenerateKeyWithEPK_RSA(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                                          uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle);
QLX_EXPORT int SDF_ImportKeyWithISK_RSA(void *hSessionHandle, uint32_t uiISKIndex, uint8_t *pucKey,
                                        uint32_t uiKeyLength, void **phKeyHandle);
QLX_EXPORT int SDF_ExchangeDigitEnvelopeBaseOnRSA(void *hSessionHandle, uint32_t uiKeyIndex,
                                                  RSArefPublicKey *pucPublicKey, uint8_t *pucDEInput,
                                                  uint32_t uiDELength, uint8_t *pucDEOutput, uint32_t *puiDELength);
QLX_EXPORT int SDF_GenerateKeyWithIPK_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint32_t uiKeyBits,
                                          ECCCipher *pucKey, void **phKeyHandle);
QLX_EXPORT int SDF_GenerateKeyWithEPK_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID,
                                          ECCrefPublicKey *pucPublicKey, ECCCipher *pucKey, void **phKeyHandle);
QLX_EXPORT int SDF_ImportKeyWithISK_ECC(void *hSessionHandle, uint32_t uiISKIndex, ECCCipher *pucKey,
                                        void **phKeyHandle);
QLX_EXPORT int SDF_ExchangeDigitEnvelopeBaseOnECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID,
                                                  ECCrefPublicKey *pucPublicKey, ECCCipher *pucEncDataIn,
                                                  ECCCipher *pucEncDataOut);

/* --- access rights to internal keys --- */

/* SDF_GetPrivateKeyAccessRight: checks the password (|uiPwdLength| bytes,
 *   at least 8; not NUL-terminated) for the keys of |uiKeyIndex| (0 to
 *   4096) and grants the session every key type of the index (the KEK too
 *   while unified_kek_auth is on). A wrong password: SDR_PRKRERR (or the
 *   firmware's mapped refusal); no key at the index: SDR_KEYNOTEXIST.
 * SDF_ReleasePrivateKeyAccessRight: clears those grants.
 * VQSDF_GetPrivateKeyAccessRight / VQSDF_ReleasePrivateKeyAccessRight: the
 *   same for one key type (2, 10, 11, 26, 27, 30; else SDR_KEYTYPEERR).
 * VQSDF_GetKEKAccessRight / VQSDF_ReleaseKEKAccessRight: type 2, refused
 *   with SDR_NOTSUPPORT while unified_kek_auth is on.
 * VQSDF_ChangePrivateKeyAccessRight: a new password for a key, or at
 *   index 0 (types 10 and 11) for the system (key-manager) role. Grants of
 *   the session are not changed.
 * Grants are per session; a session is not to be used by two threads in
 * these calls at once. */
QLX_EXPORT int SDF_GetPrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucPassword,
                                            uint32_t uiPwdLength);
QLX_EXPORT int SDF_ReleasePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex);
QLX_EXPORT int VQSDF_GetPrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                              uint8_t *pucPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_ReleasePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType);
QLX_EXPORT int VQSDF_GetKEKAccessRight(void *hSessionHandle, uint32_t uiKEKIndex, uint8_t *pucPassword,
                                       uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_ReleaseKEKAccessRight(void *hSessionHandle, uint32_t uiKEKIndex);
QLX_EXPORT int VQSDF_ChangePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                                 uint8_t *pucPassword, uint32_t uiPwdLength,
                                                 uint8_t *pucNewPassword, uint32_t uiNewPwdLength);

/* --- device services --- */

/* SDF_GetDeviceInfo: the device information (issuer "VAQEL", the name from
 *   the processor's model line, the firmware's serial and version, the
 *   algorithm abilities). SDR_COMMFAIL when the firmware cannot be asked,
 *   SDR_FILENOEXIST when the processor description cannot be read.
 * SDF_GenerateRandom: |uiLength| random bytes (the processor's random
 *   instruction while optimize_nc is on or the balance policy is "cis",
 *   else the co-processor's tested source, which refuses a length of 0).
 *   A failing source: SDR_RANDERR.
 * VQSDF_DevCertExport: the device certificate of |uiCertType|; a NULL
 *   buffer asks for its size in *puiCertLength.
 * VQSDF_DevConfigSet: sets configuration item |uiItem| (a byte) under the
 *   system password (checked before the session).
 * VQSDF_DevConfigShow: an item's value; a NULL buffer asks for its size.
 * Firmware refusals arrive mapped (wrong password SDR_PRKRERR, sizes
 * SDR_EXT_SIZE). Thread-safe. */
QLX_EXPORT int SDF_GetDeviceInfo(void *hSessionHandle, DEVICEINFO *pstDeviceInfo);
QLX_EXPORT int SDF_GenerateRandom(void *hSessionHandle, uint32_t uiLength, uint8_t *pucRandom);
QLX_EXPORT int VQSDF_DevCertExport(void *hSessionHandle, uint32_t uiCertType, uint8_t *pucCert,
                                   uint32_t *puiCertLength);
QLX_EXPORT int VQSDF_DevConfigSet(void *hSessionHandle, uint32_t uiItem, uint8_t *pucData, uint32_t uiDataLength,
                                  uint8_t *pucSysPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_DevConfigShow(void *hSessionHandle, uint32_t uiItem, uint8_t *pucData,
                                   uint32_t *puiDataLength);

/* --- public keys and key pairs --- */

/* SDF_ExportSignPublicKey_ECC / SDF_ExportEncPublicKey_ECC: the public key
 *   of the SM2 signing (encryption) key pair at |uiKeyIndex| (0, the
 *   device's own, to 4096). SDF_ExportSignPublicKey_RSA /
 *   SDF_ExportEncPublicKey_RSA: the same for the RSA-2048 pairs (index 0 to
 *   256; firmware build 1868 or later, else SDR_NOTSUPPORT). The first
 *   export of a key through a session asks the firmware; later ones are
 *   answered from the session's cache (a key changed by another session is
 *   not seen). Thread-safe.
 * SDF_GenerateKeyPair_RSA: an RSA pair of 1024 or 2048 bits made in
 *   software; SDF_GenerateKeyPair_ECC: an SM2 pair (SGD_SM2 or a
 *   sub-identifier, 256 bits). Both take the session first (checked); the
 *   _OLD names are the same calls. */
QLX_EXPORT int SDF_ExportSignPublicKey_ECC(void *hSessionHandle, uint32_t uiKeyIndex, ECCrefPublicKey *pucPublicKey);
QLX_EXPORT int SDF_ExportEncPublicKey_ECC(void *hSessionHandle, uint32_t uiKeyIndex, ECCrefPublicKey *pucPublicKey);
QLX_EXPORT int SDF_ExportSignPublicKey_RSA(void *hSessionHandle, uint32_t uiKeyIndex, RSArefPublicKey *pucPublicKey);
QLX_EXPORT int SDF_ExportEncPublicKey_RSA(void *hSessionHandle, uint32_t uiKeyIndex, RSArefPublicKey *pucPublicKey);
QLX_EXPORT int SDF_GenerateKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                                       RSArefPrivateKey *pucPrivateKey);
QLX_EXPORT int SDF_GenerateKeyPair_RSA_OLD(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                                           RSArefPrivateKey *pucPrivateKey);
QLX_EXPORT int SDF_GenerateKeyPair_ECC(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKeyBits,
                                       ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey);
QLX_EXPORT int SDF_GenerateKeyPair_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKeyBits,
                                           ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey);

/* VQSDF_CheckPublicKey_ECC: SDR_OK when the last 32 bytes of the key's x
 *   and y fields are a point of the SM2 curve other than G and -G, else
 *   SDR_INARGERR. The second argument is not read.
 * ccp_sm2_is_pubkey_valid: 0 when the 64 bytes x || y (big-endian) are a
 *   point of the SM2 curve with both coordinates below p and not the point
 *   at infinity (all zero), and, with |extra_check|, neither G nor -G;
 *   else -22. No logging, no allocation; reentrant. */
QLX_EXPORT int VQSDF_CheckPublicKey_ECC(void *hSessionHandle, uint32_t uiUnused, ECCrefPublicKey *pucPublicKey);

/* Device key pairs in and out (values travel SM2-encrypted, never in the
 * clear):
 * VQSDF_ImportKeyPair_ECC: loads the private key (bits 256; the public key
 *   is not read) into the SM2 slot (uiKeyType 0x0A or 0x0B, index 1 to
 *   4096) under the code of pucPassword, authorised by the system password.
 * VQSDF_ImportKeyPair_RSA: the same for an RSA-2048 private key (firmware
 *   after build 1953; sent as PKCS#8).
 * VQSDF_ExportKeyPair_ECC / VQSDF_ExportKeyPair_RSA: both halves of a
 *   device key pair the session holds the access right to (SDR_PARDENY
 *   otherwise); RSA from build 1868.
 * A NULL private key is SDR_INARGERR. Thread-safe. */
QLX_EXPORT int VQSDF_ImportKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                       uint8_t *pucPassword, uint32_t uiPwdLength, ECCrefPublicKey *pucPublicKey,
                                       ECCrefPrivateKey *pucPrivateKey, uint8_t *pucSysPassword,
                                       uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_ImportKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                       uint8_t *pucPassword, uint32_t uiPwdLength, RSArefPublicKey *pucPublicKey,
                                       RSArefPrivateKey *pucPrivateKey, uint8_t *pucSysPassword,
                                       uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_ExportKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                       ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey);
QLX_EXPORT int VQSDF_ExportKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                       RSArefPublicKey *pucPublicKey, RSArefPrivateKey *pucPrivateKey);

/* Internal keys: state, refresh, destruction, clearing.
 * VQSDF_GetKeyState: *pkey_state 0 (no key), 1 (the key exists, the
 *   session holds no code for it) or 2 (it holds one).
 * VQSDF_KeyRefresh: new material for a key the session holds a grant for.
 * VQSDF_DestroyInternalKey: destroys one key under the session's grant.
 * VQSDF_DestroyAllKey: every KEK and ISK SM2/RSA key (Aigis keys stay),
 *   under the system password (NULL: SDR_INARGERR).
 * VQSDF_ClearAllKeys: the key classes of uiFlags (bit 0 device keys, bit 1
 *   internal keys, bit 2 application and session keys).
 * VQSDF_GetKeyUsage: the firmware's 322-byte slot-usage record.
 * VQSDF_ExportKey: the value of a session key of the session (at most 32
 *   bytes; its length must be the handle's bits / 8, else SDR_KEYERR).
 * After a successful change the calling session drops what it cached of
 * the keys touched; every other session and process drops its caches at
 * its next cache use (the key-store generation moved). Thread-safe. */
QLX_EXPORT int VQSDF_GetKeyState(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                 uint32_t *pkey_state);
QLX_EXPORT int VQSDF_KeyRefresh(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType);
QLX_EXPORT int VQSDF_DestroyInternalKey(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType);
QLX_EXPORT int VQSDF_DestroyAllKey(void *hSessionHandle, uint8_t *pucSysPassword, uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_ClearAllKeys(void *hSessionHandle, uint32_t uiFlags, uint8_t *pucSysPassword,
                                  uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_GetKeyUsage(void *hSessionHandle, void *pKeyUsage);
QLX_EXPORT int VQSDF_ExportKey(void *hSessionHandle, void *hKeyHandle, uint8_t *pucKey, uint32_t *puiKeyLength);

/* Internal keys made in the device (index 1 and up; the firmware judges
 * the upper bound) under the code of their own new password; a KEK may
 * come without one while unified_kek_auth is off (the default key code).
 * Generation grants nothing: the session asks for its access right.
 * zor_internalkey_generate: any device key type (SDR_KEYTYPEERR first).
 * VQSDF_GenerateKeyPair_ECC: types 0x0A, 0x0B, 256 bits.
 * VQSDF_GenerateKeyPair_RSA: types 0x1A, 0x1B, 2048 bits, build 1868 on.
 * VQSDF_GenerateKEK: 128 bits.
 * VQSDF_GenerateKEKWithSysPassword: a KEK under the system password (the
 *   attempt is audited before any password is judged).
 * VQSDF_GeneratePrivateKeyWithKEK: an SM2 private key wrapped by the KEK
 *   the session holds the right to (uiKeyType is checked, not sent); the
 *   buffer must hold 48 bytes: a longer answer is SDR_EXT_SIZE, nothing
 *   written.
 * KEKs: VQSDF_ImportKEK loads 16 bytes under the system password;
 *   VQSDF_ExportKEK reads one back (16 bytes, *puiKeyLen not read) under the
 *   session's right; VQSDF_GetKEKHandle gives a handle naming the KEK
 *   (index at most 4096), whose destruction leaves the KEK. Thread-safe. */
QLX_EXPORT int zor_internalkey_generate(void *session, uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucPassword,
                                        uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_GenerateKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex,
                                         uint32_t uiKeyType, uint8_t *pucPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_GenerateKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex,
                                         uint32_t uiKeyType, uint8_t *pucPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_GenerateKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex, uint8_t *pucPassword,
                                 uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_GenerateKEKWithSysPassword(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex,
                                                uint8_t *pucPassword, uint32_t uiPwdLength, uint8_t *pucSysPassword,
                                                uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_GeneratePrivateKeyWithKEK(void *hSessionHandle, uint32_t uiKEKIndex, uint32_t uiKeyBits,
                                               uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen);
QLX_EXPORT int VQSDF_ImportKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucPassword, uint32_t uiPwdLength,
                               uint8_t *pucKey, uint32_t uiKeyLen, uint8_t *pucSysPassword, uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_ExportKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucKey, uint32_t *puiKeyLen);
QLX_EXPORT int VQSDF_GetKEKHandle(void *hSessionHandle, uint32_t uiKeyIndex, void **phKeyHandle);

/* Internal keys in protected form.
 * VQSDF_ExportInternalKeyWithEPK_ECC / _RSA: the key (a grant needed)
 *   encrypted to the caller's SM2 (256-bit) or RSA-2048 public key (the
 *   record is only read); an RSA key is not exported to an RSA key.
 * VQSDF_ExportInternalKey: the key wrapped by a KEK the session holds, or
 *   encrypted to the device's SM2 or RSA encryption key uiEncKeyIndex.
 *   The three exports: pucKey NULL learns the length in *puiKeyLen; a
 *   smaller *puiKeyLen is SDR_INARGERR, left as it was.
 * VQSDF_ImportInternalKey: a wrapped key (1 to 3104 bytes) opened by the
 *   device key uiDecKeyIndex the session holds, into (uiKeyType,
 *   uiKeyIndex) under the code of pucKeyPassword.
 * Whole store: VQSDF_BackupKey (pucKeyImage NULL: the size needed) and
 *   VQSDF_RestoreKey (VQSDF_RestoryKey the same) under the system password,
 *   from build 1881; uiFlags 2 is the certificate mode (a certificate chain
 *   in, 64 bytes of shared data out). A restore drops the session's key
 *   caches; other sessions drop theirs at their next cache use. */
QLX_EXPORT int VQSDF_ExportInternalKeyWithEPK_ECC(void *hSessionHandle, ECCrefPublicKey *pucPublicKey,
                                                  uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucKey,
                                                  uint32_t *puiKeyLen);
QLX_EXPORT int VQSDF_ExportInternalKeyWithEPK_RSA(void *hSessionHandle, RSArefPublicKey *pucPublicKey,
                                                  uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucKey,
                                                  uint32_t *puiKeyLen);
QLX_EXPORT int VQSDF_ExportInternalKey(void *hSessionHandle, uint32_t uiEncKeyIndex, uint32_t uiEncKeyType,
                                       uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen);
QLX_EXPORT int VQSDF_ImportInternalKey(void *hSessionHandle, uint32_t uiDecKeyIndex, uint32_t uiDecKeyType,
                                       uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucKey, uint32_t uiKeyLen,
                                       uint8_t *pucKeyPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_BackupKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t *puiKeyImageSize,
                               uint8_t *pucSysPassword, uint32_t uiSysPwdLength, uint32_t uiFlags,
                               uint8_t *pucCertChain, uint32_t uiCertChainLength, uint8_t *pucSharedData,
                               uint32_t *puiSharedDataLength);
QLX_EXPORT int VQSDF_RestoreKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t uiKeyImageSize,
                                uint8_t *pucSysPassword, uint32_t uiSysPwdLength, uint32_t uiFlags,
                                uint8_t *pucSharedData, uint32_t uiSharedDataLength);
QLX_EXPORT int VQSDF_RestoryKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t uiKeyImageSize,
                                uint8_t *pucSysPassword, uint32_t uiSysPwdLength, uint32_t uiFlags,
                                uint8_t *pucSharedData, uint32_t uiSharedDataLength);

/* VQSDF_DeviceFactoryReset: under the system password (build 1937 on):
 *   destroys every internal key, clears the internal and application key
 *   classes VQSDF_ClearAllKeys clears with flags 6, sets configuration
 *   items 0 and 1 to 0, wipes the key values of this process's key
 *   handles (key_cache on; the handles stay open) and sets the system
 *   password back to the default one. Left: keys of type 0x9F and the key
 *   classes the firmware build, processor or machine does not clear. A
 *   reset that failed part-way is repeated with the same password.
 * VQSDF_SelfCheck: SDR_OK when the firmware answers. */
QLX_EXPORT int VQSDF_DeviceFactoryReset(void *hSessionHandle, uint8_t *pucSysPassword, uint32_t uiSysPwdLength);
QLX_EXPORT int VQSDF_SelfCheck(void *hSessionHandle);
QLX_EXPORT int ccp_sm2_is_pubkey_valid(const uint8_t key[64], bool extra_check);

/* SM2 operations. SDF_InternalSign_ECC / SDF_InternalDecrypt_ECC: with the
 *   device key of an index (the session's grant for it; SDR_PARDENY
 *   without), batched with other callers through the shared request ring.
 *   The caller's ECCCipher is only read; an L above the largest single
 *   request (or a C1 off the curve: SDR_EXT_DECDATA) is refused before any
 *   work. SDF_ExternalVerify_ECC / SDF_ExternalEncrypt_ECC: with a caller's
 *   public key (SGD_SM2_1 / SGD_SM2_3 only); SDR_VERIFYERR and
 *   SDR_ENCDATAERR only for a refused request, a failed call gives its own
 *   code. SDF_InternalVerify_ECC / SDF_InternalEncrypt_ECC: with the
 *   device's public key of an index. SDF_ExternalSign_ECC /
 *   SDF_ExternalDecrypt_ECC: software with a caller's private key, after
 *   the session checks; the _OLD forms keep the earlier behaviour (sign:
 *   session checked; decrypt: session not examined). Thread-safe. */
QLX_EXPORT int SDF_InternalSign_ECC(void *hSessionHandle, uint32_t uiISKIndex, uint8_t *pucData,
                                    uint32_t uiDataLength, ECCSignature *pucSignature);
QLX_EXPORT int SDF_InternalDecrypt_ECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiAlgID,
                                       ECCCipher *pucEncData, uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_ExternalVerify_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey,
                                      uint8_t *pucDataInput, uint32_t uiInputLength, ECCSignature *pucSignature);
QLX_EXPORT int SDF_ExternalEncrypt_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey,
                                       uint8_t *pucData, uint32_t uiDataLength, ECCCipher *pucEncData);
QLX_EXPORT int SDF_InternalVerify_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint8_t *pucData,
                                      uint32_t uiDataLength, ECCSignature *pucSignature);
QLX_EXPORT int SDF_InternalEncrypt_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint8_t *pucData,
                                       uint32_t uiDataLength, ECCCipher *pucEncData);
QLX_EXPORT int SDF_ExternalSign_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                                    uint8_t *pucData, uint32_t uiDataLength, ECCSignature *pucSignature);
QLX_EXPORT int SDF_ExternalSign_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                                        uint8_t *pucData, uint32_t uiDataLength, ECCSignature *pucSignature);
QLX_EXPORT int SDF_ExternalDecrypt_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                                       ECCCipher *pucEncData, uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_ExternalDecrypt_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                                           ECCCipher *pucEncData, uint8_t *pucData, uint32_t *puiDataLength);

/* Raw RSA (no padding). SDF_ExternalPublicKeyOperation_RSA /
 *   SDF_ExternalPrivateKeyOperation_RSA: software with a caller's key of
 *   1024 or 2048 bits (the private form after the session checks; _OLD the
 *   same). SDF_InternalPublicKeyOperation_RSA: the device's signing public
 *   key of an index. VQSDF_InternalPrivateKeyOperation_RSA: the device key
 *   of an index (0..256, SGD_RSA_SIGN or SGD_RSA_ENC) in the firmware,
 *   build 1868 or later; SDF_InternalPrivateKeyOperation_RSA: its signing
 *   key. Output: the modulus length in bytes. Thread-safe. */
QLX_EXPORT int SDF_ExternalPublicKeyOperation_RSA(void *hSessionHandle, RSArefPublicKey *pucPublicKey,
                                                  uint8_t *pucDataInput, uint32_t uiInputLength,
                                                  uint8_t *pucDataOutput, uint32_t *puiOutputLength);
QLX_EXPORT int SDF_InternalPublicKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucDataInput,
                                                  uint32_t uiInputLength, uint8_t *pucDataOutput,
                                                  uint32_t *puiOutputLength);
QLX_EXPORT int SDF_ExternalPrivateKeyOperation_RSA(void *hSessionHandle, RSArefPrivateKey *pucPrivateKey,
                                                   uint8_t *pucDataInput, uint32_t uiInputLength,
                                                   uint8_t *pucDataOutput, uint32_t *puiOutputLength);
QLX_EXPORT int SDF_ExternalPrivateKeyOperation_RSA_OLD(void *hSessionHandle, RSArefPrivateKey *pucPrivateKey,
                                                       uint8_t *pucDataInput, uint32_t uiInputLength,
                                                       uint8_t *pucDataOutput, uint32_t *puiOutputLength);
QLX_EXPORT int VQSDF_InternalPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID,
                                                     uint8_t *pucDataInput, uint32_t uiInputLength,
                                                     uint8_t *pucDataOutput, uint32_t *puiOutputLength);
QLX_EXPORT int SDF_InternalPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucDataInput,
                                                   uint32_t uiInputLength, uint8_t *pucDataOutput,
                                                   uint32_t *puiOutputLength);

/* SM2 key agreement with the device's SM2 encryption key at uiISKIndex
 *   (the session's grant for it; SDR_PARDENY without) and a temporary key
 *   pair the firmware makes and keeps. Identities: 1 to 32 bytes, taken as
 *   bytes (NULs included); a longer sponsor identity is SDR_INARGERR at
 *   step 1, a longer one elsewhere SDR_EXT_BEYONDMAX. The other party's
 *   public keys must be 256-bit points of the curve (else SDR_INARGERR,
 *   nothing sent).
 * SDF_GenerateAgreementDataWithECC: the sponsor's step 1: its public and
 *   temporary public keys and an agreement handle of the session.
 * SDF_GenerateKeyWithECC: step 2: a session-key handle (uiKeyBits of step
 *   1; 128 bits with an SM4 twin). VQSDF_GenerateKeyWithECC (and its alias
 *   SDF_GenerateKeyWithECC_Ex_XQ): step 2 writing the agreed secret,
 *   uiKeyBits / 8 bytes, into pucSecret (firmware build 1881 on; a
 *   response-ID length of 0: the default identity). A successful step 2
 *   frees the handle and destroys its temporary key; after a failed one
 *   the handle can be used again. A handle of another session, one freed
 *   or one in use by another call: SDR_INARGERR. Closing the session frees
 *   the handles it still has.
 * SDF_GenerateAgreementDataAndKeyWithECC: the responder in one call (key
 *   bits 128, 192 or 256): its public and temporary public keys and a
 *   session-key handle; its temporary key never outlives the call. */
QLX_EXPORT int SDF_GenerateAgreementDataWithECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiKeyBits,
                                                uint8_t *pucSponsorID, uint32_t uiSponsorIDLength,
                                                ECCrefPublicKey *pucSponsorPublicKey,
                                                ECCrefPublicKey *pucSponsorTmpPublicKey, void **phAgreementHandle);
QLX_EXPORT int SDF_GenerateKeyWithECC(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                      ECCrefPublicKey *pucResponsePublicKey, ECCrefPublicKey *pucResponseTmpPublicKey,
                                      void *hAgreementHandle, void **phKeyHandle);
QLX_EXPORT int VQSDF_GenerateKeyWithECC(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                        ECCrefPublicKey *pucResponsePublicKey,
                                        ECCrefPublicKey *pucResponseTmpPublicKey, void *hAgreementHandle,
                                        uint8_t *pucSecret);
QLX_EXPORT int SDF_GenerateKeyWithECC_Ex_XQ(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                            ECCrefPublicKey *pucResponsePublicKey,
                                            ECCrefPublicKey *pucResponseTmpPublicKey, void *hAgreementHandle,
                                            uint8_t *pucSecret);
QLX_EXPORT int SDF_GenerateAgreementDataAndKeyWithECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiKeyBits,
                                                      uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                                      uint8_t *pucSponsorID, uint32_t uiSponsorIDLength,
                                                      ECCrefPublicKey *pucSponsorPublicKey,
                                                      ECCrefPublicKey *pucSponsorTmpPublicKey,
                                                      ECCrefPublicKey *pucResponsePublicKey,
                                                      ECCrefPublicKey *pucResponseTmpPublicKey, void **phKeyHandle);
/* Symmetric encryption (SM4 and AES in ECB, CBC, CFB, OFB and CTR; no
 * padding: ECB and CBC lengths are whole blocks; the output is as long as
 * the input). |pucIV| is 16 bytes, in and out: it holds the next chaining
 * value after a call (NULL allowed for ECB).
 * SDF_Encrypt / SDF_Decrypt: with a key handle of the session; with
 *   key_cache on, an SM4 id and a 16-byte key value kept in the handle run
 *   in software, the rest in the firmware.
 * VQSDF_Encrypt / VQSDF_Decrypt and their second names SDF_Encrypt_Ex /
 *   SDF_Decrypt_Ex: SM4 with a 16-byte key of the caller's (the session
 *   argument is not used), in software or on the co-processor.
 * SDF_EncryptInit / Update / Final and SDF_DecryptInit / Update / Final:
 *   one multi-part operation of each direction per session, in the
 *   firmware; an Update writes the whole blocks it has (pucEncData needs
 *   room for the held-back bytes and the data), Final the rest of a
 *   stream mode (room for 15 bytes).
 * VQSDF_EncryptECCKeyPairWithKEK: the 32-byte SM2 private key (1 < d < n)
 *   and a block of sixteen 0x10 bytes encrypted with SM4-ECB under the KEK
 *   of |uiKEKIndex| into |pucKey| (48 bytes); |pvReserved| is not read.
 * All return a GM/T 0018 code; thread-safe (two threads on one session's
 * multi-part operation of one direction take turns). */
QLX_EXPORT int SDF_Encrypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucData,
                           uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength);
QLX_EXPORT int SDF_Decrypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                           uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int VQSDF_Encrypt(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                             uint8_t *pucIV, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                             uint32_t *puiEncDataLength);
QLX_EXPORT int VQSDF_Decrypt(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                             uint8_t *pucIV, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                             uint32_t *puiDataLength);
QLX_EXPORT int SDF_Encrypt_Ex(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                              uint8_t *pucIV, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                              uint32_t *puiEncDataLength);
QLX_EXPORT int SDF_Decrypt_Ex(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                              uint8_t *pucIV, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                              uint32_t *puiDataLength);
QLX_EXPORT int SDF_EncryptInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                               uint32_t uiIVLength);
QLX_EXPORT int SDF_EncryptUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                                 uint32_t *puiEncDataLength);
QLX_EXPORT int SDF_EncryptFinal(void *hSessionHandle, uint8_t *pucLastEncData, uint32_t *puiLastEncDataLength);
QLX_EXPORT int SDF_DecryptInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                               uint32_t uiIVLength);
QLX_EXPORT int SDF_DecryptUpdate(void *hSessionHandle, uint8_t *pucEncData, uint32_t uiEncDataLength,
                                 uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_DecryptFinal(void *hSessionHandle, uint8_t *pucLastData, uint32_t *puiLastDataLength);
QLX_EXPORT int VQSDF_EncryptECCKeyPairWithKEK(void *hSessionHandle, void *pvReserved, ECCrefPrivateKey *pucPrivateKey,
                                              uint32_t uiKEKIndex, uint8_t *pucKey, uint32_t *puiKeyLen);

/* Authenticated encryption (GCM): SGD_SM4_GCM, or SGD_AES_GCM with a key
 * held only by the firmware; a 12-byte IV (|pucStartVar|); AAD optional
 * (NULL with length 0). A key handle that keeps its value (key_cache on)
 * runs SM4-GCM in software, any other the firmware's GCM.
 * SDF_AuthEnc / SDF_AuthDec: one message; the data pointer and both output
 *   pointers all given with a non-zero length, all NULL with 0. Encryption
 *   writes the 16-byte tag (*puiAuthDataLength = 16); decryption compares
 *   exactly *puiAuthDataLength (12 to 16) bytes of |pucAuthData| (a shorter
 *   tag is the full tag's first bytes) and, when they differ, returns
 *   SDR_SYMOPERR with |pucData| cleared.
 * SDF_AuthEncInit / Update / Final and SDF_AuthDecInit / Update / Final:
 *   one stream of each direction per session; Init states the total data
 *   length (|uiDataLength|), the Updates may not exceed it and Final needs
 *   it reached (else SDR_STEPERR, the stream abandoned). Each step's output
 *   needs room for its length plus 15 bytes; Final writes the held-back
 *   rest (fewer than 16 bytes) to the last-part output, which may be NULL
 *   only when nothing is held back. The decryption stream checks the
 *   |uiAuthDataLength| (12 to 16) tag bytes given at Init in its Final:
 *   plaintext from SDF_AuthDecUpdate is released before that check, and
 *   the caller must discard it when SDF_AuthDecFinal fails. A key handle
 *   destroyed mid-stream ends the stream (SDR_INARGERR).
 * All return a GM/T 0018 code; thread-safe (two threads on one session's
 * stream of one direction take turns). */
QLX_EXPORT int SDF_AuthEnc(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                           uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint8_t *pucData,
                           uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength,
                           uint8_t *pucAuthData, uint32_t *puiAuthDataLength);
QLX_EXPORT int SDF_AuthDec(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                           uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint8_t *pucAuthData,
                           uint32_t *puiAuthDataLength, uint8_t *pucEncData, uint32_t uiEncDataLength,
                           uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_AuthEncInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                               uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength,
                               uint32_t uiDataLength);
QLX_EXPORT int SDF_AuthEncUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                                 uint32_t *puiEncDataLength);
QLX_EXPORT int SDF_AuthEncFinal(void *hSessionHandle, uint8_t *pucLastEncData, uint32_t *puiLastEncDataLength,
                                uint8_t *pucAuthData, uint32_t *puiAuthDataLength);
QLX_EXPORT int SDF_AuthDecInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                               uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength,
                               uint8_t *pucAuthData, uint32_t uiAuthDataLength, uint32_t uiDataLength);
QLX_EXPORT int SDF_AuthDecUpdate(void *hSessionHandle, uint8_t *pucEncData, uint32_t uiEncDataLength,
                                 uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_AuthDecFinal(void *hSessionHandle, uint8_t *pucLastData, uint32_t *puiLastDataLength);
/* MACs (16 bytes) with a key handle of the session, no padding.
 * SDF_CalculateMAC: SGD_SM4_MAC / SGD_AES_MAC a CBC-MAC (the last block of
 *   a CBC encryption, |pucIV| not changed; whole blocks), SGD_SM4_MAC_1 a
 *   CMAC by the firmware chained from |pucIV| (a zero IV: the standard
 *   CMAC). Data length 0 refused.
 * SDF_CalculateMACInit / Update / Final: a CBC-MAC over data in pieces
 *   (SGD_SM4_MAC, SGD_AES_MAC; a 16-byte IV); Final refuses a total that is
 *   not whole blocks (SDR_STEPERR, the operation stays open for another
 *   Update), one with no data and one whose Update failed (SDR_STEPERR,
 *   the operation ends, nothing written).
 * All return a GM/T 0018 code; thread-safe (two threads on one session's
 * MAC take turns). */
QLX_EXPORT int SDF_CalculateMAC(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                                uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucMAC, uint32_t *puiMACLength);
QLX_EXPORT int SDF_CalculateMACInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                                    uint32_t uiIVLength);
QLX_EXPORT int SDF_CalculateMACUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength);
QLX_EXPORT int SDF_CalculateMACFinal(void *hSessionHandle, uint8_t *pucMAC, uint32_t *puiMACLength);

/* SM3 digests (32 bytes; uiAlgID SGD_SM3). With a public key (256 bits),
 * an ID (1 to 8191 bytes) and its length, the digest starts with the
 * signer's identity digest Z (GM/T 0003): the digest an SM2 signature of
 * the data signs; anything of the three missing: a plain SM3.
 * SDF_HashInit / Update / Final: one hash per session, through the SM3
 *   front end; Final refuses a stream whose Update failed (SDR_STEPERR,
 *   nothing written) and ends it either way.
 * VQSDF_Hash: the same in one call (*puiHashLength: room on entry, at
 *   least 32, else SDR_EXT_SIZE; 32 after). Data length 0 allowed.
 * All return a GM/T 0018 code; thread-safe. */
QLX_EXPORT int SDF_HashInit(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey, uint8_t *pucID,
                            uint32_t uiIDLength);
QLX_EXPORT int SDF_HashUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength);
QLX_EXPORT int SDF_HashFinal(void *hSessionHandle, uint8_t *pucHash, uint32_t *puiHashLength);
QLX_EXPORT int VQSDF_Hash(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey, uint8_t *pucID,
                          uint32_t uiIDLength, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucHash,
                          uint32_t *puiHashLength);

/* HMACs (32 bytes) in the firmware under a key handle of the session:
 * uiAlgID 8 HMAC-SM3, 16 HMAC-SHA-256 (a cached key value is never used).
 * SDF_HMACInit / Update / Final: one stream per session; Final refuses a
 *   stream whose Update failed (SDR_STEPERR, nothing written). A key the
 *   stream owns (SDF_ExternalKeyHMACInit) is destroyed when it ends.
 * VQSDF_HMAC: the same in one call (*puiHMACLength: room, at least 32;
 *   32 after; data length not 0).
 * All return a GM/T 0018 code; thread-safe. */
QLX_EXPORT int SDF_HMACInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID);
QLX_EXPORT int SDF_HMACUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength);
QLX_EXPORT int SDF_HMACFinal(void *hSessionHandle, uint8_t *pucHMAC, uint32_t *puiHMACLength);
QLX_EXPORT int VQSDF_HMAC(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucData,
                          uint32_t uiDataLength, uint8_t *pucHMAC, uint32_t *puiHMACLength);

/* Keys the caller holds in the clear.
 * SDF_ExternalKeyEncrypt / SDF_ExternalKeyDecrypt: VQSDF_Encrypt /
 *   VQSDF_Decrypt with the 16-byte SM4 key (no session); an IV must be 16
 *   bytes.
 * SDF_ExternalKeyEncryptInit / DecryptInit / HMACInit: load the key (1 to
 *   32 bytes, not all zero) as a temporary session key and start the
 *   multi-part operation with it; the continuing Update and Final calls
 *   are the ordinary ones. The temporary key ends with the operation (on
 *   every path), and with a failed start.
 * All return a GM/T 0018 code; thread-safe. */
QLX_EXPORT int SDF_ExternalKeyEncrypt(uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength, uint8_t *pucIV,
                                      uint32_t uiIVLength, uint8_t *pucData, uint32_t uiDataLength,
                                      uint8_t *pucEncData, uint32_t *puiEncDataLength);
QLX_EXPORT int SDF_ExternalKeyDecrypt(uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength, uint8_t *pucIV,
                                      uint32_t uiIVLength, uint8_t *pucEncData, uint32_t uiEncDataLength,
                                      uint8_t *pucData, uint32_t *puiDataLength);
QLX_EXPORT int SDF_ExternalKeyEncryptInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey,
                                          uint32_t uiKeyLength, uint8_t *pucIV, uint32_t uiIVLength);
QLX_EXPORT int SDF_ExternalKeyDecryptInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey,
                                          uint32_t uiKeyLength, uint8_t *pucIV, uint32_t uiIVLength);
QLX_EXPORT int SDF_ExternalKeyHMACInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength);

/* zor_do_crypt: the firmware back-end of the symmetric calls: one
 * operation with the key of |hKeyHandle| (a handle of the session),
 * |direction| 0 encrypt, 1 decrypt; SM4 batched with other callers'
 * through the shared request ring while batching is active. The output
 * and *out_len (= the input length) are written only on success, the IV
 * buffer whenever the firmware ran (never after a time-out). GM/T 0018
 * code. */
QLX_EXPORT int zor_do_crypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                            const uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucOut, uint32_t *puiOutLength,
                            int direction);

/* Import-and-crypt: a session key the caller holds only wrapped is
 * unwrapped in the firmware and used there for one SM4 or AES operation
 * (ECB, CBC, CFB, OFB, CTR; no padding) in the same request; no key
 * handle is made and the plain key never leaves the firmware.
 * VQSDF_ImportKeyWithKEKAndEncrypt / ...Decrypt: |pucKey| (|uiKeyLength|
 *   bytes, at most 3,072) wrapped by the KEK at |uiIndex|; |uiEncKeyAlgID|
 *   SGD_SM4 or SGD_SM4_ECB.
 * VQSDF_ImportKeyWithISKAndEncrypt_ECC / ...Decrypt_ECC: an ECCCipher (L
 *   at most 3,007) to the SM2 encryption key at |uiIndex|.
 * zor_do_crypt_with_enckey: the back-end of the four (|uiEncKeyAlgID|
 *   SGD_SM4, SGD_SM4_ECB or SGD_SM2_3; |enc| 1 encrypt, 0 decrypt).
 * An AES key must be 16, 24 or 32 bytes once unwrapped (the wrapped length
 * decides). The session needs the grant of the wrapping key (a KEK
 * without one uses the default key code unless unified_kek_auth is on):
 * SDR_PARDENY without. SM4 requests are batched with other callers'
 * through the shared request ring while it batches. Output and
 * *puiDestDataLength are written only on success; |pucIV| (16 bytes, NULL
 * for ECB) receives the next chaining value whenever the firmware ran.
 * GM/T 0018 codes; thread-safe. */
QLX_EXPORT int VQSDF_ImportKeyWithKEKAndEncrypt(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex,
                                                uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                                                uint8_t *pucIV, uint8_t *pucOriData, uint32_t uiOriDataLength,
                                                uint8_t *pucDestData, uint32_t *puiDestDataLength);
QLX_EXPORT int VQSDF_ImportKeyWithKEKAndDecrypt(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex,
                                                uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID,
                                                uint8_t *pucIV, uint8_t *pucOriData, uint32_t uiOriDataLength,
                                                uint8_t *pucDestData, uint32_t *puiDestDataLength);
QLX_EXPORT int VQSDF_ImportKeyWithISKAndEncrypt_ECC(void *hSessionHandle, uint32_t uiIndex, ECCCipher *pucKey,
                                                    uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucOriData,
                                                    uint32_t uiOriDataLength, uint8_t *pucDestData,
                                                    uint32_t *puiDestDataLength);
QLX_EXPORT int VQSDF_ImportKeyWithISKAndDecrypt_ECC(void *hSessionHandle, uint32_t uiIndex, ECCCipher *pucKey,
                                                    uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucOriData,
                                                    uint32_t uiOriDataLength, uint8_t *pucDestData,
                                                    uint32_t *puiDestDataLength);
QLX_EXPORT int zor_do_crypt_with_enckey(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex,
                                        uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV,
                                        uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                                        uint32_t *puiDestDataLength, int enc);

/* KDF-and-crypt and KDF-and-HMAC: the firmware derives a key of
 * |uiKeyBits| (SM4: 128; AES: 128, 192 or 256; the bits divided by 8,
 * rounded down, decide) from the key it holds at (|uiKdfKeyType|,
 * |uiKdfIndex|) and the caller's KDF data with SM3, and uses it at once.
 * The session needs the grant of that key (SDR_PARDENY without).
 * VQSDF_KDFAndEncrypt / VQSDF_KDFAndDecrypt: SM4 or AES in ECB, CBC, CFB,
 *   OFB or CTR (|uiAlgID|), as the import-and-crypt calls; their back-end
 *   zor_do_crypt_with_kdf (|enc| 1 encrypt, 0 decrypt).
 * VQSDF_KDFAndHMAC: the HMAC (|uiHalg| 8 SM3, 16 SHA-256) of the data
 *   under the derived key into |pucHMAC| (32 bytes); |uiAlgID| SGD_SM4 or
 *   SGD_AES (no mode) fixes the key lengths allowed.
 * Outputs and lengths are written only on success. GM/T 0018 codes;
 * thread-safe. */
QLX_EXPORT int VQSDF_KDFAndEncrypt(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                                   uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint8_t *pucIV,
                                   uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                                   uint32_t *puiDestDataLength);
QLX_EXPORT int VQSDF_KDFAndDecrypt(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                                   uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint8_t *pucIV,
                                   uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                                   uint32_t *puiDestDataLength);
QLX_EXPORT int zor_do_crypt_with_kdf(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                                     uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength,
                                     uint8_t *pucIV, uint8_t *pucOriData, uint32_t uiOriDataLength,
                                     uint8_t *pucDestData, uint32_t *puiDestDataLength, int enc);
QLX_EXPORT int VQSDF_KDFAndHMAC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                                uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint32_t uiHalg,
                                uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucHMAC, uint32_t *puiHMACLength);

QLX_END_DECLS

/* --- library helpers (vendor extensions, not GM/T 0018) --- */

/* SDF_HANDLE_MAGIC: first 64-bit word of every live device and session
 * record; cleared when the record is released. */
#define SDF_HANDLE_MAGIC 0xA3B5C7D9E2F1A8B6ull

/* Record kinds of convert_struct_format (each the record's size) and its
 * directions: SDF_TO_FIRMWARE moves values from the interface's layout
 * (right-aligned in their fields) to the key-management layer's
 * (left-aligned, rest zero); SDF_TO_API moves them back. */
#define SDF_RECORD_ECCPRIKEY 68 /* never converted */
#define SDF_RECORD_ECCSIGNATURE 128
#define SDF_RECORD_ECCPUBKEY 132
#define SDF_RECORD_ECCCIPHER 168
#define SDF_RECORD_RSAPUBKEY 516
#define SDF_TO_API 0
#define SDF_TO_FIRMWARE 1

/* The key-management layer's authorisation record (qlx_zor.h). */
struct zor_auth_info;

QLX_BEGIN_DECLS

/* convert_to_sdf_err: the GM/T 0018 code of an internal result: |code| of
 * absolute value up to 4100 (0, a negated firmware status, a negative
 * errno-style result) through the mapping table; larger values (SDR_* and
 * vendor codes, of either sign) unchanged in absolute value. Never fails;
 * thread-safe. */
QLX_EXPORT uint32_t convert_to_sdf_err(int code);

/* device_handle_is_valid / session_handle_is_valid: true when |handle|
 * names a device (session) this process has open: found in the process's
 * registry of open devices (sessions) first, and only then read for its
 * magic. NULL, a closed handle, a session given as a device (and the
 * reverse) and any other pointer are false; nothing is written. */
QLX_EXPORT bool device_handle_is_valid(void *handle);
QLX_EXPORT bool session_handle_is_valid(void *handle);

/* get_key_authcode: the 4-byte authorisation code to send with a request
 * on key |index| of |key_type| in |session|: the session's granted code
 * (types 2, 10, 11, 26, 27, 30); for a KEK (type 2) without a grant,
 * g_default_key_auth unless global_unified_kek_auth is on. NULL for a
 * NULL session, an index above 4096, a type without a grant or another
 * type. The pointer stays valid while the session is open. */
QLX_EXPORT const uint8_t *get_key_authcode(void *session, uint32_t index, uint32_t key_type);

/* fill_auth_info: writes type 1 and the 4 code bytes at the start of
 * |auth|'s code area: |code| when given (returns 0), otherwise 4 fresh
 * random bytes (returns 0, or SDR_RANDERR when the random source failed:
 * the code bytes are then zero and must not be used). The other 28 bytes
 * are left as they are. NULL |auth|: SDR_INARGERR. */
QLX_EXPORT int fill_auth_info(struct zor_auth_info *auth, const uint8_t *code);

/* get_symkey_type: the firmware's session-key type for |bits|: 128 0x84,
 * 192 0x85, 256 0x86, anything else 0x9F. */
QLX_EXPORT uint32_t get_symkey_type(uint32_t bits);

/* convert_struct_format: converts one record of |kind| from |src| into
 * |dst| (which may be |src|), to the firmware layout when |direction| is
 * non-zero, else back to the interface layout. ECCSignature and ECCCipher:
 * the two 64-byte fields (r, s; x, y) only, as 32-byte values (M, L and C
 * of a cipher are not touched). ECCrefPublicKey and RSArefPublicKey: bits
 * copied, bits/8 bytes of each field moved, the rest of each destination
 * field zero. A bits/8 beyond the field gives an all-zero destination
 * record (logged). Any other kind leaves |dst| untouched. */
QLX_EXPORT void convert_struct_format(void *dst, const void *src, int kind, int direction);

/* Key handles (the record is the library's own).
 * new_KeyHandle: a handle of |session| for the firmware key |key_id| (and
 *   its SM4 twin |sm4_key_id|, or 0) of |bits| bits, whose slots open with
 *   the |code_len| (at most 4) bytes at |code|; listed in the session.
 *   NULL for an id without a type byte, a session this process has not
 *   open, a bad argument, no memory or when the session's lock was not
 *   had: the caller then destroys the slots it made.
 * get_SessionKey: |key| when it is a handle of |session| (an open
 *   session), else NULL; found in the session's list before it is read. */
struct sdf_key_handle;
QLX_EXPORT struct sdf_key_handle *new_KeyHandle(void *session, uint32_t key_id, uint32_t sm4_key_id, int32_t bits,
                                                const uint8_t *code, int32_t code_len);
QLX_EXPORT struct sdf_key_handle *get_SessionKey(void *session, void *key);

/* Settings of the SDF layer, written by every successful device open and
 * read by all SDF calls (the library reads and writes them atomically). */
QLX_EXPORT extern uint64_t global_sdf_timeout;        /* lock and wait time-out, ms; 0: 10,000 */
QLX_EXPORT extern uint64_t global_key_cache;          /* "key_cache" on: 1 */
QLX_EXPORT extern uint64_t global_unified_kek_auth;   /* "unified_kek_auth" not off: 1 */
QLX_EXPORT extern uint64_t global_auth_check_runtime; /* "auth_check_runtime" on: 1 */
QLX_EXPORT extern uint32_t g_fw_version;              /* firmware version, read once */

/* g_default_key_auth: the default key authorisation code (a build setting,
 * the firmware's factory code). g_default_sys_auth: the default system
 * (key-manager) code, the same value. g_default_sys_password: the default
 * system password, 8 ASCII characters and a NUL (a build setting too); at
 * index 0 it stands for g_default_sys_auth without being hashed. */
QLX_EXPORT extern const uint8_t g_default_key_auth[4];
QLX_EXPORT extern const uint8_t g_default_sys_auth[4];
QLX_EXPORT extern const char g_default_sys_password[9];

/* The shared request pool: memory at the same address in every process,
 * for buffers that requests posted on the shared request ring point to.
 * g_sdf_mem_pool: the pool device open attached, or NULL.
 * sdf_mem_alloc: |length| usable bytes (8-byte aligned) from |pool|, the
 *   smallest free block that fits; NULL without a pool, for a length
 *   above the pool's area, when nothing fits or the pool's lock was not
 *   had within the SDF time-out. The block belongs to the calling process.
 * sdf_mem_free: returns a block this process allocated (NULL is ignored);
 *   any other pointer (outside the pool, inside a block, a block already
 *   free, another process's block) is refused and logged, nothing changes.
 * A process's blocks go back to the pool when it exits normally. */
QLX_EXPORT extern void *g_sdf_mem_pool;
QLX_EXPORT void *sdf_mem_alloc(void *pool, size_t length);
QLX_EXPORT void sdf_mem_free(void *ptr);

/* Usage and failure statistics of every process on the machine, kept in
 * the shared area "sdf_status" while the monitor ("qlm" on) counts. The
 * readers need an open session; they report a bad argument, handle or a
 * missing area with SDR_INARGERR and an identifier they do not count with
 * SDR_ALGNOTSUPPORT. Counters are read one by one (no snapshot).
 *
 * VQSDF_GetDeviceFailureInfo: the most recent failures (at most 564),
 *   oldest first, as SDF_FAILURE_RECORD_SIZE-byte records (tag "SDF",
 *   time, pid, thread id, function, program name, result code; the layout
 *   of qlm_failure_record in qlx_stats.h). A NULL |pFailureInfo| sets
 *   *puiNums to the number of records and returns SDR_EXT_SIZE (also when
 *   it is 0); a *puiNums below it does the same; otherwise SDR_OK and
 *   *puiNums is left as given.
 * VQSDF_GetECCProcessedTransactions: for SGD_SM2 and its sub-identifiers,
 *   eight counts: encryptions, decryptions, signatures, verifications, two
 *   reserved (0), key agreements, SM3 bytes.
 * VQSDF_GetSymProcessedBytes: for an SM4 identifier of mode ECB, CBC, OFB,
 *   CFB or CTR, the bytes encrypted and decrypted.
 * VQSDF_GetHashProcessedBytes: for SGD_SM3, the bytes hashed. */
#define SDF_FAILURE_RECORD_SIZE 232
QLX_EXPORT int VQSDF_GetDeviceFailureInfo(void *hSessionHandle, void *pFailureInfo, unsigned int *puiNums);
QLX_EXPORT int VQSDF_GetECCProcessedTransactions(void *hSessionHandle, unsigned int uiAlgID,
                                                 uint64_t *pECCTransactions);
QLX_EXPORT int VQSDF_GetSymProcessedBytes(void *hSessionHandle, unsigned int uiAlgID, uint64_t *pSymBytes);
QLX_EXPORT int VQSDF_GetHashProcessedBytes(void *hSessionHandle, unsigned int uiAlgID, uint64_t *pHashBytes);

/* --- virtual key-manager instances --- */

/* Each call needs an open session and passes its arguments to the
 * instance layer (qlx_vzor.h); records are that layer's, opaque here.
 * VQSDF_VZORCreate: |uiMode|'s low byte (0 or 1, else SDR_EXT_MODE);
 *   |pParams| NULL or the 194-byte instance parameters; |pucLabel| NULL or
 *   a text of which at most |uiLabelLength| (at most 64, else
 *   SDR_INARGERR) characters up to its first NUL are taken (the instance
 *   keeps 63); *puiVid the new instance.
 * VQSDF_VZORGetKeyUsageByVid: the 322-byte usage record of |usVid|.
 * VQSDF_VZORGetAllKeyUsage: a NULL |pBuffer| sets *puiLength to the bytes
 *   needed (8 + 328 per instance); otherwise *puiLength is the buffer's
 *   size (too small: SDR_EXT_SIZE, buffer untouched) and becomes the bytes
 *   written. Nothing changes on failure. */
QLX_EXPORT int VQSDF_VZORCreate(void *hSessionHandle, uint32_t uiMode, void *pParams, uint8_t *pucLabel,
                                uint32_t uiLabelLength, uint16_t *puiVid);
QLX_EXPORT int VQSDF_VZORDestroy(void *hSessionHandle, uint16_t usVid);
QLX_EXPORT int VQSDF_VZORGetKeyUsageByVid(void *hSessionHandle, uint16_t usVid, void *pKeyUsage);
QLX_EXPORT int VQSDF_VZORGetAllKeyUsage(void *hSessionHandle, void *pBuffer, uint32_t *puiLength);

/* --- personal information, ruvo codes and identities --- */

/* VQSDF_ProcessPersonalInfo: the ACode (32 bytes), HMAC-SM3 under the KEK
 *   at |uiSecretKeyIndex| of the 18-character identity-card number
 *   |pucIDCard| (17 digits and a digit or X/x; NUL-terminated,
 *   |uiIDCardLength| 18) packed as 9 bytes of BCD (X as 0xF). *puiACodeLength:
 *   in the room (at least 32), out 32.
 * VQSDF_GenerateRuvoCode: the EACode, SM4-CBC without padding of the
 *   32-byte |pucACode| under that KEK with the 16-byte |ucRandom| as IV.
 *   *puiEACodeLength: in the room (at least 32), out 32.
 * Both use the KEK authorisation get_key_authcode gives the session
 * (none: SDR_PARDENY, nothing sent); the length words change only on
 * success. */
QLX_EXPORT int VQSDF_ProcessPersonalInfo(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *pucIDCard,
                                         uint32_t uiIDCardLength, uint8_t *pucACode, uint32_t *puiACodeLength);
QLX_EXPORT int VQSDF_GenerateRuvoCode(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucRandom,
                                      uint32_t uiRandomLength, uint8_t *pucACode, uint32_t uiACodeLength,
                                      uint8_t *pucEACode, uint32_t *puiEACodeLength);

/* sdf_id_path: one level of an identity path: path_len 8 and the id's 8
 * characters at the start of |id| (the centre "00000000", or an agency:
 * one letter and 7 digits). Along a path the letters' ranks rise by one
 * (centre 0, A or a 1, ..., Z 26), so a path has at most 27 levels. */
typedef struct sdf_id_path {
  uint32_t path_len;
  char id[32];
} sdf_id_path;

/* sdf_identity: one identity: |length| valid bytes of |data| (40): the
 * level's 8 id characters, then its 32-byte sealed code. */
#define SDF_IDENTITY_LEN 40u
typedef struct sdf_identity {
  uint32_t length;
  uint8_t data[64];
} sdf_identity;

/* VQSDF_GenerateIdentity: from the identity |ucSrcIdentity| (40 bytes) of
 *   the path's first level, the identities of every level of |pPath|
 *   (|uiPathNums| entries) into pIdentities[0..n-1] (record 0 the input).
 * VQSDF_DecodeIdentity: from the identity of the path's last level, those
 *   of every level (record n-1 the input).
 * Level 0's key is the KEK at |uiSecretKeyIndex| (the session's KEK
 * authorisation); each lower level's key is derived inside the firmware
 * from the level above and the level's id, lives for the call only and is
 * destroyed before it returns. The plain code never leaves the firmware.
 * On failure the records already written stay; the others are untouched. */
QLX_EXPORT int VQSDF_GenerateIdentity(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucSrcIdentity,
                                      uint32_t uiSrcIdentityLength, sdf_id_path *pPath, uint32_t uiPathNums,
                                      sdf_identity *pIdentities);
QLX_EXPORT int VQSDF_DecodeIdentity(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucSrcIdentity,
                                    uint32_t uiSrcIdentityLength, sdf_id_path *pPath, uint32_t uiPathNums,
                                    sdf_identity *pIdentities);

/* fill_encrypted_blob_info: one side of a key conversion request
 * (qlx_zor_keys.h): |flags|, |key_id|, the authorisation from the 4-byte
 * |auth_code| (NULL: a fresh random one), padding ZOR_PADDING_NONE, SM4-ECB
 * (0x401) without IV, and |data| with |length|. Nothing else is touched;
 * nothing is checked. */
struct zor_encrypted_blob_info;
QLX_EXPORT void fill_encrypted_blob_info(struct zor_encrypted_blob_info *blob, uint32_t flags, uint32_t key_id,
                                         const uint8_t *auth_code, uint8_t *data, uint32_t length);

/* Key pairs held outside the device wrapped by a device KEK (index
 * |uiKeyIndex| at most 4096, |uiSymAlgID| an SM4 id 0x400..0x4FF; the
 * pointer-sized |pReserved| is not read). Wrapped private keys: the RSA
 * form is u32 bits (8 x the wrapped length) and the wrapped bytes behind
 * it (at most 3072 bytes); the SM2 form is an ECCrefPrivateKey with the
 * wrapped bytes right-aligned in K (at most 64). Each consumer loads the
 * key into a temporary firmware slot for the one operation and destroys
 * the slot before it returns, on every path.
 * VQSDF_GenerateRSAKeyPairWithKEK: an RSA-2048 pair; the private key's
 *   record needs room for 4 + 3072 bytes (a longer wrap: SDR_EXT_SIZE,
 *   nothing written).
 * VQSDF_GenerateECCKeyPairWithKEK: an SM2 pair (SGD_SM2, 256 bits).
 * VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA: the raw private-key
 *   operation; pucDataOutput holds 256 bytes.
 * VQSDF_ImportKeyWithKEKAndSign_ECC: the signature of a 32-byte digest
 *   (SGD_SM2_1).
 * VQSDF_ImportKeyWithECCAndKEK: a session-key handle for the key
 *   SM2-encrypted to the wrapped key's public key (L at most 2975).
 * VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK: the session key
 *   PKCS#1-encrypted to the wrapped key (at most 3104 bytes) re-encrypted
 *   to the RSA-2048 key |pucPublicKey|.
 * VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK: the same for SM2
 *   (L at most 2975); pucEncDataOut holds 164 + the key's length.
 * VQSDF_KDFWithKEK: a key derived in the device from the key
 *   (|uiKdfKeyType|, |uiKdfIndex|) and the data, handed out wrapped by the
 *   KEK |uiKEKIndex| into |pucKey| (room for 32 bytes; a longer wrap:
 *   SDR_EXT_SIZE, nothing written) and loaded behind a new key handle.
 * VQSDF_EncryptEnvelope_ECC: the data encrypted under a fresh key of
 *   |uiKeyBits| (|uiAlgID| SM4 or AES with ECB, CBC, CFB, OFB or CTR) into
 *   |pucEncData|, and the key SM2-encrypted to |pucPublicKey| (256 bits)
 *   into |pucKey| (room for 164 + 32 bytes). */
QLX_EXPORT int VQSDF_GenerateRSAKeyPairWithKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                               void *pReserved, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                                               uint8_t *pucPrivateKey);
QLX_EXPORT int VQSDF_GenerateECCKeyPairWithKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                               void *pReserved, uint32_t uiAlgID, uint32_t uiKeyBits,
                                               ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey);
QLX_EXPORT int VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex,
                                                                uint32_t uiSymAlgID, void *pReserved,
                                                                uint8_t *pucPrivateKey, uint8_t *pucDataInput,
                                                                uint32_t uiInputLength, uint8_t *pucDataOutput,
                                                                uint32_t *puiOutputLength);
QLX_EXPORT int VQSDF_ImportKeyWithKEKAndSign_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                                 void *pReserved, ECCrefPrivateKey *pucPrivateKey,
                                                 ECCrefPublicKey *pucPublicKey, uint32_t uiSignAlgID,
                                                 uint8_t *pucData, uint32_t uiDataLength, ECCSignature *pucSignature);
QLX_EXPORT int VQSDF_ImportKeyWithECCAndKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                            void *pReserved, ECCrefPrivateKey *pucPrivateKey,
                                            ECCrefPublicKey *pucPublicKey, ECCCipher *pucKey, void **phKeyHandle);
QLX_EXPORT int VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(
    void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID, void *pReserved, uint8_t *pucExternalPrivateKey,
    RSArefPublicKey *pucPublicKey, uint8_t *pucDEInput, uint32_t uiDELength, uint8_t *pucDEOutput,
    uint32_t *puiDELength);
QLX_EXPORT int VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(
    void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID, void *pReserved,
    ECCrefPrivateKey *pucExternalPrivateKey, ECCrefPublicKey *pucExternalPublicKey, ECCrefPublicKey *pucPublicKey,
    ECCCipher *pucEncDataIn, ECCCipher *pucEncDataOut);
QLX_EXPORT int VQSDF_KDFWithKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKEKIndex,
                                uint32_t uiKdfKeyType, uint32_t uiKdfIndex, uint8_t *pucData, uint32_t uiDataLength,
                                uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle);
QLX_EXPORT int VQSDF_EncryptEnvelope_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID,
                                         ECCrefPublicKey *pucPublicKey, ECCCipher *pucKey, uint8_t *pucIV,
                                         uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                                         uint32_t *puiEncDataLength);
/* --- the encrypted file store --- */

/* Small named files in the store directory "/etc/sdf", kept as a 256-byte
 * header and a body encrypted by the firmware with SM4 under the device's
 * file KEK (configuration items filekey_index and filekey_auth); any valid
 * session of the device uses every file, no access right is needed.
 * Names: NUL-terminated, |uiNameLen| their length (1 to 128), no "/", not
 * "." or ".." (else SDR_INARGERR). A file never changes its length.
 * SDF_CreateFile: a new file of |uiFileSize| zero bytes (SDR_FILEEXSITS
 *   when the name exists; above 0xFFFFFEF0 SDR_FILESIZEERR; a failed draw
 *   of its IV SDR_RANDERR).
 * SDF_ReadFile: up to *puiFileLength bytes from |uiOffset| (at most the
 *   file's size, else SDR_FILEOFSERR) into |pucBuffer|; *puiFileLength
 *   becomes the bytes read.
 * SDF_WriteFile: |uiWriteLength| bytes at |uiOffset| (the end at most the
 *   file's size, else SDR_FILESIZEERR); each write stores a new version
 *   under a fresh IV, which replaces the old one whole or not at all.
 * SDF_DeleteFile: removes the file (SDR_FILENOEXIST when absent).
 * A damaged file or another file KEK gives SDR_UNKNOWERR. Calls on one
 * store exclude each other across threads and processes (readers share);
 * they block for the firmware and the disk. */
QLX_EXPORT int SDF_CreateFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiFileSize);
QLX_EXPORT int SDF_ReadFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiOffset,
                            uint32_t *puiFileLength, uint8_t *pucBuffer);
QLX_EXPORT int SDF_WriteFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen, uint32_t uiOffset,
                             uint32_t uiWriteLength, uint8_t *pucBuffer);
QLX_EXPORT int SDF_DeleteFile(void *hSessionHandle, uint8_t *pucFileName, uint32_t uiNameLen);

/* --- Aigis-2 post-quantum signatures --- */

/* Algorithm id SGD_AIGIS_SIG2 only (else SDR_ALGMODNOTSUPPORT); public
 * keys 1,312 bytes, private keys 3,376, signatures 2,445 (a verification
 * takes at most 3,044, else SDR_INARGERR); device keys of type
 * ISK_PQC_AIGIS2_SIGN at indexes 0 to 16. Firmware signatures and both
 * verifications take at most 64 bytes of data (else SDR_EXT_BEYONDMAX).
 * An output buffer too small gets the needed length in its length word
 * and SDR_EXT_SIZE. A signature that does not verify: SDR_VERIFYERR.
 * VQSDF_GenerateKeyPairInternal_PQC: a device key pair at an index under
 *   a new password (as the other internal key generations).
 * VQSDF_ExportSignPublicKey_PQC: a device key's public half (no right
 *   needed).
 * VQSDF_InternalSign_PQC: a firmware signature with a device key the
 *   session holds the access right to (else SDR_PARDENY).
 * VQSDF_InternalVerify_PQC / VQSDF_ExternalVerify_PQC: verification in
 *   software with a device key's exported public half / the caller's key.
 * VQSDF_GenerateKeypair_PQC / VQSDF_ExternalSign_PQC: a key pair and a
 *   signature in software for the caller (any data length); private keys
 *   and contexts the library held are wiped. */
#define ISK_PQC_AIGIS2_SIGN 30
QLX_EXPORT int VQSDF_GenerateKeyPairInternal_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                                 uint8_t *pucPassword, uint32_t uiPwdLength);
QLX_EXPORT int VQSDF_ExportSignPublicKey_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID,
                                             uint8_t *pucPublicKey, uint32_t *puiPublicKeyLen);
QLX_EXPORT int VQSDF_InternalSign_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID, uint8_t *pucData,
                                      uint32_t uiDataLen, uint8_t *pucSignature, uint32_t *puiSignatureLen);
QLX_EXPORT int VQSDF_InternalVerify_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID, uint8_t *pucData,
                                        uint32_t uiDataLen, uint8_t *pucSignature, uint32_t uiSignatureLen);
QLX_EXPORT int VQSDF_ExternalVerify_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPublicKey,
                                        uint32_t uiPublicKeyLen, uint8_t *pucData, uint32_t uiDataLen,
                                        uint8_t *pucSignature, uint32_t uiSignatureLen);
QLX_EXPORT int VQSDF_GenerateKeypair_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPublicKey,
                                         uint32_t *puiPublicKeyLen, uint8_t *pucPrivateKey, uint32_t *puiPrivateLen);
QLX_EXPORT int VQSDF_ExternalSign_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPrivateKey,
                                      uint32_t uiPrivateKeyLen, uint8_t *pucData, uint32_t uiDataLen,
                                      uint8_t *pucSignature, uint32_t *puiSignatureLen);

QLX_END_DECLS

/* --- layout checks --- */
#if defined(__cplusplus)
#define QLX_SDF_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QLX_SDF_ASSERT(c, m) _Static_assert(c, m)
#else
#define QLX_SDF_ASSERT_CAT2(a, b) a##b
#define QLX_SDF_ASSERT_CAT(a, b) QLX_SDF_ASSERT_CAT2(a, b)
#define QLX_SDF_ASSERT(c, m) \
  typedef char QLX_SDF_ASSERT_CAT(qlx_sdf_layout_check_, __LINE__)[(c) ? 1 : -1] __attribute__((unused))
#endif
QLX_SDF_ASSERT(sizeof(DEVICEINFO) == 100, "DEVICEINFO");
QLX_SDF_ASSERT(sizeof(RSArefPublicKey) == 516, "RSArefPublicKey");
QLX_SDF_ASSERT(sizeof(RSArefPrivateKey) == 1412, "RSArefPrivateKey");
QLX_SDF_ASSERT(sizeof(ECCrefPublicKey) == 132, "ECCrefPublicKey");
QLX_SDF_ASSERT(sizeof(ECCrefPrivateKey) == 68, "ECCrefPrivateKey");
QLX_SDF_ASSERT(sizeof(ECCSignature) == 128, "ECCSignature");
QLX_SDF_ASSERT(sizeof(ECCCipher) == 168, "ECCCipher");
QLX_SDF_ASSERT(offsetof(ECCCipher, L) == 160 && offsetof(ECCCipher, C) == 164, "ECCCipher.C");
QLX_SDF_ASSERT(offsetof(DEVICEINFO, DeviceVersion) == 72 && offsetof(DEVICEINFO, BufferSize) == 96,
               "DEVICEINFO fields");
QLX_SDF_ASSERT(offsetof(RSArefPrivateKey, prime) == 772 && offsetof(RSArefPrivateKey, coef) == 1284,
               "RSArefPrivateKey fields");
QLX_SDF_ASSERT(sizeof(sdf_id_path) == 36 && offsetof(sdf_id_path, id) == 4, "sdf_id_path");
QLX_SDF_ASSERT(sizeof(sdf_identity) == 68 && offsetof(sdf_identity, data) == 4, "sdf_identity");
#undef QLX_SDF_ASSERT

#endif
