// benchrun: throughput of the qlx engine through OpenSSL's EVP interface,
// in one process, in forked worker processes or in worker threads.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <openssl/crypto.h>

#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/multi.h"
#include "tools/benchrun/options.h"
#include "tools/benchrun/records.h"
#include "tools/benchrun/report.h"
#include "tools/speedlib/apps.h"
#include "tools/test_util/harness_log.h"

namespace {

// Turns the command line into the shared run state, runs the chosen tests and prints their
// results. Options are parsed before the algorithm words, because the default test set depends on
// both. Outside thread mode, main attaches the start flags and allocates the job records before
// do_multi forks, so that workers inherit them. The parent then goes straight to the report, while
// a worker or a sole process loads the engine and measures. Thread mode skips that setup and hands
// over to init_pthread_and_run.
constexpr int kMaxBytes = 1 << 30;  // buffer sizes are ints

// The global lengths may point at bytes, so this object has to outlive every measurement; main
// keeps it on its own stack for that.
struct Args {
  const char *engine_id = nullptr;
  const char *cmd = nullptr;
  int disperse = 0;
  int bytes[1] = {0};
};

// Installs itself again first, since on some systems signal() falls back to the default action
// after one delivery, and the next SIGALRM would then end the process. The store is lock-free, so
// it may be done in a handler.
void AlarmHandler(int sig) {
  signal(sig, AlarmHandler);
  run.store(0, std::memory_order_relaxed);
}

// Reads the options; 0 to go on, 1 for an error (reported), 2 after -help.
int ParseOptions(int argc, char **argv, Args *a) {
  const char *prog = opt_init(argc, argv, speed_options);
  for (int o = opt_next(); o != OPT_EOF; o = opt_next()) {
    switch (o) {
      case OPT_ERR:
      // The cases below jump back here after their own message, to add the usage hint and return
      // 1.
      err:
        HARNESS_LOG(HARNESS_LOG_ERR, "%s: Use -help for summary.\n", prog);
        return 1;
      case OPT_HELP: opt_help(speed_options); return 2;
      case OPT_EVP:
        // Forgets the digest of an earlier -evp, so the last one given wins. A name is tried as a
        // cipher first and as a digest only when that fails.
        evp_md = nullptr;
        evp_cipher = EVP_get_cipherbyname(opt_arg());
        if (evp_cipher == nullptr) evp_md = EVP_get_digestbyname(opt_arg());
        if (evp_cipher == nullptr && evp_md == nullptr) {
          HARNESS_LOG(HARNESS_LOG_ERR, "%s: %s is an unknown cipher or digest\n", prog, opt_arg());
          return 1;
        }
        doit[D_EVP] = 1;
        break;
      case OPT_DECRYPT: decrypt = 1; break;
      case OPT_MR: mr = 1; break;
      case OPT_MULTI: multi = atoi(opt_arg()); break;
      case OPT_ENGINE: a->engine_id = opt_arg(); break;
      case OPT_ELAPSED: usertime = 0; break;
      case OPT_SECONDS: seconds.sym = seconds.sm2 = atoi(opt_arg()); break;
      case OPT_BYTES:
        a->bytes[0] = atoi(opt_arg());
        if (a->bytes[0] > kMaxBytes) {
          HARNESS_LOG(HARNESS_LOG_ERR, "%s: -bytes above %d is not supported\n", prog, kMaxBytes);
          goto err;
        }
        lengths = a->bytes;
        size_num = 1;
        break;
      case OPT_MISALIGN:
        misalign = atoi(opt_arg());
        if (misalign > MAX_MISALIGNMENT) {
          HARNESS_LOG(HARNESS_LOG_ERR, "%s: Maximum offset is %d\n", prog, MAX_MISALIGNMENT);
          goto err;
        }
        break;
      case OPT_CMD: a->cmd = opt_arg(); break;
      case OPT_ASYNCJOBS:
        // The cast turns a negative count into a huge one: -1 becomes 4294967295 and is refused by
        // the MAX_ASYNC_JOBS check below.
        async_jobs = static_cast<unsigned>(atoi(opt_arg()));
        if (!ASYNC_is_capable()) {
          HARNESS_LOG(HARNESS_LOG_ERR, "%s: async_jobs specified but async not supported\n", prog);
          goto err;
        }
        if (async_jobs > MAX_ASYNC_JOBS) {
          HARNESS_LOG(HARNESS_LOG_ERR, "%s: too many async_jobs\n", prog);
          goto err;
        }
        break;
      case OPT_ACTIVE_POLL: proactive_poll = 1; break;
      case OPT_MULTI_THREAD: multi_thread = 1; break;
      case OPT_IPSEC: doit[D_IPSEC] = 1; break;
      case OPT_RAND: doit[D_RAND] = 1; break;
      case OPT_SM3HMAC: doit[D_SM3_HMAC] = 1; break;
      case OPT_DISPERSE: a->disperse = 1; break;
      default: break;
    }
  }
  // The start flags hold 1024 workers.
  if (multi > MAX_PROCESS_NUM && multi_thread == 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "%s: -multi above %d is not supported\n", prog, MAX_PROCESS_NUM);
    return 1;
  }
  return 0;
}

// The algorithm words after the options; false after the message.
bool ReadWords() {
  char **words = opt_rest();
  bool any = false;
  for (; *words != nullptr; ++words) {
    if (strcmp(*words, "sm2enc") == 0) sm2enc_doit[0] = 1;
    else if (strcmp(*words, "sm2sign") == 0) sm2sign_doit[0] = 1;
    else if (strcmp(*words, "eccsign") == 0) ecc_sign_doit = 1;
    else {
      HARNESS_LOG(HARNESS_LOG_ERR, "%s: Unknown algorithm %s\n", opt_getprog(), *words);
      return false;
    }
    any = true;
  }
  // Defaults apply only when neither a word nor a test option was given: -rand alone runs just
  // rand. The evp test is left out because it needs a name, and eccsign has to be asked for.
  if (!any && doit[D_EVP] + doit[D_IPSEC] + doit[D_RAND] + doit[D_SM3_HMAC] == 0) {
    doit[D_IPSEC] = doit[D_RAND] = doit[D_SM3_HMAC] = 1;
    sm2enc_doit[0] = sm2sign_doit[0] = 1;
  }
  return true;
}

void SendModeCommands(const Args &a) {
  if (a.cmd != nullptr) {
    const char *command = strcmp(a.cmd, "auto") == 0     ? "use_qlx_auto_sel"
                          : strcmp(a.cmd, "ccp") == 0    ? "use_ccp_all"
                          : strcmp(a.cmd, "sw_avx") == 0 ? "use_qlx_sw_sel"
                                                         : nullptr;
    // An unknown -cmd value is only logged; the run goes on without a mode command.
    if (command == nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "Unknown qlx cmd option %s\n", a.cmd);
    else if (e != nullptr) (void)ENGINE_ctrl_cmd(e, command, 0, nullptr, nullptr, 0);
  }
  if (async_jobs != 0 && e != nullptr)
    (void)ENGINE_ctrl_cmd(e, proactive_poll != 0 ? "set_proactive_poll_ccp_mode" : "set_cpu_affinity", 0, nullptr,
                          nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  bio_in = dup_bio_in(FORMAT_TEXT);
  bio_out = dup_bio_out(FORMAT_TEXT);
  bio_err = dup_bio_err(FORMAT_TEXT);
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
  Args a;
  const int parsed = ParseOptions(argc, argv, &a);
  // Nothing has been acquired yet that the end label would release, so a direct return is enough.
  // After -help the status is 0.
  if (parsed != 0) return parsed == 2 ? 0 : 1;
  int shmid = -1;
  // Stays 1 on every jump to end; only passing show_res makes it 0.
  int ret = 1;
  if (multi_thread == 0) {
    // 4096 bytes hold 1024 four-byte flags, one for each of MAX_PROCESS_NUM workers. A new segment
    // is zero-filled, so every flag starts unset.
    shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (shmid == -1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "shmget()\n");
      exit(1);
    }
    // Attached here, before any worker is forked (the workers inherit the
    // attachment), and marked for removal at once: the segment then goes
    // with the last process that holds it, however the run ends (an
    // exit(1) deep in a worker, a killed worker or parent included).
    void *at = shmat(shmid, nullptr, 0);
    if (at != reinterpret_cast<void *>(-1)) process_state = static_cast<int *>(at);
    else HARNESS_LOG(HARNESS_LOG_WARNING, "shmat() failed with error %d: workers start unaligned\n", errno);
    if (shmctl(shmid, IPC_RMID, nullptr) == -1)
      HARNESS_LOG(HARNESS_LOG_ERR, "remove shared memory failed with error %d\n", errno);
  }
  if (!ReadWords()) goto end;
  if (usertime == 0 && mr == 0)
    HARNESS_LOG(HARNESS_LOG_ERR, "You have chosen to measure elapsed time instead of user CPU time.\n");
  if (ecc_sign_doit != 0 && async_jobs != 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "ecc sign can't be used with async mode\n");
    goto end;
  }
  loopargs_len = async_jobs != 0 ? async_jobs : 1;
  if (multi_thread == 0) {
    // Maximum and initial pool size are equal, so all jobs exist before timing starts.
    if (async_jobs != 0 && ASYNC_init_thread(async_jobs, async_jobs) != 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Error creating the ASYNC job pool\n");
      goto end;
    }
    process_loopargs = loopargs_alloc(loopargs_len, async_jobs != 0);
    if (process_loopargs == nullptr) goto end;
    // do_multi returns 1 in the parent, after the workers' results are merged, and 0 in each
    // worker, which falls through to measure. The parent therefore reports without loading an
    // engine.
    if (multi != 0 && do_multi(multi, static_cast<int>(size_num)) != 0) goto show_res;
  }
  e = setup_engine(a.engine_id, 0);
  if (a.engine_id != nullptr && e == nullptr) {
    // A worker ends alone (its parent sees no result and ends the others);
    // the only process ends here. Never the whole process group.
    HARNESS_LOG(HARNESS_LOG_ERR, "%s engine load failed !\n", a.engine_id);
    goto end;
  }
  SendModeCommands(a);
  signal(SIGALRM, AlarmHandler);
  if (multi_thread != 0) {
    init_pthread_and_run(a.disperse);
  } else if (multi_fn(0) != 0) {
    goto end;
  }
show_res:
  // In a worker, do_multi has set mr and put the pipe on descriptor 1, so this output is what the
  // parent reads and merges.
  print_report(stdout);
  fflush(stdout);
  ret = 0;
end:
  // The segment was marked for removal when it was made: detaching is all.
  if (multi_thread == 0) {
    if (process_state != nullptr) shmdt(process_state);
    process_state = nullptr;
  }
  // Both pointers can still be null here, for instance process_loopargs in thread mode, so the two
  // release functions have to accept null.
  loopargs_free(process_loopargs, loopargs_len);
  release_engine(e);
  return ret;
}
