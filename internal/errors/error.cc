#include "internal/errors/error.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace tovra {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  const Sentinel* sentinel = nullptr;
  std::error_code code;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->text = std::string(sentinel.text);
  n->sentinel = &sentinel;
  node_ = std::move(n);
}

Error Error::FromErrno(int errnum, std::string_view what) {
  std::string text(what);
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text += ": ";
  text += msg;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = std::error_code(errnum, std::generic_category());
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromCode(std::error_code code, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = code;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Sentinel* Error::OwnSentinel() const { return node_->sentinel; }
std::error_code Error::OwnCode() const { return node_->code; }
const ErrorDetail* Error::OwnDetail() const { return node_->detail.get(); }

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto n = std::make_shared<Node>(*node_);
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  auto n = std::make_shared<Error::Node>();
  n->text.reserve(prefix.size() + 2 + cause.Text().size());
  n->text.append(prefix);
  n->text.append(": ");
  n->text.append(cause.Text());
  n->cause = cause;
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error WrapAs(const Error& cause, std::string text) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->cause = cause;
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->OwnSentinel() == &target) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
    if (target.OwnSentinel() != nullptr && e->OwnSentinel() == target.OwnSentinel()) return true;
  }
  return false;
}

bool Is(const Error& err, std::errc condition) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    std::error_code c = e->OwnCode();
    if (c && c == std::make_error_condition(condition)) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return Is(err, std::errc::no_such_file_or_directory); }
bool IsExist(const Error& err) { return Is(err, std::errc::file_exists); }
bool IsPermission(const Error& err) {
  return Is(err, std::errc::permission_denied) || Is(err, std::errc::operation_not_permitted);
}
bool IsTimeout(const Error& err) {
  return Is(err, kErrDeadlineExceeded) || Is(err, std::errc::timed_out);
}

}  // namespace tovra
