// Identity paths (check_id_path_valid): one table of paths with the
// verdict and the line each failure logs; ids are printed with at most 8
// characters even when the caller did not terminate them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace {

sdf_id_path Entry(const char *id, uint32_t len = 8) {
  sdf_id_path e;
  std::memset(&e, 0, sizeof e);
  e.path_len = len;
  std::memcpy(e.id, id, std::strlen(id));
  return e;
}

std::vector<sdf_id_path> Path(std::initializer_list<const char *> ids) {
  std::vector<sdf_id_path> p;
  for (const char *id : ids) p.push_back(Entry(id));
  return p;
}

// The centre followed by the first |agencies| letters.
std::vector<sdf_id_path> Longest(uint32_t agencies) {
  std::vector<sdf_id_path> p{Entry("00000000")};
  for (uint32_t i = 0; i < agencies; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%c%07u", static_cast<char>('A' + i % 26), i % 100);
    p.push_back(Entry(id));
  }
  return p;
}

struct Case {
  const char *what;
  std::vector<sdf_id_path> path;
  int want;
  const char *msg;  // the line logged, "" for none
};

TEST(SdfIdentityPath, ValidityTable) {
  std::vector<sdf_id_path> len9 = Path({"00000000", "A1234567"});
  len9[1].path_len = 9;
  const Case cases[] = {
      {"empty path", {}, SDR_OK, ""},
      {"centre, A, B", Path({"00000000", "A1234567", "B7654321"}), SDR_OK, ""},
      {"C then lower-case d", Path({"C0000001", "d0000002"}), SDR_OK, ""},
      {"centre, 27 entries", Longest(26), SDR_OK, ""},
      {"28 entries", Longest(27), SDR_INARGERR, "abnormal agency_id sequence, cur: A, last: Z"},
      {"centre then B", Path({"00000000", "B1234567"}), SDR_INARGERR, "abnormal agency_id sequence, cur: B, last: 0"},
      {"A then A", Path({"A0000001", "A0000002"}), SDR_INARGERR, "abnormal agency_id sequence, cur: A, last: A"},
      {"00000001 first", Path({"00000001"}), SDR_INARGERR, "centor_id: 00000001 is invalid"},
      {"non-digit", Path({"00000000", "A12345X7"}), SDR_INARGERR, "path: 12345X7 is not all digits"},
      {"path length 9", len9, SDR_INARGERR, "path_len only support 8B"},
      {"centre not first", Path({"A0000001", "00000000"}), SDR_INARGERR, "agency_id: 0 is invalid"},
      {"digit-led first entry", Path({"10000000"}), SDR_INARGERR, "agency_id: 1 is invalid"},
      {"punctuation first", Path({"#0000000"}), SDR_INARGERR, "agency_id: # is invalid"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    const int rc = check_id_path_valid(c.path.data(), static_cast<uint32_t>(c.path.size()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.want) << c.what;
    if (*c.msg == '\0')
      EXPECT_EQ(log, "") << c.what;
    else
      EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
  }
}

// An id filling all 32 bytes without a NUL: the lines show 8 (7 for the
// digits message) characters of it and nothing beyond.
TEST(SdfIdentityPath, UnterminatedIdsPrintEightCharacters) {
  sdf_id_path e;
  e.path_len = 8;
  std::memset(e.id, '0', sizeof e.id);
  e.id[7] = '9';
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_id_path_valid(&e, 1), SDR_INARGERR);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("centor_id: 00000009 is invalid\n"), std::string::npos) << log;

  std::memset(e.id, 'Q', sizeof e.id);
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_id_path_valid(&e, 1), SDR_INARGERR);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("path: QQQQQQQ is not all digits\n"), std::string::npos) << log;
}

}  // namespace
