// Loading and releasing the benchmark's OpenSSL engine.
#include <string.h>

#include <openssl/engine.h>
#include <openssl/err.h>

#include "tools/speedlib/apps.h"

namespace {

// The shared object |path| through OpenSSL's dynamic engine; NULL after the
// message.
ENGINE *LoadDynamic(const char *path) {
  ENGINE *e = ENGINE_by_id("dynamic");
  // SO_PATH has to come before LOAD, which opens the library at that path. After a successful LOAD
  // the same handle stands for the loaded engine.
  if (e != nullptr && (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0))) {
    ENGINE_free(e);
    e = nullptr;
  }
  if (e == nullptr) {
    BIO_printf(bio_err, "invalid engine \"%s\"\n", path);
    ERR_print_errors(bio_err);
  }
  return e;
}

}  // namespace

extern "C" ENGINE *setup_engine(const char *id, int debug) {
  if (id == nullptr) return nullptr;
  if (strcmp(id, "auto") == 0) {
    BIO_printf(bio_err, "enabling auto ENGINE support\n");
    ENGINE_register_all_complete();
    return nullptr;
  }
  ENGINE *e = ENGINE_by_id(id);
  if (e == nullptr) {
    // Drops the errors of the failed lookup by id, so a later message shows only those of the
    // dynamic load.
    ERR_clear_error();
    e = LoadDynamic(id);
    if (e == nullptr) return nullptr;
  }
  if (debug != 0) ENGINE_ctrl(e, ENGINE_CTRL_SET_LOGSTREAM, 0, bio_err, nullptr);
  // The last argument marks the command as optional, so an engine that does not know it raises no
  // error.
  ENGINE_ctrl_cmd(e, "SET_USER_INTERFACE", 0, nullptr, nullptr, 1);
  if (!ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
    BIO_printf(bio_err, "can't use that engine\n");
    ERR_print_errors(bio_err);
    // The caller gets null and could not free the handle itself.
    ENGINE_free(e);
    return nullptr;
  }
  BIO_printf(bio_err, "engine \"%s\" set.\n", ENGINE_get_id(e));
  return e;
}

extern "C" void release_engine(ENGINE *e) {
  if (e != nullptr) ENGINE_free(e);
}
