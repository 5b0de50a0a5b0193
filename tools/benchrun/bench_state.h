/* bench_state.h - the run state every part of benchrun shares.
 *
 * Process-wide variables: in multi-thread mode all workers share them, in
 * multi-process mode every forked worker has its own copy. Set by main
 * from the command line before any measurement; during a measurement only
 * `run` changes (cleared by the SIGALRM handler or the thread controller)
 * and the results are written. */
#ifndef QLX_TOOLS_BENCHRUN_BENCH_STATE_H
#define QLX_TOOLS_BENCHRUN_BENCH_STATE_H

#include <stddef.h>

#include <atomic>

#include <openssl/async.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

/* Symmetric test indexes of doit, names and results. */
enum { D_EVP = 0, D_IPSEC = 1, D_RAND = 2, D_SM3_HMAC = 3, ALGOR_NUM = 4 };
enum { SIZE_NUM = 6, SM2_NUM = 1, MAX_ASYNC_JOBS = 1024, MAX_MISALIGNMENT = 63 + 1 };

typedef struct openssl_speed_sec_st {
  int sym;
  int sm2;
} openssl_speed_sec_t;

/* One asynchronous job's record (one in all when jobs are not used). */
typedef struct loopargs_st {
  ASYNC_JOB *inprogress_job;
  ASYNC_WAIT_CTX *wait_ctx;
  unsigned char *buf;  // misalign bytes into buf_malloc
  unsigned char *buf2;
  unsigned char *buf_malloc;
  unsigned char *buf2_malloc;
  unsigned char *key;
  unsigned int siglen;
  size_t sigsize;
  EVP_MD_CTX *sm2_ctx[SM2_NUM];
  EVP_MD_CTX *sm2_vfy_ctx[SM2_NUM];
  EVP_PKEY_CTX *sm2_pctx[SM2_NUM];
  EVP_PKEY *sm2_pkey[SM2_NUM];
  size_t sm2_outlen[SM2_NUM];
  EVP_CIPHER_CTX *ctx;
  void *hctx;  // HMAC context slot; unused
  EVP_PKEY_CTX *ecc_ctx;
  EVP_PKEY *ecc_pkey;
  EC_KEY *ecc_eckey;
  int testnum;
  int actx_fd;  // unused
} loopargs_t;

extern int doit[ALGOR_NUM];
extern const char *names[ALGOR_NUM];
extern int sm2sign_doit[SM2_NUM];
extern int sm2enc_doit[SM2_NUM];
extern int ecc_sign_doit;
extern openssl_speed_sec_t seconds;
extern const int lengths_list[SIZE_NUM];
extern const int *lengths;
extern unsigned int size_num;
extern int usertime;
extern int mr;
extern int decrypt;
extern int misalign;
extern unsigned int async_jobs;
extern unsigned int proactive_poll;
extern int multi;
extern int multi_thread;
extern unsigned int loopargs_len;
extern loopargs_t *process_loopargs;
extern int *process_state;
extern int process_seq;
extern const EVP_CIPHER *evp_cipher;
extern const EVP_MD *evp_md;
extern ENGINE *e;
extern unsigned char iv[32];
extern double results[ALGOR_NUM][SIZE_NUM];
extern double sm2sign_results[SM2_NUM][2];
extern double sm2enc_results[SM2_NUM][2];
extern double ecc_sign_results[2];

/* run: 1 while a measurement runs. Written by the SIGALRM handler and the
 * thread controller, read by every loop after each operation: relaxed
 * loads and stores of a lock-free word (it publishes nothing else). */
extern std::atomic<int> run;
static_assert(std::atomic<int>::is_always_lock_free);

inline int Running() { return run.load(std::memory_order_relaxed); }

#endif
