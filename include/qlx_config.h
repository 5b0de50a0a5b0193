/* qlx_config.h - the configuration file "/etc/qlx_config".
 *
 * The file is one JSON object, read once per process (at most its first
 * 1024 bytes). Its settings reach the system three ways:
 *  - environment exports (overwriting): qlx_sleep -> QLX_SLEEP,
 *    qlx_sign_sleep -> QLX_SIGN_SLEEP, qlx_decrypt_sleep -> QLX_DEC_SLEEP,
 *    qlx_sleep_interval -> QLX_SLEEP_INTERVAL, qlx_enc_sleep -> QLX_ENC_SLEEP,
 *    qlx_verify_sleep -> QLX_VERIFY_SLEEP, qlx_sm3_sleep -> QLX_SM3_SLEEP,
 *    qlx_sm4_sleep -> QLX_SM4_SLEEP (numbers, written in decimal);
 *    qlx_cpu_affinity "on"/"off" -> QLX_CPU_AFFINITY "enable"/"disable";
 *    sdf_log_level "error"/"warning"/"info"/"debug" -> QLX_LOG_LEVEL
 *    "LOG_ERR"/"LOG_WARNING"/"LOG_INFO"/"LOG_DEBUG";
 *  - the items record (qlx_config_items_get): filekey_index, filekey_auth,
 *    key_cache, unified_kek_auth, auth_check_runtime, ccp_reserved;
 *  - switches: optimize_nc (qlx_optimize_nc_enabled, 1 unless "off"),
 *    balance_policy (get_qlx_balance_policy: "ccp" 1, "cis" 2, else 0),
 *    qlm (g_qlm_monitor: "on" 1, "off" 0);
 *  - shm_group: the group (a name or a number) given to the shared control
 *    objects the library creates (mode 0660); default: the creating
 *    process's effective group.
 * A key whose value has the wrong JSON type is reported as an error naming
 * the key and left unchanged; the other keys are applied. Authorisation
 * texts are never logged. A file that other users can read is warned about.
 */
#ifndef QLX_CONFIG_H
#define QLX_CONFIG_H

#include <stdint.h>
#include <sys/types.h>

#include "azn.h" /* qlx_balance_policy */
#include "qlx_export.h"

#define QLX_CONFIG_PATH "/etc/qlx_config"
#define QLX_CONFIG_MAX_BYTES 1024
#define QLX_CONFIG_VALUE_LEN 64 /* value area; texts keep at most 63 chars */

/* Entries of qlx_config_items, in record order. */
enum qlx_config_item_index {
  QLX_CFG_FILEKEY_INDEX = 0,      /* integer */
  QLX_CFG_FILEKEY_AUTH = 1,       /* text (authorisation code) */
  QLX_CFG_KEY_CACHE = 2,          /* text */
  QLX_CFG_UNIFIED_KEK_AUTH = 3,   /* text (authorisation code) */
  QLX_CFG_AUTH_CHECK_RUNTIME = 4, /* text */
  QLX_CFG_CCP_RESERVED = 5,       /* integer */
  QLX_CFG_ITEM_COUNT = 6
};

/* qlx_config_item: present is 1 once the key was found in a parsed file.
 * Integer items keep an int32 at the start of value; text items keep the
 * NUL-terminated text. */
typedef struct qlx_config_item {
  int32_t present;
  union {
    int32_t ival;
    char text[QLX_CONFIG_VALUE_LEN];
  } value;
} qlx_config_item;

typedef struct qlx_config_items {
  qlx_config_item item[QLX_CFG_ITEM_COUNT];
} qlx_config_items;

QLX_BEGIN_DECLS

/* qlx_config_file_parse: parses the file unless this process already did.
 * Returns 0 (parsed now or earlier), -2 (the file cannot be opened; nothing
 * logged), -1 (read failed), -12 (not valid JSON, logged at every failing
 * call as "alloc chead failed <errno text>"; beside it, once per distinct
 * fault, a line saying what was wrong: the syntax error's line, column and
 * byte, an empty file, or a file over QLX_CONFIG_MAX_BYTES with its size).
 * A file over the limit whose first 1024 bytes hold a whole object parses,
 * with one warning. Thread-safe; a failed call is retried by the next
 * call; a successful parse is final for the process (an edited file is not
 * read again). */
QLX_EXPORT int qlx_config_file_parse(void);

/* qlx_config_items_get: the process's items record (never NULL; all
 * entries absent before a successful parse). Owned by the library. */
QLX_EXPORT qlx_config_items *qlx_config_items_get(void);

/* qlx_optimize_nc_enabled: 1 (default) or 0 when optimize_nc is "off". */
QLX_EXPORT int qlx_optimize_nc_enabled(void);

/* get_qlx_balance_policy: QLX_BALANCE_AUTO, _CCP or _CIS. The first call
 * of it (or of qlx_optimize_nc_enabled) in a process that has not parsed
 * the file yet parses it; later calls only read the value. */
QLX_EXPORT int get_qlx_balance_policy(void);

/* qlx_config_shm_group: parses the file if needed and returns the group id
 * for shared control objects: shm_group when configured and known, else
 * the effective group of the process. */
QLX_EXPORT gid_t qlx_config_shm_group(void);

/* g_qlm_monitor: the statistics switch (0 at load). */
QLX_EXPORT extern int g_qlm_monitor;

/* config_parse_lock: the parser's spin word (0 free, 1 held). */
QLX_EXPORT extern int config_parse_lock;

QLX_END_DECLS

#endif
