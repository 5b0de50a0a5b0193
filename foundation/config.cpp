// The configuration file: parsed once per process into environment
// variables, the items record and the switches (see include/qlx_config.h).
#include "qlx_config.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "platform/path.h"

static_assert(sizeof(qlx_config_item) == 68);
static_assert(offsetof(qlx_config_item, value) == 4);
static_assert(sizeof(qlx_config_items) == 6 * 68);

extern "C" {
QLX_EXPORT int g_qlm_monitor = 0;
QLX_EXPORT int config_parse_lock = 0;
}

// Read and JSON failures are reported under the public entry's name.
#define PARSE_LOG(level, ...) \
  qlx_log_site(&g_qlx_log_level, (level), "qlx_config_file_parse", __LINE__, __VA_ARGS__)

namespace {

// Process-wide state. Written only under config_parse_lock before the
// parsed flag is published (release), read after it (acquire) or through
// relaxed atomics.
qlx_config_items g_items;
unsigned char g_optimize_nc = 1;
int g_balance_policy = QLX_BALANCE_AUTO;
int g_parsed = 0;
int g_shm_group_set = 0;
gid_t g_shm_group = 0;
int g_first_use_read = 0;  // 1 once a switch's first reader asked for the file

void LockParse() {
  int expected = 0;
  // Acquire pairs with the release store in UnlockParse.
  while (!__atomic_compare_exchange_n(&config_parse_lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    expected = 0;
    usleep(10000);
  }
}

void UnlockParse() { __atomic_store_n(&config_parse_lock, 0, __ATOMIC_RELEASE); }

// Returns the item when |key| is present with a number; logs and returns
// NULL when it is present with another type.
const cJSON *NumberItem(const cJSON *root, const char *key) {
  const cJSON *it = cJSON_GetObjectItem(root, key);
  if (it == nullptr) return nullptr;
  if (!cJSON_IsNumber(it)) {
    QLX_LOG(QLX_LOG_ERR, "config key %s is not a number, setting left unchanged\n", key);
    return nullptr;
  }
  return it;
}

// The text of |key| when present as a string; logs (naming the key, never
// the value) and returns NULL when it is present with another type.
const char *TextItem(const cJSON *root, const char *key) {
  const cJSON *it = cJSON_GetObjectItem(root, key);
  if (it == nullptr) return nullptr;
  if (!cJSON_IsString(it) || it->valuestring == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "config key %s is not a text, setting left unchanged\n", key);
    return nullptr;
  }
  return it->valuestring;
}

void ApplyExports(const cJSON *root) {
  static const struct {
    const char *key;
    const char *var;
  } kNumbers[] = {
      {"qlx_sleep", "QLX_SLEEP"},
      {"qlx_sign_sleep", "QLX_SIGN_SLEEP"},
      {"qlx_decrypt_sleep", "QLX_DEC_SLEEP"},
      {"qlx_sleep_interval", "QLX_SLEEP_INTERVAL"},
      {"qlx_enc_sleep", "QLX_ENC_SLEEP"},
      {"qlx_verify_sleep", "QLX_VERIFY_SLEEP"},
      {"qlx_sm3_sleep", "QLX_SM3_SLEEP"},
      {"qlx_sm4_sleep", "QLX_SM4_SLEEP"},
  };
  for (const auto &n : kNumbers) {
    const cJSON *it = NumberItem(root, n.key);
    if (it == nullptr) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", it->valueint);
    setenv(n.var, buf, 1);
  }
  if (const char *v = TextItem(root, "qlx_cpu_affinity")) {
    if (std::strcmp(v, "on") == 0) setenv("QLX_CPU_AFFINITY", "enable", 1);
    else if (std::strcmp(v, "off") == 0) setenv("QLX_CPU_AFFINITY", "disable", 1);
  }
  if (const char *v = TextItem(root, "sdf_log_level")) {
    static const char *const kWords[][2] = {{"error", "LOG_ERR"},
                                            {"warning", "LOG_WARNING"},
                                            {"info", "LOG_INFO"},
                                            {"debug", "LOG_DEBUG"}};
    for (const auto &w : kWords) {
      if (std::strcmp(v, w[0]) == 0) {
        setenv("QLX_LOG_LEVEL", w[1], 1);
        break;
      }
    }
  }
}

void SetText(int index, const char *text) {
  qlx_config_item &it = g_items.item[index];
  std::memset(it.value.text, 0, sizeof it.value.text);
  std::strncpy(it.value.text, text, sizeof it.value.text - 1);
  it.present = 1;
}

void SetInt(int index, int value) {
  qlx_config_item &it = g_items.item[index];
  std::memset(it.value.text, 0, sizeof it.value.text);
  it.value.ival = value;
  it.present = 1;
}

// Resolves shm_group: a group name or a decimal group id.
void ApplyShmGroup(const cJSON *root) {
  const cJSON *it = cJSON_GetObjectItem(root, "shm_group");
  if (it == nullptr) return;
  if (cJSON_IsNumber(it) && it->valueint >= 0) {
    g_shm_group = static_cast<gid_t>(it->valueint);
    __atomic_store_n(&g_shm_group_set, 1, __ATOMIC_RELEASE);
    return;
  }
  if (!cJSON_IsString(it) || it->valuestring == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "config key %s is not a text, setting left unchanged\n", "shm_group");
    return;
  }
  struct group gr, *res = nullptr;
  char buf[4096];
  if (getgrnam_r(it->valuestring, &gr, buf, sizeof buf, &res) != 0 || res == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "config key %s names an unknown group, setting left unchanged\n",
            "shm_group");
    return;
  }
  g_shm_group = res->gr_gid;
  __atomic_store_n(&g_shm_group_set, 1, __ATOMIC_RELEASE);
}

void ApplyItemsAndSwitches(const cJSON *root) {
  static const struct {
    const char *key;
    int index;
  } kTexts[] = {{"filekey_auth", QLX_CFG_FILEKEY_AUTH},
                {"key_cache", QLX_CFG_KEY_CACHE},
                {"unified_kek_auth", QLX_CFG_UNIFIED_KEK_AUTH},
                {"auth_check_runtime", QLX_CFG_AUTH_CHECK_RUNTIME}};
  for (const auto &t : kTexts) {
    if (const char *v = TextItem(root, t.key)) SetText(t.index, v);
  }
  if (const cJSON *it = NumberItem(root, "filekey_index")) SetInt(QLX_CFG_FILEKEY_INDEX, it->valueint);
  if (const cJSON *it = NumberItem(root, "ccp_reserved")) SetInt(QLX_CFG_CCP_RESERVED, it->valueint);

  __atomic_store_n(&g_optimize_nc, 1, __ATOMIC_RELAXED);
  if (const char *v = TextItem(root, "optimize_nc")) {
    if (std::strcmp(v, "off") == 0) __atomic_store_n(&g_optimize_nc, 0, __ATOMIC_RELAXED);
  }
  if (const char *v = TextItem(root, "balance_policy")) {
    int p = QLX_BALANCE_AUTO;
    if (std::strcmp(v, "ccp") == 0) p = QLX_BALANCE_CCP;
    else if (std::strcmp(v, "cis") == 0) p = QLX_BALANCE_CIS;
    __atomic_store_n(&g_balance_policy, p, __ATOMIC_RELAXED);
  }
  if (const char *v = TextItem(root, "qlm")) {
    if (std::strcmp(v, "on") == 0) __atomic_store_n(&g_qlm_monitor, 1, __ATOMIC_RELAXED);
    else if (std::strcmp(v, "off") == 0) __atomic_store_n(&g_qlm_monitor, 0, __ATOMIC_RELAXED);
  }
  ApplyShmGroup(root);
}

// The file holds authorisation codes: warn when other users can read it.
void WarnIfWorldReadable(const struct stat &st) {
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    QLX_LOG(QLX_LOG_WARNING, "%s is readable or writable by other users (mode %04o); "
            "it may hold authorisation codes, use mode 0640 or stricter\n",
            QLX_CONFIG_PATH, static_cast<unsigned>(st.st_mode & 07777));
  }
}

// What was wrong with the file, said once beside the fixed failure line
// ("alloc chead failed ...") or the success: the same problem is not
// repeated at every later call, a different one (the file was edited) is.
struct Problem {
  int kind = 0;  // 0 none, 1 syntax error, 2 empty, 3 over the limit but parsed
  long long size = 0;
  size_t pos = 0;
  bool operator==(const Problem &) const = default;
};
Problem g_last_problem;  // written under config_parse_lock only

// The 1-based line and column of byte |pos| of |text|.
void LineColumn(const char *text, size_t pos, int *line, int *col) {
  *line = 1;
  *col = 1;
  for (size_t i = 0; i < pos && text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      ++*line;
      *col = 1;
    } else {
      ++*col;
    }
  }
}

// ExplainOnce logs what made the file fail (|error_at|: where parsing
// stopped in the |n| bytes read) or, for a file that parsed (|error_at|
// null), what was left out; nothing when this was said last time.
// Positions are cJSON's, which may point a character past the fault.
void ExplainOnce(const char *text, size_t n, const char *error_at, long long size) {
  Problem p;
  if (error_at != nullptr)
    p = n == 0 ? Problem{2, size, 0} : Problem{1, size, static_cast<size_t>(error_at - text)};
  else if (size > QLX_CONFIG_MAX_BYTES)
    p = Problem{3, size, 0};
  if (p == g_last_problem) return;
  g_last_problem = p;
  const bool over = size > QLX_CONFIG_MAX_BYTES;
  int line = 1, col = 1;
  if (p.kind == 1) LineColumn(text, p.pos, &line, &col);
  if (p.kind == 1 && over) {
    PARSE_LOG(QLX_LOG_ERR, "%s is %lld bytes, over the limit of %d bytes: only its first %d bytes are "
              "read, and they are not valid JSON (syntax error near line %d, column %d, byte %zu)\n",
              QLX_CONFIG_PATH, size, QLX_CONFIG_MAX_BYTES, QLX_CONFIG_MAX_BYTES, line, col, p.pos);
  } else if (p.kind == 1) {
    PARSE_LOG(QLX_LOG_ERR, "%s is not valid JSON: syntax error near line %d, column %d (byte %zu)\n",
              QLX_CONFIG_PATH, line, col, p.pos);
  } else if (p.kind == 2) {
    PARSE_LOG(QLX_LOG_ERR, "%s is empty: it must hold one JSON object\n", QLX_CONFIG_PATH);
  } else if (p.kind == 3) {
    PARSE_LOG(QLX_LOG_WARNING, "%s is %lld bytes, over the limit of %d bytes: only its first %d bytes "
              "were read\n", QLX_CONFIG_PATH, size, QLX_CONFIG_MAX_BYTES, QLX_CONFIG_MAX_BYTES);
  }
}

// Wipes every text of the parsed tree (authorisation codes) before it is freed.
void WipeTree(cJSON *node) {
  for (; node != nullptr; node = node->next) {
    if (node->valuestring != nullptr) OPENSSL_cleanse(node->valuestring, std::strlen(node->valuestring));
    WipeTree(node->child);
  }
}

// Reads, parses and applies the file; called with the parse lock held.
int ParseLocked() {
  int fd = qlx_plat_open(QLX_CONFIG_PATH, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -2;
  char text[QLX_CONFIG_MAX_BYTES + 1];
  ssize_t n = read(fd, text, QLX_CONFIG_MAX_BYTES);
  if (n < 0) {
    PARSE_LOG(QLX_LOG_ERR, "read %s failed %s\n", QLX_CONFIG_PATH, std::strerror(errno));
    close(fd);
    return -1;
  }
  text[n] = '\0';
  // The size comes from the file's status: bytes past the limit are never read.
  long long size = n;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    size = static_cast<long long>(st.st_size);
    WarnIfWorldReadable(st);
  }
  const char *error_at = nullptr;
  // cJSON_Parse itself, also telling where parsing stopped.
  cJSON *root = cJSON_ParseWithOpts(text, &error_at, 0);
  if (root == nullptr) {
    // The cause first (once per distinct fault), then the fixed line.
    const int err = errno;
    ExplainOnce(text, static_cast<size_t>(n), error_at != nullptr ? error_at : text + n, size);
    PARSE_LOG(QLX_LOG_ERR, "alloc chead failed %s\n", std::strerror(err));
    close(fd);
    OPENSSL_cleanse(text, sizeof text);
    return -12;
  }
  ExplainOnce(text, static_cast<size_t>(n), nullptr, size);
  ApplyExports(root);
  ApplyItemsAndSwitches(root);
  __atomic_store_n(&g_parsed, 1, __ATOMIC_RELEASE);
  close(fd);
  WipeTree(root);
  cJSON_Delete(root);
  OPENSSL_cleanse(text, sizeof text);
  return 0;
}

}  // namespace

// Reads the file at the first use of a switch, so an application that
// never calls the parser itself still gets its settings. Only that first
// reader tries: a missing file is not looked for again on every request
// (an explicit qlx_config_file_parse still is).
static void ReadAtFirstUse() {
  if (__atomic_load_n(&g_parsed, __ATOMIC_ACQUIRE)) return;
  if (__atomic_exchange_n(&g_first_use_read, 1, __ATOMIC_ACQ_REL) != 0) return;
  (void)qlx_config_file_parse();
}

extern "C" {

int qlx_config_file_parse(void) {
  if (__atomic_load_n(&g_parsed, __ATOMIC_ACQUIRE)) return 0;
  LockParse();
  int rc = 0;
  if (!__atomic_load_n(&g_parsed, __ATOMIC_ACQUIRE)) rc = ParseLocked();
  UnlockParse();
  return rc;
}

qlx_config_items *qlx_config_items_get(void) { return &g_items; }

int qlx_optimize_nc_enabled(void) {
  ReadAtFirstUse();
  return __atomic_load_n(&g_optimize_nc, __ATOMIC_RELAXED);
}

int get_qlx_balance_policy(void) {
  ReadAtFirstUse();
  return __atomic_load_n(&g_balance_policy, __ATOMIC_RELAXED);
}

gid_t qlx_config_shm_group(void) {
  (void)qlx_config_file_parse();
  if (__atomic_load_n(&g_shm_group_set, __ATOMIC_ACQUIRE)) return g_shm_group;
  return getegid();
}

}  // extern "C"
