// The common start of a registered check: the engine by id, then its mode.
#include "tools/enginecheck/enginecheck.h"

extern "C" int ec_load_engine(const char *func, int line) {
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  return ec_check(e != NULL, func, line, "e != NULL");
}

extern "C" int ec_mode_cmd(const char *func, int line, const char *cmd, const char *cmd_text) {
  return ec_check(ENGINE_ctrl_cmd(e, cmd, 0, NULL, NULL, 0) != 0, func, line, cmd_text);
}

extern "C" int ec_engine_start(const char *func, int line, const char *cmd, const char *cmd_text) {
  if (!ec_load_engine(func, line)) return 0;
  if (ec_mode_cmd(func, line, cmd, cmd_text)) return 1;
  ENGINE_free(e);
  e = NULL;
  return 0;
}
