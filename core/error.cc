/*
 * Builds immutable error chains and the formatted text they carry. Each failure points to a shared
 * Rep with a message, a cause and perhaps a kind, while success is a null pointer and so also ends
 * a chain. errorf() formats its text, learns from the formatter which argument stood at %w and
 * wraps that error, and is() later follows the causes to find a kind. quote() supplies the text
 * for %q.
 */
#include "core/error.h"

#include <cstring>

#include "core/text.h"

namespace tov {

struct Error::Rep {
  std::string message;
  Error cause;
  const ErrorKind* kind = nullptr;
};

const ErrorKind kNotFound{"not found"};
const ErrorKind kPermissionDenied{"permission denied"};
const ErrorKind kAlreadyExists{"already exists"};
const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

Error Error::msg(std::string message) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{std::move(message), Error(), nullptr});
  return e;
}

Error Error::of(const ErrorKind& kind, std::string message) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{std::move(message), Error(), &kind});
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  Error e;
  // The new layer has no kind of its own; is() finds the kind further down the chain.
  e.rep_ = std::make_shared<Rep>(Rep{std::move(message), std::move(cause), nullptr});
  return e;
}

const std::string& Error::message() const {
  // Static, so the reference returned for success stays valid.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

const ErrorKind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

bool is(const Error& err, const ErrorKind& kind) {
  for (Error e = err; e; e = e.cause()) {
    // Addresses are compared, so two kinds with equal names remain different.
    if (e.kind() == &kind) return true;
  }
  return false;
}

namespace {

// Uses up arguments from left to right; surplus ones are ignored. `wrapped` receives a pointer to
// the caller's own Error, not a copy, and with several %w the last error wins.
std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign ending the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'd':
        // A mismatch stays visible in the text: %d given "x" prints "%!d(x)".
        out += a.kind() == FmtArg::kInt ? std::to_string(a.integer())
                                        : "%!d(" + std::string(a.text()) + ")";
        break;
      case 'q':
        out += a.kind() == FmtArg::kInt ? std::to_string(a.integer()) : quote(a.text());
        break;
      case 'w':
        // format() passes a null `wrapped`, so there %w only prints the message.
        if (a.kind() == FmtArg::kError && wrapped) *wrapped = a.error();
        [[fallthrough]];
      case 's':
      case 'v':
        out += a.kind() == FmtArg::kInt ? std::to_string(a.integer()) : std::string(a.text());
        break;
      default:
        out += '%';
        out += verb;
    }
  }
  return out;
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string text = formatImpl(fmt, args, &wrapped);
  // A %w argument that is success leaves nothing to wrap, so the result is a plain error. The
  // argument list still lives here, so the pointer is valid to copy from.
  if (wrapped && *wrapped) return Error::wrap(std::move(text), *wrapped);
  return Error::msg(std::move(text));
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int32_t cp;
    size_t n = decodeRune(s.substr(i), &cp);
    // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
    // bad byte survives. Byte 0xff becomes \xff.
    if (cp < 0) {  // an invalid byte
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    if (isPrintableRune(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    }
    i += n;
  }
  out += '"';
  return out;
}

Error errnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(errnum);
  // strerror capitalises; keep the conventional lower-case form.
  size_t colon = text.size() - std::strlen(std::strerror(errnum));
  // `colon` is the index where the system's text starts, counted back from the end so that colons
  // in the path do not matter. "No such file" becomes "no such file"; the bound covers an empty
  // system text.
  if (colon < text.size() && text[colon] >= 'A' && text[colon] <= 'Z') text[colon] += 'a' - 'A';
  // The sentinel sits underneath as the cause: is() finds its kind, while message() shows only the
  // outer text with operation and path. Other error numbers get no kind.
  if (errnum == ENOENT) return Error::wrap(std::move(text), Error::of(kNotFound, "file does not exist"));
  if (errnum == EACCES) return Error::wrap(std::move(text), Error::of(kPermissionDenied, "permission denied"));
  if (errnum == EEXIST) return Error::wrap(std::move(text), Error::of(kAlreadyExists, "file already exists"));
  return Error::msg(std::move(text));
}

}  // namespace tov
