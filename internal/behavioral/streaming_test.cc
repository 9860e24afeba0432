#include "internal/behavioral/streaming.h"

#include <gtest/gtest.h>

#include "internal/behavioral/markov.h"

namespace tovra::behavioral {
namespace {

TEST(FixedForms, HaveTheirLengthsAndReadBackEqual) {
  CountMinSketch cms;
  CountMinSketch64 cms64;
  for (const char* k : {"Read", "Bash", "Edit", "Read"}) {
    cms.Add(k);
    cms64.Add(k);
  }
  EWMA e{0, 0.1, false};
  e.Update(3);
  e.Update(7);
  WelfordStats w;
  for (double x : {1.0, 2.5, -4.0}) w.Update(x);
  MarkovChain m;
  for (const char* a : {"a", "b", "a", "c"}) m.Record(a);

  const std::string c1 = cms.MarshalBinary(), c2 = cms64.MarshalBinary(), c3 = e.MarshalBinary(),
                    c4 = w.MarshalBinary(), c5 = m.MarshalBinary();
  EXPECT_EQ(c1.size(), 2048U);
  EXPECT_EQ(c2.size(), 512U);
  EXPECT_EQ(c3.size(), 17U);
  EXPECT_EQ(c4.size(), 40U);
  EXPECT_EQ(c5.size(), 332U);
  CountMinSketch r1;
  CountMinSketch64 r2;
  EWMA r3;
  WelfordStats r4;
  MarkovChain r5;
  ASSERT_TRUE(r1.UnmarshalBinary(c1));
  ASSERT_TRUE(r2.UnmarshalBinary(c2));
  ASSERT_TRUE(r3.UnmarshalBinary(c3));
  ASSERT_TRUE(r4.UnmarshalBinary(c4 + "x"));  // bytes after the form are ignored
  ASSERT_TRUE(r5.UnmarshalBinary(c5));
  EXPECT_EQ(r1, cms);
  EXPECT_EQ(r2, cms64);
  EXPECT_EQ(r3, e);
  EXPECT_EQ(r4, w);
  EXPECT_EQ(r5, m);
  // The EWMA form: value, alpha, flag, little-endian.
  EXPECT_EQ(c3.substr(8, 8), std::string("\x9a\x99\x99\x99\x99\x99\xb9\x3f", 8));
  EXPECT_EQ(c3[16], '\x01');
}

TEST(FixedForms, LayOutTheirFieldsLittleEndian) {
  CountMinSketch cms;
  cms.Add("k");
  const std::string form = cms.MarshalBinary();
  int ones = 0;
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 256; ++c) {
      const auto lo = static_cast<unsigned char>(form[2 * (r * 256 + c)]);
      const auto hi = static_cast<unsigned char>(form[2 * (r * 256 + c) + 1]);
      EXPECT_EQ(lo + 256 * hi, cms.Cell(r, c));
      ones += lo;
    }
  }
  EXPECT_EQ(ones, 4);  // one counter a row
  CountMinSketch64 narrow;
  narrow.Add("k");
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 256; ++c) {
      // The narrow sketch's column is the low 6 bits of the same hash byte.
      if (cms.Cell(r, c) == 1) EXPECT_EQ(narrow.Cell(r, c & 0x3F), 1);
    }
  }
  WelfordStats w;
  w.Update(2);
  w.Update(4);
  const std::string wf = w.MarshalBinary();
  EXPECT_EQ(wf.substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(wf.substr(8, 8), std::string("\0\0\0\0\0\0\x08\x40", 8));    // mean 3
  EXPECT_EQ(wf.substr(24, 8), std::string("\0\0\0\0\0\0\0\x40", 8));     // min 2
  EXPECT_EQ(wf.substr(32, 8), std::string("\0\0\0\0\0\0\x10\x40", 8));   // max 4
  MarkovChain m;
  m.Record("a");
  m.Record("b");
  const std::string mf = m.MarshalBinary();
  std::uint64_t last = 0;
  for (int i = 7; i >= 0; --i) last = (last << 8) | static_cast<unsigned char>(mf[320 + i]);
  EXPECT_EQ(last, m.last_hash());
  EXPECT_EQ(mf.substr(328, 4), std::string("\x02\0\0\0", 4));
  int used = 0;
  for (std::size_t i = 0; i < 32; ++i) used += mf[10 * i + 8] == 1;
  EXPECT_EQ(used, 1);
}

TEST(FixedForms, RefuseShortInputAndLeaveTheValueUnchanged) {
  CountMinSketch cms;
  cms.Add("k");
  const CountMinSketch before = cms;
  struct Case {
    Status st;
    const char* want;
  };
  EWMA e{5, 0.1, true};
  WelfordStats w;
  w.Update(2);
  MarkovChain m;
  CountMinSketch64 c64;
  const Case cases[] = {
      {cms.UnmarshalBinary(std::string(2047, '\0')), "behavioral: CMS data too short"},
      {c64.UnmarshalBinary(std::string(511, '\0')), "behavioral: CMS64 data too short"},
      {e.UnmarshalBinary(std::string(16, '\0')), "behavioral: EWMA data too short"},
      {w.UnmarshalBinary(std::string(39, '\0')), "behavioral: WelfordStats data too short"},
      {m.UnmarshalBinary(std::string(331, '\0')), "behavioral: MarkovChain data too short"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Text(), c.want);
  }
  EXPECT_EQ(cms, before);
  EXPECT_EQ(e.value, 5);
  EXPECT_EQ(w.count, 1U);
  std::string flagged(17, '\0');
  flagged[16] = 7;
  EWMA f;
  ASSERT_TRUE(f.UnmarshalBinary(flagged));
  EXPECT_TRUE(f.init);
}

TEST(CountMin, CountsAtLeastTheTruthAndSaturates) {
  CountMinSketch a, b;
  for (int i = 0; i < 70000; ++i) a.Add("hot");
  EXPECT_EQ(a.Count("hot"), 65535);
  for (int i = 0; i < 3; ++i) b.Add("cold");
  EXPECT_GE(b.Count("cold"), 3);
  EXPECT_EQ(b.Count("never"), 0);
  b.Merge(a);
  EXPECT_EQ(b.Count("hot"), 65535);
  CountMinSketch c;
  for (int i = 0; i < 40000; ++i) c.Add("hot");
  c.Merge(c);
  EXPECT_EQ(c.Count("hot"), 65535);
  c.Reset();
  EXPECT_EQ(c.Count("hot"), 0);
}

TEST(EWMAAndWelford, FollowTheirRecurrences) {
  EWMA e{0, 0.1, false};
  EXPECT_EQ(e.Update(0), 0);
  EXPECT_DOUBLE_EQ(e.Update(10), 1);
  WelfordStats one;
  one.Update(4);
  EXPECT_EQ(one.Variance(), 0);
  EXPECT_EQ(one.StdDev(), 0);
  EXPECT_EQ(one.ZScore(9), 0);
  WelfordStats w;
  for (double x : {1.0, 2.0, 3.0}) w.Update(x);
  EXPECT_DOUBLE_EQ(w.Variance(), 2.0 / 3.0);
  EXPECT_NEAR(w.ZScore(3), 1.2247, 1e-4);
  WelfordStats same;
  for (int i = 0; i < 4; ++i) same.Update(5);
  EXPECT_EQ(same.ZScore(100), 0);
  WelfordStats a, b;
  a.Update(1);
  a.Update(2);
  b.Update(3);
  const WelfordStats c = CombineWelford(a, b);
  EXPECT_EQ(c.count, w.count);
  EXPECT_DOUBLE_EQ(c.mean, w.mean);
  EXPECT_DOUBLE_EQ(c.m2, w.m2);
  EXPECT_EQ(c.min, 1);
  EXPECT_EQ(c.max, 3);
  EXPECT_EQ(CombineWelford(WelfordStats{}, b), b);
  EXPECT_EQ(CombineWelford(a, WelfordStats{}), a);
}

}  // namespace
}  // namespace tovra::behavioral
