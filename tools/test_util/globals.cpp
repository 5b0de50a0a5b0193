// Process-wide variables the harness shares with the programs.
#include "tools/test_util/testutil.h"

ENGINE *e = nullptr;
const char *engine_id = "qlx";
int test_proactive = 0;
