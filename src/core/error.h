// Error values that cross component boundaries: a text plus an optional wrapped
// cause. The full text of a wrapping error is its own text, ": " and the cause's
// full text. An error has a kind for the callers that must tell failures apart
// (a missing file from an unreadable one) without reading texts. No exceptions
// cross components; library exceptions are caught where the library is called
// and turned into an Error. Immutable, cheap to copy, safe to share between
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel {

class [[nodiscard]] Error {
 public:
  // What went wrong, where a caller acts on it.
  enum class Kind {
    kOther,
    kNotFound,  // no such file (ENOENT, or ENOTDIR: a part of the path is not a directory)
    kTooLarge,  // a bounded read met more than its bound
    kDeadlineExceeded,  // a time limit passed before the work was done
    kCancelled,         // the caller gave the work up
  };

  // The "no error" value.
  Error() = default;
  static Error Ok() { return Error(); }

  // A new error with `text` and no cause.
  static Error New(std::string text, Kind kind = Kind::kOther);
  // An error whose text is `text` + ": " + cause's text, of the cause's kind.
  // Wrapping a non-error gives a plain error with `text`.
  static Error Wrap(std::string text, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // True when this holds an error (so `if (Error e = f())` reads naturally).
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text ("" for no error).
  const std::string& message() const;
  // This error's own text without the cause.
  const std::string& text() const;
  // The wrapped cause, or the "no error" value.
  Error cause() const;
  // True when this error or any cause has exactly the own text `text`.
  bool Is(std::string_view text) const;
  // kOther for the "no error" value.
  Kind kind() const;
  bool IsNotFound() const { return kind() == Kind::kNotFound; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; the "no error" value when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The one error built from an errno value: "<op>: <system text>", e.g.
// "signalfd: too many open files". ENOENT and ENOTDIR give Kind::kNotFound.
Error SystemError(std::string_view op, int err);
// With the path the operation was on: "open /x/y: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace vantrel
