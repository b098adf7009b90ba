// Error values: a message, an optional wrapped cause and an optional sentinel
// kind. Errors are cheap to copy (shared, immutable).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace tov {

// A sentinel error identity. Compare through is(); the address is the identity.
struct ErrorKind {
  const char* name;
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error whose message is `message`.
  static Error msg(std::string message);
  // A sentinel instance: is(err, kind) holds for it and for every error wrapping it.
  static Error of(const ErrorKind& kind, std::string message);
  // An error with its own full message that wraps `cause` (identity passes through).
  static Error wrap(std::string message, Error cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for success.
  const std::string& message() const;
  // The wrapped error, or success when there is none.
  Error cause() const;
  const ErrorKind* kind() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error it wraps is of `kind`.
bool is(const Error& err, const ErrorKind& kind);

// Well-known kinds.
extern const ErrorKind kNotFound;          // a file or folder that does not exist
extern const ErrorKind kPermissionDenied;  // the system refused access to a file
extern const ErrorKind kAlreadyExists;     // a name that was to be new is taken
extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

inline bool isNotFound(const Error& e) { return is(e, kNotFound); }
inline bool isCanceled(const Error& e) { return is(e, kCanceled); }

// One argument of format(): an integer, a text or an error.
class FmtArg {
 public:
  FmtArg(int v) : kind_(kInt), i_(v) {}
  FmtArg(long v) : kind_(kInt), i_(v) {}
  FmtArg(long long v) : kind_(kInt), i_(v) {}
  FmtArg(unsigned v) : kind_(kInt), i_(v) {}
  FmtArg(unsigned long v) : kind_(kInt), i_(static_cast<int64_t>(v)) {}
  FmtArg(unsigned long long v) : kind_(kInt), i_(static_cast<int64_t>(v)) {}
  FmtArg(std::string_view v) : kind_(kText), s_(v) {}
  FmtArg(const std::string& v) : kind_(kText), s_(v) {}
  FmtArg(const char* v) : kind_(kText), s_(v) {}
  FmtArg(const Error& e) : kind_(kError), s_(e.message()), err_(&e) {}

  enum Kind { kInt, kText, kError };
  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  std::string_view text() const { return s_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
};

// Formats with the verbs %d (integer), %s and %v (text or error message),
// %q (quoted text) and %w (error message); "%%" is a percent sign.
std::string format(std::string_view fmt, std::initializer_list<FmtArg> args);

// Like format(), returning an error; a %w argument becomes the cause.
Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args);

// A text in double quotes with quotes, backslashes, control characters and
// non-printable characters escaped (\n, \t, \xNN, \uNNNN).
std::string quote(std::string_view s);

// An error for a failed system call on `path`, e.g.
// "open /x/y: no such file or directory"; ENOENT becomes kNotFound, EACCES
// kPermissionDenied and EEXIST kAlreadyExists.
Error errnoError(std::string_view op, std::string_view path, int errnum);

}  // namespace tov

// Returns the error of `expr` from the enclosing function when it failed.
#define TOV_RETURN_IF_ERROR(expr)          \
  do {                                     \
    if (::tov::Error tov_e_ = (expr)) {    \
      return tov_e_;                       \
    }                                      \
  } while (0)
