/* factory_auth.h - the key-management firmware's factory authorisation.
 *
 * One definition, shared by the SDF layer (g_default_sys_auth,
 * g_default_key_auth and g_default_sys_password) and the simulated
 * firmware (the system code every VID starts with). A build sets its own
 * to match its firmware's factory state:
 *   -DQLX_SDF_DEFAULT_AUTH=0x..,0x..,0x..,0x..      (4 bytes)
 *   -DQLX_SDF_DEFAULT_SYS_PASSWORD='"........"'     (8 ASCII characters)
 * The factory system password stands for the factory code at index 0; it
 * is not hashed. */
#ifndef QLX_SIM_SHARED_FACTORY_AUTH_H
#define QLX_SIM_SHARED_FACTORY_AUTH_H

#ifndef QLX_SDF_DEFAULT_AUTH
#define QLX_SDF_DEFAULT_AUTH 0x31, 0x32, 0x33, 0x34
#endif
#ifndef QLX_SDF_DEFAULT_SYS_PASSWORD
#define QLX_SDF_DEFAULT_SYS_PASSWORD "12345678"
#endif

#endif
