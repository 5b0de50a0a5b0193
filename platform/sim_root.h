/* sim_root.h - is this process running against a simulated machine?
 *
 * QLX_SIM_ROOT (read with secure_getenv, so set-id programs never follow
 * it) names the root directory of a simulated machine. The answer is read
 * once per process; qlx_plat_sim_reset forgets it (tests that change the
 * variable call it).
 *
 *  - unset or empty: the real machine; qlx_plat_sim_root returns NULL.
 *  - an absolute path naming a directory: that simulated machine;
 *    qlx_plat_sim_root returns it (trailing '/' removed).
 *  - anything else (a relative path, a missing directory, a file, a text
 *    too long): refused. The process asked for a simulation, so it must not
 *    quietly use the real machine instead: one line on standard error says
 *    why, qlx_plat_sim_refused returns 1, qlx_plat_sim_root returns the
 *    variable's text (so every seam call takes its simulated branch), and
 *    the seam answers as a machine that has nothing: system paths, shared
 *    memory and semaphores fail with ENOENT, no server is reached, the
 *    system-log half of log lines is dropped, and CPU and topology answers
 *    are the simulated defaults. Code that builds paths itself must go
 *    through qlx_plat_path. */
#ifndef QLX_PLATFORM_SIM_ROOT_H
#define QLX_PLATFORM_SIM_ROOT_H

#include "qlx_export.h"

QLX_BEGIN_DECLS
const char *qlx_plat_sim_root(void);
int qlx_plat_sim_refused(void);
void qlx_plat_sim_reset(void);
QLX_END_DECLS

#endif
