#include "internal/statusreport/sections.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tovra::statusreport {
namespace {

template <typename F>
std::string Out(F f) {
  std::ostringstream o;
  f(o);
  return o.str();
}

TEST(CAExpiry, ByDaysLeft) {
  struct Case {
    bool present;
    std::string not_after;
    std::optional<std::int64_t> days;
    std::string first_lines;
  };
  const std::string fix =
      "               Fix: `tovra uninstall` FIRST (it untrusts the root while the file still exists),\n"
      "               then re-run the installer to mint and trust a new CA.\n";
  const Case cases[] = {
      {false, "2027-01-01T00:00:00Z", 5, "    Expires:   n/a (no CA file)\n"},
      {true, "2027-01-01T00:00:00Z", std::nullopt, "    Expires:   unknown (daemon too old to report it)\n"},
      {true, "", 5, "    Expires:   unknown (daemon too old to report it)\n"},
      {true, "2026-12-27T00:00:00Z", -1,
       "    Expires:   2026-12-27 (1 day ago)\n"
       "    \u26a0 EXPIRED 2026-12-27 \u2014 interception is off: no leaf can be minted, so every LLM flow on\n"
       "               this host is spliced uninspected.\n" + fix},
      {true, "2026-12-23T00:00:00Z", -5,
       "    Expires:   2026-12-23 (5 days ago)\n"
       "    \u26a0 EXPIRED 2026-12-23 \u2014 interception is off: no leaf can be minted, so every LLM flow on\n"
       "               this host is spliced uninspected.\n" + fix},
      {true, "2026-12-20T23:30:00-05:00", 0,
       "    Expires:   2026-12-21 (today)\n"
       "    \u26a0 EXPIRES TODAY (2026-12-21). Interception stops at that instant: no leaf can be minted\n"
       "               and every LLM flow is spliced uninspected.\n" + fix},
      {true, "2026-12-29T00:00:00Z", 1,
       "    Expires:   2026-12-29 (in 1 day)\n"
       "    \u26a0 EXPIRES in 1 day (2026-12-29). Interception stops on that day: no leaf can be minted\n"
       "               and every LLM flow is spliced uninspected. Fix before then.\n" + fix},
      {true, "not a time", 89,
       "    Expires:   not a time (in 89 days)\n"
       "    \u26a0 EXPIRES in 89 days (not a time). Interception stops on that day: no leaf can be minted\n"
       "               and every LLM flow is spliced uninspected. Fix before then.\n" + fix},
      {true, "2027-03-28T00:00:00Z", 90, "    Expires:   2027-03-28 (in 90 days)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Out([&](std::ostream& o) { PrintCAExpiry(o, c.present, c.not_after, c.days); }), c.first_lines);
  }
}

TEST(Interception, TableRowsAndOrder) {
  StatusProxy p;
  EXPECT_EQ(Out([&](std::ostream& o) { PrintInterception(o, p, "/d/ca/c.crt"); }), "    Interception: on\n");
  p.interception_disabled_by = "something";
  EXPECT_EQ(Out([&](std::ostream& o) { PrintInterception(o, p, "/d/ca/c.crt"); }), "");

  p.interception_disabled_by = "policy";
  p.mitm_disabled_by_ca = true;
  p.ca_self_check_error = "bad";
  p.ca_trust_install_skipped = "interception_off";
  p.ca_self_check_retry_seconds = 300;
  p.ca_self_check_paused = "since 10:00";
  EXPECT_EQ(Out([&](std::ostream& o) { PrintInterception(o, p, "/d/ca/c.crt"); }),
            "    Interception: OFF \u2014 disabled by policy (forward_proxy.tls_interception: false);\n"
            "                  LLM flows blind-tunnel, no request bodies are captured, hook enforcement is inert\n"
            "    Interception: OFF \u2014 CA self-check failed: bad (re-check paused while interception is switched "
            "off, resumes when it is re-enabled; fix: no trust install while interception is switched off; "
            "re-enable it and the install is attempted within 5m)\n");

  StatusProxy q;
  q.mitm_disabled_by_ca = true;
  q.ca_self_check_error = "bad";
  q.ca_trust_install_failed = 2;
  q.ca_trust_install_error = "no user interaction was possible";
  const std::string row12 = Out([&](std::ostream& o) { PrintInterception(o, q, "/d/ca/c.crt"); });
  EXPECT_NE(row12.find("fix: this macOS refused the trust-settings write from the daemon (2 attempt(s) so far: no user "
                       "interaction was possible); deliver /d/ca/c.crt to this Mac"),
            std::string::npos)
      << row12;
  EXPECT_EQ(row12.find("add-trusted-cert"), std::string::npos);

  StatusProxy r;
  r.mitm_disabled_by_ca = true;
  r.ca_self_check_error = "bad";
  EXPECT_EQ(Out([&](std::ostream& o) { PrintInterception(o, r, "/d/ca/c.crt"); }),
            "    Interception: OFF \u2014 CA self-check failed: bad (fix: as an administrator run the command below)\n"
            "                  sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain "
            "/d/ca/c.crt\n");
}

TEST(HookSocket, InFlightAndLedger) {
  StatusHookSocket s;
  s.listening = true;
  s.accepted = 4;
  s.routed = 2;
  s.in_flight = 2;
  EXPECT_EQ(RenderHookSocket(s, std::nullopt),
            "    Accepted:  4 = routed 2 + refused 0 + no frame 0 + in flight 2\n"
            "      in flight: connections still being served. The read has a 2 s deadline and the\n"
            "      verdict is bounded, but admission is not: a persistent count is handlers blocked.\n"
            "    Refused:   0\n");
  s.in_flight = -1;
  EXPECT_EQ(RenderHookSocket(s, std::nullopt),
            "    Accepted:  4 = routed 2 + refused 0 + no frame 0 + in flight -1\n"
            "    Refused:   0\n"
            "    \u26a0 LEDGER DOES NOT BALANCE: 0 connection(s) ended with no outcome, in flight -1.\n"
            "      A daemon bug: a hook frame left without being routed or counted as refused.\n");
  EXPECT_EQ(RenderHookSocket(std::nullopt, std::nullopt),
            "    not reported (daemon predates the hook socket ledger)\n");
}

TEST(CloudDisconnected, RegisteredKeyMustBePresentAndFalse) {
  StatusCloud c;
  c.registration_status = 403;
  EXPECT_EQ(Out([&](std::ostream& o) { PrintCloudDisconnected(o, c); }),
            "    Connected: no\n    Last successful heartbeat: never\n");
  c.registered = false;
  c.registration_attempts = 3;
  const std::string text = Out([&](std::ostream& o) { PrintCloudDisconnected(o, c); });
  EXPECT_EQ(text.rfind("    Connected: no (not registered: no successful register, 3 attempts)\n", 0), 0u) << text;
  EXPECT_NE(text.find("REJECTING"), std::string::npos);

  StatusCloud d;
  d.events_spilled_to_disk = 7;
  d.last_heartbeat_status = 401;
  EXPECT_EQ(Out([&](std::ostream& o) { PrintCloudDisconnected(o, d); }),
            "    Connected: no (401)\n    Last successful heartbeat: never\n"
            "    Push attempts failed: unknown / events spilled to disk: 7 / events dropped: unknown\n"
            "    The cloud is REJECTING this host's token (a placeholder or revoked install token,\n"
            "    or one that was never rotated). Captured events buffer locally and\n"
            "    spill to disk until it is fixed. Re-enrol this host with a fresh install token.\n");
}

TEST(KernelEnforcement, RefusedListIsCutAtEight) {
  StatusKernelEnforcement k;
  k.supported = true;
  k.armed = true;
  k.rules_lowered = 3;
  k.pack_rules = 15;
  k.rules_refused = 12;
  for (int i = 0; i < 12; ++i) k.refused.push_back("r" + std::to_string(i));
  const std::string text = Out([&](std::ostream& o) { PrintKernelEnforcement(o, k); });
  EXPECT_NE(text.find("Rules the kernel lane cannot carry (12):\n"), std::string::npos);
  EXPECT_NE(text.find("                     - r7\n                     ... and 4 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("r8"), std::string::npos);
}

TEST(JoinLane, StatesThatEndEarlyAndUnknownCause) {
  StatusJoinLane j;
  j.state = "idle";
  j.reason = "no_agent_traffic";
  j.window_candidates = 12;
  j.window_join_pct = 50;
  EXPECT_EQ(RenderJoinLane(j).find("All traffic"), std::string::npos);
  j.state = "degraded";
  j.reason = "brand_new_cause";
  j.window_join_pct.reset();
  EXPECT_EQ(RenderJoinLane(j),
            "    DEGRADED \u2014 the join lane is not correlating\n      Cause:    brand_new_cause\n");
  j.state = "warming";
  j.reason = "thin_attributable_sample";
  EXPECT_NE(RenderJoinLane(j).find("      (what held the lifetime average down \u2014 not a fault now)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tovra::statusreport
