/* sim_root.h - is this process running against a simulated machine?
 *
 * qlx_plat_sim_root returns the directory named by QLX_SIM_ROOT (read with
 * secure_getenv, so set-id programs never follow it), or NULL when the
 * process talks to the real machine. The answer is read once per process;
 * qlx_plat_sim_reset forgets it (tests that change the variable call it). */
#ifndef QLX_PLATFORM_SIM_ROOT_H
#define QLX_PLATFORM_SIM_ROOT_H

#include "qlx_export.h"

QLX_BEGIN_DECLS
const char *qlx_plat_sim_root(void);
void qlx_plat_sim_reset(void);
QLX_END_DECLS

#endif
