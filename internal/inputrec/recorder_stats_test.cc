#include "internal/inputrec/recorder_stats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::inputrec {
namespace {

TEST(RecorderStats, AbsentRecorderLeavesOutEmptyFields) {
  RecorderStats s;
  s.state = "absent_in_build";
  EXPECT_EQ(s.ToJson(),
            R"({"state":"absent_in_build","chain_id":"","enqueued":0,"written":0,"dropped":0,)"
            R"("dropped_bytes":0,"segments":0,"bytes":0,"trash_pending_bytes":0,)"
            R"("trash_stuck_bytes":0,"deleter_stalled":false})");
}

TEST(RecorderStats, EveryFieldInOrderWithSortedReasons) {
  RecorderStats s;
  s.state = "recording";
  s.chain_id = "c1";
  s.last_error = "disk full";
  s.enqueued = 18446744073709551615u;
  s.written = 2;
  s.dropped = 3;
  s.dropped_bytes = 4;
  s.void_reasons = {{"zeta", 1}, {"alpha", 2}};
  s.segments = 5;
  s.bytes = -6;
  s.trash_pending_bytes = 7;
  s.trash_stuck_bytes = 8;
  s.deleter_stalled = true;
  EXPECT_EQ(s.ToJson(),
            R"({"state":"recording","chain_id":"c1","last_error":"disk full",)"
            R"("enqueued":18446744073709551615,"written":2,"dropped":3,"dropped_bytes":4,)"
            R"("void_reasons":{"alpha":2,"zeta":1},"segments":5,"bytes":-6,)"
            R"("trash_pending_bytes":7,"trash_stuck_bytes":8,"deleter_stalled":true})");
}

TEST(RecorderStats, TextsAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"a\"b\\c", R"("a\"b\\c")"},
           {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
           {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
           {"<a>&", R"("\u003ca\u003e\u0026")"},
           {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
           {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
           {"bad\xff\xc0\x80", R"("bad\ufffd\ufffd\ufffd")"},
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
           {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},
       }) {
    RecorderStats s;
    s.last_error = c.in;
    const std::string json = s.ToJson();
    const std::string key = R"("last_error":)";
    const auto at = json.find(key);
    ASSERT_NE(at, std::string::npos) << json;
    const auto end = json.find(",\"enqueued\"", at);
    EXPECT_EQ(json.substr(at + key.size(), end - at - key.size()), c.want);
  }
}

}  // namespace
}  // namespace tovra::inputrec
