// pkey_rows.h - the public-key rows of bench_ossl_prov: SM2 sign, verify,
// encryption and decryption of 32 bytes and Aigis sign and verify through
// EVP with the qlx provider in software mode, beside the library called
// directly and OpenSSL's default provider, in the program's one run.
#ifndef QLX_BENCH_OSSL_PROV_PKEY_ROWS_H
#define QLX_BENCH_OSSL_PROV_PKEY_ROWS_H

#include <openssl/types.h>

#include "bench/support/median_keep.h"

namespace qlx::bench {

// SetPkeyLib: the library context holding the qlx provider (before the
// benchmarks run).
void SetPkeyLib(OSSL_LIB_CTX *lib);
// PrintPkeyRatios: the ratios of the kept medians, and the targets.
void PrintPkeyRatios(const MedianKeep &rep);

}  // namespace qlx::bench

#endif
