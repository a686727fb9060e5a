/*
 * Builds error values as shared, immutable records, each with its own text, the full text joined
 * at creation, a kind and a link to the wrapped record. A null record means "no error", and the
 * accessors answer for it with empty or default results.
 */
#include "core/error.h"

#include <cerrno>

#include "core/text.h"

namespace vantrel {

struct Error::Rep {
  std::string text;
  std::string full;
  std::shared_ptr<const Rep> cause;
  Kind kind = Kind::kOther;
};

namespace {
// A path with a part that is not a directory names no file either.
Error::Kind KindOf(int err) {
  return err == ENOENT || err == ENOTDIR ? Error::Kind::kNotFound : Error::Kind::kOther;
}
}  // namespace

Error Error::New(std::string text, Kind kind) {
  auto rep = std::make_shared<Rep>();
  // Copied first, since the next line moves `text` away.
  rep->full = text;
  rep->text = std::move(text);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, const Error& cause) {
  if (cause.ok()) return New(std::move(text));
  auto rep = std::make_shared<Rep>();
  // The cause's message already covers its whole chain: wrapping "b: c" with "a" gives "a: b: c".
  rep->full = text + ": " + cause.message();
  rep->text = std::move(text);
  rep->cause = cause.rep_;
  rep->kind = cause.rep_->kind;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  // Static, so the returned reference stays valid when there is no record.
  static const std::string kEmpty;
  return rep_ ? rep_->full : kEmpty;
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(std::string_view text) const {
  // Compares own texts link by link, so a joined text such as "a: b" does not match a wrapping
  // error "a".
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->text == text) return true;
  }
  return false;
}

Error::Kind Error::kind() const { return rep_ ? rep_->kind : Kind::kOther; }

Error SystemError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + SystemErrorText(err), KindOf(err));
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + SystemErrorText(err), KindOf(err));
}

}  // namespace vantrel
