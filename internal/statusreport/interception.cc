#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/statusreport/formats.h"
#include "internal/statusreport/sections.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::statusreport {

void PrintInterception(std::ostream& out, const StatusProxy& p, std::string_view ca_path) {
  if (p.interception_disabled_by == "policy") {
    out << "    Interception: OFF \u2014 disabled by policy (forward_proxy.tls_interception: false);\n"
        << "                  LLM flows blind-tunnel, no request bodies are captured, hook enforcement is inert\n";
  } else if (p.interception_disabled_by == "panic_button") {
    out << "    Interception: OFF \u2014 switched off with `tovra off`; run `tovra on` to resume\n";
  }
  if (p.mitm_disabled_by_ca) {
    const std::string path(ca_path);
    const std::string admin =
        "sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain " + path;
    const std::string mdm = "deliver " + path +
                            " to this Mac as an MDM com.apple.security.root profile, or run `sudo tovra setup` in a "
                            "logged-in session";
    const std::string& word = p.ca_trust_install_skipped;
    const std::uint64_t n = p.ca_trust_install_failed;
    const std::string& e = p.ca_trust_install_error;
    const std::string& d = p.ca_trust_install_skip_detail;
    std::string fix;
    bool show_admin = false;
    if (word == "not_unknown_authority") {
      fix = fmt::format("not a trust-store miss; check the CA files under {} and tovra.log", paths::Dir(path));
    } else if (word == "interception_off") {
      fix = "no trust install while interception is switched off; re-enable it and the install is attempted";
      if (p.ca_self_check_retry_seconds > 0) fix += " within " + FormatRetryEvery(p.ca_self_check_retry_seconds);
    } else if (word == "ca_not_valid") {
      fix = "the CA is outside its validity window (" + d +
            "); it cannot be trusted or used \u2014 regenerate it (`tovra uninstall` FIRST, then re-run the "
            "installer) and re-trust the new root on every client (see the CA Certificate block below)";
    } else if (word == "trust_write_refused") {
      fix = fmt::format(
          "this macOS refused the trust-settings write from the daemon {} time(s) ({}) and the daemon does not "
          "retry it in this process; {}",
          n, e, mdm);
    } else if (word == "install_attempts_exhausted") {
      fix = fmt::format(
          "the daemon's own trust install failed {} time(s) ({}) and is not retried in this process; as an "
          "administrator run the command below, or {}",
          n, e, mdm);
      show_admin = true;
    } else if (word == "admin_trust_setting_present") {
      fix = "an administrator trust setting for this CA already exists and the daemon does not override it; if the "
            "CA item is missing from the System keychain, run `sudo tovra setup`";
    } else if (word == "admin_trust_check_failed") {
      fix = "the admin trust domain could not be read (" + d +
            "), so the daemon did not install anything; check `security trust-settings-export -d` as root";
    } else if (word == "platform") {
      fix = "trust the CA with this platform's installer";
    } else if (word == "not_root") {
      fix = "the daemon is not root so it could not trust its own CA; as an administrator run the command below";
      show_admin = true;
    } else if (word == "cert_file_mismatch") {
      fix = "the CA file on disk is not the CA this daemon loaded, so nothing was installed (" + d +
            "); restart the daemon";
    } else if (p.ca_trust_installed || p.ca_trust_installed_at_start) {
      fix = "trust WAS installed by the daemon but the check still fails \u2014 look for a root left by an earlier "
            "install in the System keychain (listed under the CA orphan warning above) and restart the daemon "
            "after removing it";
    } else if (n > 0 && (e.find("SecTrustSettingsSetTrustSettings") != std::string::npos ||
                         e.find("no user interaction was possible") != std::string::npos)) {
      fix = fmt::format(
          "this macOS refused the trust-settings write from the daemon ({} attempt(s) so far: {}); {}", n, e, mdm);
    } else if (n > 0) {
      fix = fmt::format("the daemon's own trust install failed {} time(s): {}; as an administrator run the command "
                        "below",
                        n, e);
      show_admin = true;
    } else {
      fix = "as an administrator run the command below";
      show_admin = true;
    }
    out << "    Interception: OFF \u2014 CA self-check failed: " << p.ca_self_check_error << " (";
    if (!p.ca_self_check_paused.empty()) {
      out << "re-check paused while interception is switched off, resumes when it is re-enabled; ";
    } else if (p.ca_self_check_retry_seconds > 0) {
      out << "retrying every " << FormatRetryEvery(p.ca_self_check_retry_seconds) << "; ";
    }
    out << "fix: " << fix << ")\n";
    if (show_admin) out << "                  " << admin << "\n";
    if (!p.ca_self_check_at.empty()) out << "                  last self-check: " << p.ca_self_check_at << "\n";
  }
  if (!p.mitm_disabled_by_ca && p.interception_disabled_by.empty()) out << "    Interception: on\n";
}

namespace {
std::string DayCount(std::int64_t d) { return d == 1 ? "1 day" : fmt::format("{} days", d); }

std::string UTCDate(std::string_view not_after) {
  auto t = textfmt::ParseRFC3339(not_after);
  if (!t) return std::string(not_after);
  const auto days = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void FixLines(std::ostream& out) {
  out << "               Fix: `tovra uninstall` FIRST (it untrusts the root while the file still exists),\n"
      << "               then re-run the installer to mint and trust a new CA.\n";
}
}  // namespace

void PrintCAExpiry(std::ostream& out, bool present, std::string_view not_after, std::optional<std::int64_t> days) {
  if (!present) {
    out << "    Expires:   n/a (no CA file)\n";
    return;
  }
  if (!days || not_after.empty()) {
    out << "    Expires:   unknown (daemon too old to report it)\n";
    return;
  }
  const std::string date = UTCDate(not_after);
  const std::int64_t d = *days;
  if (d < 0) {
    out << "    Expires:   " << date << " (" << DayCount(-d) << " ago)\n"
        << "    \u26a0 EXPIRED " << date
        << " \u2014 interception is off: no leaf can be minted, so every LLM flow on\n"
        << "               this host is spliced uninspected.\n";
    FixLines(out);
  } else if (d == 0) {
    out << "    Expires:   " << date << " (today)\n"
        << "    \u26a0 EXPIRES TODAY (" << date << "). Interception stops at that instant: no leaf can be minted\n"
        << "               and every LLM flow is spliced uninspected.\n";
    FixLines(out);
  } else if (d < 90) {
    out << "    Expires:   " << date << " (in " << DayCount(d) << ")\n"
        << "    \u26a0 EXPIRES in " << DayCount(d) << " (" << date
        << "). Interception stops on that day: no leaf can be minted\n"
        << "               and every LLM flow is spliced uninspected. Fix before then.\n";
    FixLines(out);
  } else {
    out << "    Expires:   " << date << " (in " << d << " days)\n";
  }
}

}  // namespace tovra::statusreport
