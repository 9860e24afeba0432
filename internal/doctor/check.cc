#include "internal/doctor/check.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/textfmt/quote.h"

namespace tovra::doctor {

std::string_view SeverityString(Severity s) {
  switch (s) {
    case Severity::kWarn:
      return "WARN";
    case Severity::kCrit:
      return "CRIT";
    default:
      return "OK";
  }
}

Severity WorstSeverity(const std::vector<DoctorCheck>& checks) {
  Severity worst = Severity::kOK;
  for (const auto& c : checks) worst = std::max(worst, c.sev);
  return worst;
}

std::string Colorize(Severity s, bool terminal) {
  if (!terminal) return fmt::format("[{}]", SeverityString(s));
  switch (s) {
    case Severity::kWarn:
      return "\x1b[33m!\x1b[0m";
    case Severity::kCrit:
      return "\x1b[31m\u2717\x1b[0m";
    default:
      return "\x1b[32m\u2713\x1b[0m";
  }
}

void PrintDoctorReport(std::ostream& out, const std::vector<DoctorCheck>& checks, bool verbose, bool terminal) {
  out << "=== tovra doctor \u2014 sysext health ===\n\n";
  std::size_t width = 0;
  for (const auto& c : checks) width = std::max(width, c.name.size());
  for (const auto& c : checks) {
    out << fmt::format("  {}  {:<{}}  {:<12}  {}\n", Colorize(c.sev, terminal), c.name, width, c.value, c.message);
    if (verbose && !c.remedy.empty()) out << std::string(7 + width, ' ') << "\u21b3 remedy: " << c.remedy << "\n";
  }
  out << "\n";
  switch (WorstSeverity(checks)) {
    case Severity::kWarn:
      out << "VERDICT: warning \u2014 safe to iterate but reboot soon.\n";
      break;
    case Severity::kCrit:
      out << "VERDICT: critical \u2014 fix before iterating.\n"
          << "  Run with -v to see remedies, or `sudo tovra clean` for guided recovery.\n";
      break;
    default:
      out << "VERDICT: healthy.\n";
  }
}

void PrintDoctorJSON(std::ostream& out, const std::vector<DoctorCheck>& checks) {
  out << "{\n  \"verdict\": " << textfmt::QuoteText(SeverityString(WorstSeverity(checks))) << ",\n"
      << "  \"checks\": [\n";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    out << fmt::format("    {{\"name\": {}, \"severity\": {}, \"value\": {}, \"message\": {}, \"remedy\": {}}}",
                       textfmt::QuoteText(c.name), textfmt::QuoteText(SeverityString(c.sev)),
                       textfmt::QuoteText(c.value), textfmt::QuoteText(c.message), textfmt::QuoteText(c.remedy));
    out << (i + 1 < checks.size() ? ",\n" : "\n");
  }
  out << "  ]\n}\n";
}

}  // namespace tovra::doctor
