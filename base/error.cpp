// Error chains and their one-line text.
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace tovrin {

Error Error::from_errno(int err) {
  return Error(Cause{std::strerror(err), std::nullopt, err});
}

Error Error::from_http(HttpFailure failure) {
  std::string msg = failure.detail.empty() ? std::string("the request failed") : failure.detail;
  return Error(Cause{std::move(msg), std::move(failure), 0});
}

Error& Error::context(std::string line) & {
  causes_.insert(causes_.begin(), Cause{std::move(line), std::nullopt, 0});
  return *this;
}

Error&& Error::context(std::string line) && {
  causes_.insert(causes_.begin(), Cause{std::move(line), std::nullopt, 0});
  return std::move(*this);
}

const std::string& Error::message() const {
  static const std::string empty;
  return causes_.empty() ? empty : causes_.front().message;
}

const std::string& Error::innermost() const {
  static const std::string empty;
  return causes_.empty() ? empty : causes_.back().message;
}

std::string Error::text() const {
  std::string out;
  for (size_t i = 0; i < causes_.size(); ++i) {
    if (i) out += ": ";
    out += causes_[i].message;
  }
  return out;
}

int Error::os_errno() const {
  for (const auto& c : causes_)
    if (c.os_errno) return c.os_errno;
  return 0;
}

const HttpFailure* Error::http_failure() const {
  for (const auto& c : causes_)
    if (c.http) return &*c.http;
  return nullptr;
}

std::unexpected<Error> fail_errno(std::string context_line) {
  int err = errno;
  return std::unexpected(Error::from_errno(err).context(std::move(context_line)));
}

}  // namespace tovrin
