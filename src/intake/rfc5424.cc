#include "intake/rfc5424.h"

#include <limits>

#include "core/civil_date.h"
#include "intake/scan.h"

namespace vantrel {
namespace {

using scan::FixedDigits;
using scan::IsDigit;

const Error& ErrNotSyslog() {
  static const Error* const e = new Error(Error::New("log message does not conform the logging format"));
  return *e;
}
const Error& ErrPriority() {
  static const Error* const e = new Error(Error::New("PRI header not a valid priority string"));
  return *e;
}
const Error& ErrVersion() {
  static const Error* const e = new Error(Error::New("protocol version string invalid"));
  return *e;
}
const Error& ErrTimestamp() {
  static const Error* const e = new Error(Error::New("timestamp does not conform the logging format"));
  return *e;
}
const Error& ErrStructuredData() {
  static const Error* const e = new Error(Error::New("structured data does not conform the format"));
  return *e;
}
const Error& ErrShort() {
  static const Error* const e = new Error(Error::New("log message is shorter than the provided length"));
  return *e;
}


// Reads a run of decimal digits at s[i...] into v; false when there is none or
// it does not fit in int64.
bool ReadNumber(std::string_view s, size_t& i, int64_t& v) {
  const size_t begin = i;
  v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    const int64_t digit = s[i] - '0';
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
    ++i;
  }
  return i > begin;
}

// The next field up to a blank: s[i, blank). False when the text ends first.
bool Field(std::string_view s, size_t& i, std::string_view& out) {
  const size_t sp = s.find(' ', i);
  if (sp == std::string_view::npos) return false;
  out = s.substr(i, sp - i);
  if (out == "-") out = {};
  i = sp + 1;
  return true;
}

// Empties `out` for a new parse; its vectors keep their capacity.
void Clear(SyslogMessage& out) {
  out.priority = 0;
  out.version = 0;
  out.hasTimestamp = false;
  out.timestamp = Timestamp{};
  out.hostname = out.appName = out.procID = out.msgID = {};
  out.elements.clear();
  out.params.clear();
  out.hasMessage = false;
  out.message = {};
}

// SD-NAME: one or more printable US-ASCII bytes other than '=', ' ', ']' and '"'.
bool IsSDNameChar(char c) { return c > 32 && c < 127 && c != '=' && c != ']' && c != '"'; }

}  // namespace

bool ParseRFC3339(std::string_view s, Timestamp& out) {
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!FixedDigits(s, i, 4, year) || i >= s.size() || s[i++] != '-') return false;
  if (!FixedDigits(s, i, 2, month) || i >= s.size() || s[i++] != '-') return false;
  if (!FixedDigits(s, i, 2, day) || i >= s.size() || s[i++] != 'T') return false;
  if (!FixedDigits(s, i, 2, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!FixedDigits(s, i, 2, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!FixedDigits(s, i, 2, second)) return false;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (++digits > 9) return false;
      nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i >= s.size()) return false;
  int offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!FixedDigits(s, i, 2, oh) || i >= s.size() || s[i++] != ':' || !FixedDigits(s, i, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // int64 nanoseconds reach from 1677 to 2262; dates outside cannot be held.
  if (year < 1678 || year > 2261) return false;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.unix_nanos = secs * 1000000000 + nanos;
  out.utc_offset_seconds = offset;
  return true;
}

Error Rfc5424Parser::Parse(std::string_view frame, SyslogMessage& out) {
  // The octet count, a blank, then exactly that many bytes.
  size_t i = 0;
  int64_t count = 0;
  if (!ReadNumber(frame, i, count) || i >= frame.size() || frame[i] != ' ') {
    Clear(out);
    return ErrNotSyslog();
  }
  ++i;
  if (count == 0 || static_cast<uint64_t>(count) > frame.size() - i) {
    Clear(out);
    return ErrShort();
  }
  return ParseBody(frame.substr(i, static_cast<size_t>(count)), out);
}

// The steps of ParseBody, each reading its part at s[i...] into `out` and
// moving `i` past it. Views into `s`; nothing is copied.
namespace {

// PRI: "<" digits ">", from the start of the text.
Error ReadPriority(std::string_view s, size_t& i, SyslogMessage& out) {
  if (s.empty()) return ErrShort();
  if (s[0] != '<') return ErrNotSyslog();
  i = 1;
  const size_t close = s.find('>', 1);
  if (close == std::string_view::npos) {
    // No '>' at all: either the text ends inside the header or the PRI is not a number.
    for (size_t k = 1; k < s.size(); ++k)
      if (!IsDigit(s[k])) return ErrPriority();
    return ErrShort();
  }
  if (!ReadNumber(s, i, out.priority) || i != close) return ErrPriority();
  i = close + 1;
  return Error::Ok();
}

// VERSION SP
Error ReadVersion(std::string_view s, size_t& i, SyslogMessage& out) {
  if (i >= s.size()) return ErrShort();
  if (!ReadNumber(s, i, out.version)) return ErrVersion();
  if (i >= s.size()) return ErrShort();
  if (s[i] != ' ') return ErrVersion();
  ++i;
  return Error::Ok();
}

// TIMESTAMP SP, "-" for none.
Error ReadTimestamp(std::string_view s, size_t& i, SyslogMessage& out) {
  std::string_view ts;
  if (!Field(s, i, ts)) {
    const std::string_view rest = s.substr(i);
    // A timestamp cut off by the end of the text is a short message, unless it
    // is already malformed.
    if (rest.empty() || rest == "-") return ErrShort();
    Timestamp probe;
    if (ParseRFC3339(rest, probe)) return ErrShort();
    return ErrTimestamp();
  }
  if (!ts.empty()) {
    if (!ParseRFC3339(ts, out.timestamp)) return ErrTimestamp();
    out.hasTimestamp = true;
  } else if (s[i - 2] != '-') {
    return ErrTimestamp();  // an empty field, not the nil value
  }
  return Error::Ok();
}

// An SD-NAME (SD-ID or PARAM-NAME) at s[i...]; empty when there is none.
// False when the text ends first.
bool ReadSDName(std::string_view s, size_t& i, std::string_view& name) {
  const size_t begin = i;
  while (i < s.size() && IsSDNameChar(s[i])) ++i;
  name = s.substr(begin, i - begin);
  return i < s.size();
}

}  // namespace

std::string_view Rfc5424Parser::unescape(std::string_view value) {
  if (scratchUsed_ == scratch_.size()) scratch_.emplace_back();
  std::string& buf = scratch_[scratchUsed_++];
  buf.clear();
  for (size_t k = 0; k < value.size(); ++k) {
    // Only \" \\ and \] are escapes; any other backslash stays as it is.
    if (value[k] == '\\' && k + 1 < value.size() &&
        (value[k + 1] == '"' || value[k + 1] == '\\' || value[k + 1] == ']')) {
      ++k;
    }
    buf.push_back(value[k]);
  }
  return buf;
}

// SP PARAM-NAME "=" DQUOTE PARAM-VALUE DQUOTE, into out.params.
Error Rfc5424Parser::readParam(std::string_view s, size_t& i, SyslogMessage& out) {
  if (s[i] != ' ') return ErrStructuredData();
  ++i;
  std::string_view name;
  if (!ReadSDName(s, i, name)) return ErrShort();
  if (name.empty() || s[i] != '=') return ErrStructuredData();
  ++i;
  if (i >= s.size()) return ErrShort();
  if (s[i] != '"') return ErrStructuredData();
  ++i;
  const size_t valueBegin = i;
  bool escaped = false;
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) {
      escaped = true;
      ++i;
    }
    ++i;
  }
  if (i >= s.size()) return ErrShort();
  std::string_view value = s.substr(valueBegin, i - valueBegin);
  ++i;  // closing quote
  if (escaped) value = unescape(value);
  out.params.push_back(SDParam{name, value});
  return Error::Ok();
}

// "[" SD-ID *(SP SD-PARAM) "]", from just after the "[".
Error Rfc5424Parser::readElement(std::string_view s, size_t& i, SyslogMessage& out) {
  SDElement element;
  if (!ReadSDName(s, i, element.id)) return ErrShort();
  if (element.id.empty()) return ErrStructuredData();
  element.firstParam = out.params.size();
  while (true) {
    if (i >= s.size()) return ErrShort();
    if (s[i] == ']') {
      ++i;
      break;
    }
    if (Error e = readParam(s, i, out)) return e;
  }
  element.paramCount = out.params.size() - element.firstParam;
  out.elements.push_back(element);
  return Error::Ok();
}

// STRUCTURED-DATA: "-" or one or more elements.
Error Rfc5424Parser::readStructuredData(std::string_view s, size_t& i, SyslogMessage& out) {
  if (i >= s.size()) return ErrShort();
  if (s[i] == '-') {
    ++i;
    return Error::Ok();
  }
  if (s[i] != '[') return ErrStructuredData();
  while (i < s.size() && s[i] == '[') {
    ++i;
    if (Error e = readElement(s, i, out)) return e;
  }
  return Error::Ok();
}

Error Rfc5424Parser::ParseBody(std::string_view s, SyslogMessage& out) {
  Clear(out);
  scratchUsed_ = 0;
  size_t i = 0;
  if (Error e = ReadPriority(s, i, out)) return e;
  if (Error e = ReadVersion(s, i, out)) return e;
  if (Error e = ReadTimestamp(s, i, out)) return e;
  // HOSTNAME SP APP-NAME SP PROCID SP MSGID SP
  if (!Field(s, i, out.hostname) || !Field(s, i, out.appName) || !Field(s, i, out.procID) ||
      !Field(s, i, out.msgID)) {
    return ErrShort();
  }
  if (Error e = readStructuredData(s, i, out)) return e;
  // [SP MSG]
  if (i < s.size()) {
    if (s[i] != ' ') return ErrStructuredData();
    out.hasMessage = true;
    out.message = s.substr(i + 1);
  }
  return Error::Ok();
}

Result<std::unique_ptr<Rfc5424Parser>> NewSyslogParserInstance(std::string_view format) {
  if (format != "rfc5424") return Error::New("unknown parser type");
  return std::make_unique<Rfc5424Parser>();
}

}  // namespace vantrel
