#include "internal/doctor/check.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/doctor/doctor.h"

namespace tovra::doctor {
namespace {

const std::vector<DoctorCheck> kRows = {
    {"short", Severity::kOK, "ok", "fine", ""},
    {"longer-name", Severity::kWarn, "a-value-over-12", "say \"C:\\Users\"", "do this"},
};

TEST(DoctorTable, MarksWithoutConsoleAndRemedies) {
  std::ostringstream out;
  PrintDoctorReport(out, kRows, false, false);
  EXPECT_EQ(out.str(),
            "=== tovra doctor \u2014 sysext health ===\n\n"
            "  [OK]  short        ok            fine\n"
            "  [WARN]  longer-name  a-value-over-12  say \"C:\\Users\"\n"
            "\nVERDICT: warning \u2014 safe to iterate but reboot soon.\n");
  std::ostringstream v;
  PrintDoctorReport(v, kRows, true, false);
  EXPECT_NE(v.str().find("say \"C:\\Users\"\n                  \u21b3 remedy: do this\n"), std::string::npos) << v.str();
  EXPECT_EQ(v.str().find("remedy: \n"), std::string::npos);
}

TEST(DoctorTable, ConsoleMarksAndVerdicts) {
  EXPECT_EQ(Colorize(Severity::kOK, true), "\x1b[32m\u2713\x1b[0m");
  EXPECT_EQ(Colorize(Severity::kWarn, true), "\x1b[33m!\x1b[0m");
  EXPECT_EQ(Colorize(Severity::kCrit, true), "\x1b[31m\u2717\x1b[0m");
  EXPECT_EQ(Colorize(Severity::kCrit, false), "[CRIT]");
  EXPECT_EQ(SeverityString(static_cast<Severity>(7)), "OK");
  std::ostringstream ok;
  PrintDoctorReport(ok, {kRows[0]}, false, false);
  EXPECT_NE(ok.str().find("\nVERDICT: healthy.\n"), std::string::npos);
  EXPECT_EQ(WorstSeverity({}), Severity::kOK);
}

TEST(DoctorJSON, EscapesAndRemedies) {
  std::ostringstream out;
  PrintDoctorJSON(out, kRows);
  EXPECT_EQ(out.str(),
            "{\n  \"verdict\": \"WARN\",\n  \"checks\": [\n"
            "    {\"name\": \"short\", \"severity\": \"OK\", \"value\": \"ok\", \"message\": \"fine\", \"remedy\": \"\"},\n"
            "    {\"name\": \"longer-name\", \"severity\": \"WARN\", \"value\": \"a-value-over-12\", \"message\": \"say "
            "\\\"C:\\\\Users\\\"\", \"remedy\": \"do this\"}\n"
            "  ]\n}\n");
}

TEST(DoctorRows, SystemExtensionRowsTakeTheirMissingToolAnswers) {
  const auto rows = SystemExtensionChecks();
  ASSERT_EQ(rows.size(), 6u);
  const Severity want[] = {Severity::kWarn, Severity::kWarn, Severity::kWarn,
                           Severity::kCrit, Severity::kOK,   Severity::kOK};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].sev, want[i]) << rows[i].name;
}

}  // namespace
}  // namespace tovra::doctor
