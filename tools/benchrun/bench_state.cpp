// The run state of benchrun (see bench_state.h).
#include "tools/benchrun/bench_state.h"

// Holds the settings and result tables of a run, at the values they have before the command line
// is read. The four test lists start all zero, which lets ReadWords in main.cpp see that nothing
// was asked for and choose a default set.
int doit[ALGOR_NUM] = {0, 0, 0, 0};
const char *names[ALGOR_NUM] = {"evp", "ipsec", "rand", "sm3-hmac"};
int sm2sign_doit[SM2_NUM] = {0};
int sm2enc_doit[SM2_NUM] = {0};
int ecc_sign_doit = 0;
openssl_speed_sec_t seconds = {3, 10};
const int lengths_list[SIZE_NUM] = {16, 64, 256, 1024, 8192, 16384};
// With -bytes this points at the one-element array in main's Args instead, and size_num must drop
// to 1 with it.
const int *lengths = lengths_list;
unsigned int size_num = SIZE_NUM;
int usertime = 1;
int mr = 0;
int decrypt = 0;
int misalign = 0;
unsigned int async_jobs = 0;
unsigned int proactive_poll = 0;
int multi = 0;
int multi_thread = 0;
unsigned int loopargs_len = 1;
loopargs_t *process_loopargs = nullptr;
int *process_state = nullptr;
// Stays -1 outside a forked worker, which makes process_start_barrier return at once.
int process_seq = -1;
const EVP_CIPHER *evp_cipher = nullptr;
const EVP_MD *evp_md = nullptr;
ENGINE *e = nullptr;
// Fixed for the whole run; any value serves.
unsigned char iv[32] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12,
                        0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56};
double results[ALGOR_NUM][SIZE_NUM] = {};
double sm2sign_results[SM2_NUM][2] = {};
double sm2enc_results[SM2_NUM][2] = {};
double ecc_sign_results[2] = {};
std::atomic<int> run{0};
