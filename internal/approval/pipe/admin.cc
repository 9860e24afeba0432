#include "internal/approval/pipe/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "internal/approval/pipe/frame.h"
#include "internal/platform/accounts.h"
#include "internal/platform/process.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval::pipe {

namespace {

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

Status WriteResponse(Conn& c, const AdminResponse& r, std::chrono::milliseconds within) {
  auto body = Encode(r);
  if (!body) return Fail(body.error());
  c.SetWriteDeadline(In(within));
  auto st = WriteAdminFrame(c, *body);
  c.SetWriteDeadline({});
  return st;
}

AdminResponse Refusal(std::string text) {
  AdminResponse r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

}  // namespace

AdminAuthorization DefaultAdminAuthorize(const Conn& c) {
  AdminAuthorization a;
  auto t = ImpersonatedTokenInfo(c);
  if (!t) {
    a.refused = WrapAs(Error(kErrNeedsElevation), fmt::format("{}: {}", kErrNeedsElevation.text, t.error().Text()));
    return a;
  }
  a.token = *t;
  if (auto st = AuthorizeAdmin(*t); !st) a.refused = st.error();
  return a;
}

Result<std::string> SIDDisplay(std::string_view sid) {
  std::uint32_t uid = 0;
  auto [p, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), uid);
  if (sid.empty() || ec != std::errc() || p != sid.data() + sid.size()) {
    return Fail(Errorf("approvalpipe: not a SID: {}", textfmt::QuoteText(sid)));
  }
  std::string name = platform::AccountName(uid);
  if (name.empty()) return Fail(Errorf("approvalpipe: no account for SID {}", sid));
  return name;
}

void AdminServer::Serve(Listener& ln) {
  while (true) {
    auto c = ln.Accept();
    if (!c) {
      if (Is(c.error(), kErrClosed)) break;
      Log(fmt::format("approval: admin pipe accept: {}", c.error().Text()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (busy_.fetch_add(1) >= kAdminSlots) {
      busy_.fetch_sub(1);
      (void)(*c)->Close();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, conn = std::shared_ptr<Conn>(std::move(*c))] {
      ServeConn(*conn);
      (void)conn->Close();
      busy_.fetch_sub(1);
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

void AdminServer::ServeConn(Conn& c) {
  AdminAuthorization a = authorize ? authorize(c) : DefaultAdminAuthorize(c);
  if (a.refused) {
    Log(fmt::format("approval: admin pipe refused {}: {}", a.token.user_sid, a.refused->Text()));
    (void)WriteResponse(c, Refusal(a.refused->Text()), std::chrono::milliseconds(2000));
    return;
  }
  std::string admin = a.token.user_sid;
  if (auto name = SIDDisplay(a.token.user_sid)) admin = *name;
  while (true) {
    c.SetReadDeadline(In(read_wait));
    auto body = ReadAdminFrame(c);
    if (!body) {
      if (!Is(body.error(), hookwire::kErrEOF)) Log(fmt::format("approval: admin pipe read: {}", body.error().Text()));
      return;
    }
    auto req = DecodeAdminRequest(*body);
    AdminResponse resp = req ? Handle(*req, admin) : Refusal("malformed request");
    if (!WriteResponse(c, resp, std::chrono::milliseconds(5000))) return;
  }
}

AdminResponse AdminServer::Handle(const AdminRequest& req, const std::string& admin) {
  AdminResponse r;
  if (req.type == "list") {
    r.ok = true;
    if (book != nullptr) r.offers = book->Offers();
    return r;
  }
  if (req.type == "approve") {
    if (book == nullptr) return Refusal("approvalpipe: no enrollment book");
    auto o = book->Approve(req.user_sid, req.fingerprint, admin);
    if (!o) return Refusal(o.error().Text());
    Log(fmt::format(
        "approval: presence key APPROVED for enrollment user={} ({}) alg={} fingerprint={} by={} "
        "basis=uac_elevated_admin",
        o->user_sid, o->display_name, o->alg, o->fingerprint, admin));
    if (on_approve) on_approve(*o);
    r.ok = true;
    r.approved = *o;
    return r;
  }
  if (req.type == "launch_sessions") {
    if (!launch) return Refusal("no helper launcher (approvals off, or TovraTray.exe not installed)");
    r.ok = true;
    r.launched = launch();
    return r;
  }
  return Refusal(fmt::format("unknown request type {}", textfmt::QuoteText(req.type)));
}

Result<AdminResponse> AdminClient::Call(std::string_view type, std::string_view user_sid,
                                        std::string_view fingerprint) {
  c_->SetDeadline(In(std::chrono::milliseconds(30000)));
  auto body = Encode(AdminRequest{std::string(type), std::string(user_sid), std::string(fingerprint)});
  if (!body) return Fail(body.error());
  if (auto st = WriteAdminFrame(*c_, *body); !st) return Fail(st.error());
  auto answer = ReadAdminFrame(*c_);
  if (!answer) return Fail(answer.error());
  auto resp = DecodeAdminResponse(*answer);
  if (!resp) return Fail(resp.error());
  if (!resp->ok) return Fail(Error(resp->error));
  return resp;
}

Result<std::unique_ptr<AdminClient>> DialAdmin(std::string_view pipe_name, std::string_view service,
                                               std::chrono::nanoseconds timeout) {
  auto c = Dial(pipe_name, timeout);
  if (!c) {
    if (IsPermission(c.error())) {
      return Fail(WrapAs(Error(kErrNeedsElevation), fmt::format("{} ({})", kErrNeedsElevation.text, c.error().Text())));
    }
    return Fail(c.error());
  }
  if (!service.empty()) {
    auto server_pid = (*c)->ServerProcessID();
    if (!server_pid) {
      (void)(*c)->Close();
      return Fail(Wrap(server_pid.error(), "approvalpipe: server pid"));
    }
    auto service_pid = ServiceProcessID(service);
    if (!service_pid) {
      (void)(*c)->Close();
      return Fail(service_pid.error());
    }
    const bool root_served = (*c)->Server() && (*c)->Server()->uid == 0;
    const bool must_be_root = ::geteuid() == 0;
    if (*server_pid != *service_pid || (must_be_root && !root_served)) {
      (void)(*c)->Close();
      return Fail(Errorf("approvalpipe: {} is served by pid {}, but service {} runs as pid {} \u2014 refusing to talk "
                         "to an impostor",
                         pipe_name, *server_pid, service, *service_pid));
    }
  }
  return std::make_unique<AdminClient>(std::move(*c));
}

std::string ServicePIDPath(std::string_view service) {
  return fmt::format("{}/{}.pid", hookpipe::RunDir(), service);
}

Result<std::uint32_t> ServiceProcessID(std::string_view service) {
  const std::string path = ServicePIDPath(service);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Errorf("approvalpipe: service {} is not running", service));
    return Fail(Wrap(Error::FromErrno(errno, ""), fmt::format("approvalpipe: open service {}", service)));
  }
  struct stat st {};
  char buf[32] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t n = ok ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  if (!ok || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Fail(Errorf("approvalpipe: open service {}: {} is not a root-owned file writable only by its owner", service,
                       path));
  }
  if (n <= 0) return Fail(Errorf("approvalpipe: query service {}: empty record", service));
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Fail(Errorf("approvalpipe: query service {}: bad record", service));
  }
  if (pid == 0 || platform::ProbeProcess(pid) != platform::ProcessLiveness::kRunning) {
    return Fail(Errorf("approvalpipe: service {} is not running", service));
  }
  return pid;
}

Status RecordServiceProcess(std::string_view service) {
  return safewrite::WriteFileAtomic(ServicePIDPath(service), fmt::format("{}\n", ::getpid()), 0644);
}

void ClearServiceProcess(std::string_view service) {
  auto pid = ServiceProcessID(service);
  if (pid && *pid == static_cast<std::uint32_t>(::getpid())) {
    (void)safewrite::RemoveFileNoFollow(ServicePIDPath(service));
  }
}

}  // namespace tovra::approval::pipe
