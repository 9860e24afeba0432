#include "internal/hooklistener/slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::hooklistener {
namespace {

// A daemon-side connection and its peer's raw end.
struct Pair {
  std::unique_ptr<hookpipe::Conn> server;
  int client = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = std::make_unique<hookpipe::Conn>(sv[0], "t.sock", false, hookpipe::PeerIdentity{}, true);
    client = sv[1];
  }
  ~Pair() { ::close(client); }
  // The daemon side was shut down: the peer reads end of stream.
  bool ClosedByDaemon() const {
    char c;
    return ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(SlotTable, UidCapCountsOnlyWhatIsHeld) {
  SlotTable t(256, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.TryHold(1000));
  EXPECT_FALSE(t.TryHold(1000)) << "over the cap";
  EXPECT_EQ(t.Held(1000), 3);
  EXPECT_TRUE(t.TryHold(1001)) << "another uid has its own share";
  EXPECT_TRUE(t.TryHold(-1)) << "unidentified peers share one share";
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(t.TryHold(0)) << "root is never capped";
  EXPECT_EQ(t.Held(0), 0);
  t.Release(1000);
  EXPECT_TRUE(t.TryHold(1000)) << "a released slot can be taken again";
  EXPECT_FALSE(t.TryHold(1000));
  for (int i = 0; i < 3; ++i) t.Release(1000);
  EXPECT_EQ(t.Held(1000), 0);

  SlotTable uncapped(256, 0);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(uncapped.TryHold(1000));

  hookpipe::PeerIdentity id;
  EXPECT_EQ(SlotTable::KeyOf(id), -1);
  id.resolved = true;
  id.uid = 65534;
  EXPECT_EQ(SlotTable::KeyOf(id), 65534);
}

TEST(SlotTable, EvictsTheOldestConnectionStillWaitingForItsHeader) {
  struct Slot {
    std::int64_t key;
    std::int64_t since;
    bool past_header;
  };
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    int victim;  // -1: nothing may be evicted
  };
  const std::vector<Case> cases = {
      {"the oldest waiting one", {{1000, 30, false}, {1000, 10, false}, {1001, 20, false}}, 1},
      {"root's are never taken, however old", {{0, 1, false}, {0, 2, false}, {1000, 50, false}}, 2},
      {"nor a frame past its header", {{1000, 1, true}, {1001, 2, true}, {1002, 3, false}}, 2},
      {"unidentified peers can be", {{-1, 5, false}, {1000, 9, false}}, 0},
      {"nothing evictable", {{0, 1, false}, {1000, 2, true}}, -1},
  };
  for (const Case& c : cases) {
    SlotTable t(static_cast<int>(c.slots.size()), kSlotsPerUid);
    std::vector<Pair> pairs(c.slots.size());
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      t.Begin(static_cast<int>(i), pairs[i].server.get(), c.slots[i].key, c.slots[i].since);
      if (c.slots[i].past_header) EXPECT_TRUE(t.PastHeader(static_cast<int>(i))) << c.name;
    }
    auto v = t.EvictOldest();
    if (c.victim < 0) {
      EXPECT_FALSE(v.has_value()) << c.name;
    } else {
      ASSERT_TRUE(v.has_value()) << c.name;
      EXPECT_EQ(v->key, c.slots[static_cast<std::size_t>(c.victim)].key) << c.name;
      EXPECT_EQ(v->accepted_ns, c.slots[static_cast<std::size_t>(c.victim)].since) << c.name;
    }
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_EQ(pairs[i].ClosedByDaemon(), static_cast<int>(i) == c.victim) << c.name << " slot " << i;
      // The evicted slot's header, arriving late, is refused; the others'
      // are taken.
      EXPECT_EQ(t.PastHeader(static_cast<int>(i)), static_cast<int>(i) != c.victim) << c.name << " slot " << i;
      t.End(static_cast<int>(i));
    }
    EXPECT_FALSE(t.EvictOldest().has_value()) << c.name << ": idle slots are never evicted";
  }
}

TEST(SlotTable, AnEvictionEndsTheSlotsBlockingRead) {
  SlotTable t(1, kSlotsPerUid);
  Pair p;
  t.Begin(0, p.server.get(), 1000, 1);
  std::thread reader([&] {
    p.server->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    char buf[4];
    auto n = p.server->Read(std::span<char>(buf, sizeof buf));
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), hookpipe::kErrClosed)) << n.error().Text();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it sleep in the kernel
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.EvictOldest().has_value());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  t.End(0);
}

TEST(SlotTable, HeaderAndEvictionRaceHasOneWinner) {
  // Whichever comes first decides; never both, never neither.
  for (int round = 0; round < 200; ++round) {
    SlotTable t(1, kSlotsPerUid);
    Pair p;
    t.Begin(0, p.server.get(), 1000, round);
    bool header = false;
    std::optional<SlotTable::Evicted> evicted;
    std::thread a([&] { header = t.PastHeader(0); });
    std::thread b([&] { evicted = t.EvictOldest(); });
    a.join();
    b.join();
    EXPECT_NE(header, evicted.has_value()) << round;
    EXPECT_EQ(p.ClosedByDaemon(), evicted.has_value()) << round;
    t.End(0);
  }
}

}  // namespace
}  // namespace tovra::hooklistener
