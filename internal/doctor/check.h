// One row of `tovra doctor` and the report that prints a list of them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::doctor {

enum class Severity : int { kOK = 0, kWarn = 1, kCrit = 2 };

// "WARN", "CRIT", and "OK" for every other value.
std::string_view SeverityString(Severity s);

struct DoctorCheck {
  std::string name;
  Severity sev = Severity::kOK;
  std::string value;
  std::string message;
  std::string remedy;  // empty when nothing is to be done
  bool operator==(const DoctorCheck&) const = default;
};

// The highest severity of the list; OK for an empty one.
Severity WorstSeverity(const std::vector<DoctorCheck>& checks);

// The mark of a row: a coloured symbol on a console, else "[OK]", "[WARN]" or "[CRIT]".
std::string Colorize(Severity s, bool terminal);

// The table with its verdict; verbose adds the remedies.
void PrintDoctorReport(std::ostream& out, const std::vector<DoctorCheck>& checks, bool verbose, bool terminal);
// The JSON form, remedies always included.
void PrintDoctorJSON(std::ostream& out, const std::vector<DoctorCheck>& checks);

}  // namespace tovra::doctor
