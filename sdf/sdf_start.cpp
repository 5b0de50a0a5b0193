// sdf_start.cpp - the co-processor start-up of device open.
#include "sdf/sdf_start.h"

#include "qlx_ccp.h"

// The key-management layer's start-up of its co-processor helpers is the
// co-processor start-up with the default DMA size.
int sdf_coprocessor_start(void) { return qlx_ccp_init(0); }
