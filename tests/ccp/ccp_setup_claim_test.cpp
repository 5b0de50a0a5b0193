// The device-initialisation word: who becomes the initialiser, what it
// stores, and that an owner id which is not a process-id bitmap id (a fork
// child's -1, a released 0) is replaced by a time-derived id that never
// reads as free (0) or initialised (2): non-zero, low two bits clear.
#include <gtest/gtest.h>

#include <cstring>

#include "ccp/ccp_setup_internal.h"
#include "foundation/driver_mode.h"
#include "foundation/process_id.h"

namespace {

struct ClaimCase {
  const char *name;
  int mode;
  int gid;
  int32_t word;
  int role;       // 1 initialiser, 0 reader
  bool own_gid;   // the stored owner is g_id | 1
};

TEST(CcpSetupClaim, TableOfWordsAndIds) {
  const ClaimCase cases[] = {
      {"free word, bitmap id", 2, 0x300, 0, 1, true},
      {"initialised word: reader", 2, 0x300, 2, 0, false},
      {"free word, fork child id -1", 1, -1, 0, 1, false},
      {"free word, released id 0", 1, 0, 0, 1, false},
      {"free word, odd id", 1, 0x301, 0, 1, false},
  };
  for (const ClaimCase &c : cases) {
    SCOPED_TRACE(c.name);
    set_ccp_vfio_mode_type(c.mode);
    g_id = c.gid;
    qlx_pci_device pci;
    std::memset(&pci, 0, sizeof pci);
    ccp_device d;
    std::memset(&d, 0, sizeof d);
    d.pci = &pci;
    int32_t word = c.word, owner = 0;
    EXPECT_EQ(qlx_ccp_setup::ClaimInit(&d, &word, &owner), c.role);
    if (c.role == 1) {
      EXPECT_EQ(word, owner);
      EXPECT_EQ(owner & 3, 1);             // being initialised
      EXPECT_NE(owner & ~3, 0);            // names an owner
      if (c.own_gid) {
        EXPECT_EQ(owner, c.gid | 1);
      }
    } else {
      EXPECT_EQ(word, c.word);
    }
  }
  set_ccp_vfio_mode_type(0);
  g_id = -1;
}

}  // namespace
