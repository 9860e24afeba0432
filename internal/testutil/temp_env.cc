#include "internal/testutil/temp_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/testutil/ports.h"

namespace tovra::testutil {

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* d : {"ProgramData", "ProgramFiles", "profiles", "home"}) {
    std::filesystem::create_directories(root_ / d);
  }
  SetEnv("ProgramData", (root_ / "ProgramData").string());
  SetEnv("ProgramFiles", (root_ / "ProgramFiles").string());
  SetEnv("TOVRA_USER_PROFILES", (root_ / "profiles").string());
  SetEnv("HOME", (root_ / "home").string());
  // Claude Code's machine-wide managed settings folder (/etc/claude-code on
  // this build), where the Windows build has it.
  SetEnv("TOVRA_CLAUDE_MANAGED_DIR", (root_ / "ProgramFiles" / "ClaudeCode").string());
  // The host's CA bundle stays out of tests: none exists until a test writes
  // one here.
  SetEnv("TOVRA_SYSTEM_CA_BUNDLE", (root_ / "system-ca-bundle.crt").string());
  // The system folders where agents are installed (/usr/local/bin, /usr/bin
  // and the npm prefix's bin) lie under "sysroot", absent until a test makes
  // them.
  SetEnv("TOVRA_SYSTEM_ROOT", (root_ / "sysroot").string());
  UnsetEnv("NPM_CONFIG_PREFIX");
  // Process facts answer only for this test's own descendants (a daemon it
  // starts inherits the scope): no test reads or tracks a process it did
  // not start.
  SetEnv("TOVRA_PROCESS_SCOPE_PID", std::to_string(::getpid()));
  // A daemon a test starts receives agent telemetry on free loopback ports,
  // never on the machine's usual OTLP ports.
  SetEnv("TOVRA_OTEL_GRPC_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  SetEnv("TOVRA_OTEL_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort()));
}

TempEnv::~TempEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempEnv::Remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void TempEnv::SetEnv(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void TempEnv::UnsetEnv(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("write " + path.string());
}

void LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (!ec) return;
  std::filesystem::copy_file(from, to);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    const auto st = e.symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_fifo(st)) {
      out[rel] = "<fifo>";
    } else if (fs::is_directory(st)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(e.path());
    }
  }
  return out;
}

std::vector<std::string> ReadFolderFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with('.')) continue;
    out.push_back(ReadFile(e.path()));
  }
  return out;
}

std::string EscapedBytes(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace tovra::testutil
