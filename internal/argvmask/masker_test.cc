#include "internal/argvmask/masker.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"
#include "internal/argvmask/test_values.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;
using testing::T;
using testing::Tk;

// Masks every occurrence of one value; fails closed on another.
class FakeContent final : public ContentMasker {
 public:
  FakeContent(std::string secret, std::string unmaskable)
      : secret_(std::move(secret)), unmaskable_(std::move(unmaskable)) {}
  classify::MaskedScan ScanAndMask(std::string_view text) const override {
    calls.fetch_add(1);
    classify::MaskedScan m;
    m.content = std::string(text);
    if (!unmaskable_.empty() && text.find(unmaskable_) != std::string_view::npos) {
      m.content = std::string(kRedacted);
      m.unlocatable = 1;
      m.failed_closed = true;
      return m;
    }
    std::size_t p;
    while ((p = m.content.find(secret_)) != std::string::npos) {
      m.content.replace(p, secret_.size(), "[tovra:masked:secret:test]");
      ++m.masked;
    }
    return m;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string secret_;
  std::string unmaskable_;
};

TEST(MaskerTest, EmptyInputs) {
  Masker m;
  Result r = m.Argv({});
  EXPECT_TRUE(r.args.empty());
  EXPECT_EQ(r.Masked(), 0);
  EXPECT_EQ(m.Command(""), "");
  EXPECT_EQ(m.Script(""), "");
}

TEST(MaskerTest, MaskedSumsBothCounts) {
  Result r;
  r.structural = 2;
  r.content = 3;
  EXPECT_EQ(r.Masked(), 5);
}

TEST(MaskerTest, ContentStepAfterStructural) {
  const std::string secret = std::string("ghp_") + "AbCd" + "1234";
  auto fake = std::make_shared<FakeContent>(secret, "");
  Masker m(fake);
  Result r = m.Argv({"tool", "--password", Pw(), "note " + secret, ""});
  EXPECT_EQ(r.args, (std::vector<std::string>{"tool", "--password", T("flag"), "note [tovra:masked:secret:test]", ""}));
  EXPECT_EQ(r.structural, 1);
  EXPECT_EQ(r.content, 1);
  EXPECT_FALSE(r.failed_closed);
  EXPECT_EQ(fake->calls.load(), 4);  // the empty argument is not scanned
}

TEST(MaskerTest, ContentFailsClosedOnThirdArgument) {
  const std::string bad = std::string("un") + "placeable";
  auto fake = std::make_shared<FakeContent>("never-found", bad);
  Masker m(fake);
  Result r = m.Argv({"tool", "--token=" + Tk(), bad, "four", "five"});
  EXPECT_EQ(r.args, std::vector<std::string>{std::string(kRedacted)});
  EXPECT_TRUE(r.failed_closed);
  EXPECT_EQ(r.content, 0);
  EXPECT_EQ(r.structural, 1);
  EXPECT_EQ(fake->calls.load(), 3);
  EXPECT_EQ(m.Command("echo " + bad), kRedacted);
}

TEST(MaskerTest, WithoutContentScannerNeverFailsClosed) {
  Masker m = New(nullptr);
  Result r = m.Argv({"tool", "--password", Pw()});
  EXPECT_FALSE(r.failed_closed);
  EXPECT_EQ(r.structural, 1);
}

TEST(MaskerTest, PassCapRedactsOnlyChangingElements) {
  int passes = 0;
  auto grows = [&](const std::vector<std::string>& in) {
    ++passes;
    WordsResult out{in, 1};
    out.args[1] += "x";
    return out;
  };
  WordsResult r = ArgvWordsWith({"keep", "grow", "also"}, grows);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(r.args, (std::vector<std::string>{"keep", std::string(kRedacted), "also"}));
  EXPECT_EQ(r.count, 6);
}

TEST(MaskerTest, PassesStopWhenSettled) {
  int passes = 0;
  auto once = [&](const std::vector<std::string>& in) {
    ++passes;
    WordsResult out{in, 0};
    if (out.args[0].size() < 3) {
      out.args[0] += "x";
      out.count = 1;
    }
    return out;
  };
  WordsResult r = ArgvWordsWith({"a"}, once);
  EXPECT_EQ(r.args, std::vector<std::string>{"axx"});
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(passes, 3);
}

TEST(MaskerTest, ShellElementMaskedBothWays) {
  Masker m;
  // A quoted credential inside one element: masked as a shell text and as
  // plain words; what either hid stays hidden.
  Result r = m.Argv({"sh", "-c", "curl -u bob:" + Pw() + " https://x | tee out"});
  ASSERT_EQ(r.args.size(), 3u);
  EXPECT_EQ(r.args[2], "curl -u bob:" + T("userpass") + " https://x | tee out");
  EXPECT_EQ(r.args[2].find(Pw()), std::string::npos);
}

// A credential flag written without a value ends with its command: a shell
// operator, a redirection, a line break and the next command's program are
// never taken as its value, so the line stays readable.
TEST(MaskerTest, ABareCredentialFlagTakesOnlyAnOrdinaryWordOfItsCommand) {
  struct Case {
    std::string line;
    std::string want;  // empty: the line comes back unchanged
  };
  const std::string pw = Pw(), flag = T("flag");
  const std::vector<Case> cases = {
      {"tool --password; rm -rf x", ""},
      {"tool --password ; rm -rf x", ""},
      {"tool --password;rm -rf x", ""},
      {"tool --password && rm -rf x", ""},
      {"tool --password || rm -rf x", ""},
      {"tool --password | rm -rf x", ""},
      {"tool --password |& rm -rf x", ""},
      {"tool --password & rm -rf x", ""},
      {"tool --password > out.txt", ""},
      {"tool --password >out.txt", ""},
      {"tool --password>out.txt", ""},
      {"tool --password >> out.txt", ""},
      {"tool --password >| out.txt", ""},
      {"tool --password < in.txt", ""},
      {"tool --password <<< word", ""},
      {"tool --password <<EOF\nbody\nEOF", ""},
      {"tool --password 2>/dev/null", ""},
      {"tool --password 2> err.txt", ""},
      {"tool --password &> all.txt", ""},
      {"tool --password\nrm -rf x", ""},
      {"(tool --password) && rm -rf x", ""},
      {"tool --api-key; rm -rf x", ""},
      {"tool --token && rm -rf x", ""},
      {"sshpass -p && rm -rf x", ""},
      {"curl -u > out.txt", ""},
      // The value is the next ordinary word, wherever a redirection stands.
      {"tool --password " + pw, "tool --password " + flag},
      {"tool --password " + pw + " > out.txt", "tool --password " + flag + " > out.txt"},
      {"tool --password > out.txt " + pw, "tool --password > out.txt " + flag},
      {"tool --password " + pw + "; rm -rf x", "tool --password " + flag + "; rm -rf x"},
      {"tool --password '" + pw + "' && rm -rf x", "tool --password '" + flag + "' && rm -rf x"},
      {"sshpass -p " + pw + " ssh h | tee log", "sshpass -p " + flag + " ssh h | tee log"},
  };
  Masker m;
  for (const Case& c : cases) {
    const std::string want = c.want.empty() ? c.line : c.want;
    EXPECT_EQ(m.Command(c.line), want) << c.line;
    EXPECT_EQ(m.Script(c.line), want) << c.line;
    // The same line as the script of "sh -c" in an argument vector.
    Result r = m.Argv({"sh", "-c", c.line});
    ASSERT_EQ(r.args.size(), 3u) << c.line;
    EXPECT_EQ(r.args[2], want) << c.line;
  }
  // An argument of its own is the flag's value whatever it holds: no shell
  // reads it.
  EXPECT_EQ(m.Argv({"tool", "--password", "&&"}).args, (std::vector<std::string>{"tool", "--password", flag}));
}

TEST(MaskerTest, ManyThreadsOneMasker) {
  const std::string secret = std::string("ghp_") + "Zz" + "99";
  auto fake = std::make_shared<FakeContent>(secret, "");
  const Masker m(fake);
  const std::string want = "mysql --password=" + T("flag") + " -e [tovra:masked:secret:test]";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (m.Command("mysql --password=" + Pw() + " -e " + secret) != want) wrong.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tovra::argvmask
