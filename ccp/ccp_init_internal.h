/* ccp_init_internal.h - process state shared by library start-up
 * (ccp_init.cpp) and the fork handlers (ccp_fork.cpp).
 *
 * Everything here is process-local; a forked child inherits it by copy.
 * Words that several threads touch are read and written with __atomic
 * builtins (orders stated at each use). Nothing here is exported. */
#ifndef QLX_CCP_CCP_INIT_INTERNAL_H
#define QLX_CCP_CCP_INIT_INTERNAL_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library state word values (low byte) and the fork byte. */
#define CCP_STATE_IDLE 0
#define CCP_STATE_STARTING 1
#define CCP_STATE_READY 2
#define CCP_STATE_STOPPING 3
#define CCP_STATE_FORK_BIT 0x100
#define CCP_STATE_LOW_MASK 0xFF

/* Name of the fork semaphore, formatted with the parent's process id. */
#define CCP_FORK_SEM_FMT "g_sem_%d"
/* Default bound of the parent's wait for the child's post, milliseconds. */
#define CCP_FORK_WAIT_MS_DEFAULT 5000u

/* 1 until the exit hook is registered (once per process, on the first
 * successful start-up). */
extern int32_t ccp_handlers_pending;

/* ccp_fork_handlers_register: registers the three fork handlers once per
 * process (a child inherits them); every start-up calls it before it
 * claims the state word, so a fork during the very first start-up waits
 * for it like any other. Thread-safe. */
void ccp_fork_handlers_register(void);
/* 1 while a fork is between its prepare and its parent/child handler. */
extern int32_t ccp_fork_lock;
/* The semaphore of the fork in progress, or NULL. */
extern sem_t *ccp_fork_sem;
/* Bound of the parent's wait on ccp_fork_sem in milliseconds (default
 * CCP_FORK_WAIT_MS_DEFAULT; tests may lower it). Relaxed atomics. */
extern uint32_t ccp_fork_wait_ms;
/* Tests only: when set, called in the child handler after the inherited
 * state is dropped and before the semaphore is posted. */
extern void (*ccp_fork_child_hook)(void);

/* The three fork handlers (registered with pthread_atfork). */
void qlx_ccp_fork_prepare(void);
void qlx_ccp_fork_parent(void);
void qlx_ccp_fork_child(void);

/* ccp_state_nap: sleeps 100 microseconds, resuming after signals. */
void ccp_state_nap(void);

/* ccp_read_env_settings: reads the sleep, sleep-interval and CPU-affinity
 * variables of the environment into the drivers' settings (unset variables
 * leave a setting as it is). */
void ccp_read_env_settings(void);

/* ccp_fork_sem_name: "g_sem_<pid>" into |out| (|len| bytes); 0, or -1
 * when it does not fit. */
int ccp_fork_sem_name(pid_t pid, char *out, size_t len);

/* ccp_upper_layer_refs: direct references to what the bus scan and the
 * queue pool reach only through weak references (the crypto-level driver,
 * the no-IOMMU device records, the processor-model and guest-id readers),
 * so that a static link holding the start-up holds them too. */
extern const void *const ccp_upper_layer_refs[];

#ifdef __cplusplus
}
#endif

#endif
