/*
 * Turns the text of a `.env` file into name and value pairs for the configuration loader.
 * ReadDotEnv loads the whole file and passes it to ParseDotEnv, which runs a Reader over it once
 * from front to back. The Reader's helpers share one position and one line counter, so whatever
 * steps over a newline has to count it, or later error messages name the wrong line. An error on
 * one line discards the whole file's assignments, not just that line.
 */
#include "config/dotenv.h"

#include <fstream>
#include <sstream>

namespace vantrel::config_internal {
namespace {

// Newline is left out on purpose: SkipSpaces then stops at the end of a line, so `A=` gives an
// empty value instead of taking the next line's text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  Result<std::vector<std::pair<std::string, std::string>>> Parse() {
    std::vector<std::pair<std::string, std::string>> out;
    // A byte-order mark at the start is not part of the first name.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    while (pos_ < s_.size()) {
      SkipSpaces();
      if (AtLineEnd()) {
        SkipLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipLine();
        continue;
      }
      // Kept before the value is read, because a quoted value may span lines; an unterminated
      // quote is reported where its assignment begins.
      const size_t line = line_;
      if (s_.compare(pos_, 7, "export ") == 0 || s_.compare(pos_, 7, "export\t") == 0) {
        pos_ += 7;
        SkipSpaces();
      }
      size_t start = pos_;
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
      std::string name = s_.substr(start, pos_ - start);
      if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return Fail(line, "invalid variable name");
      SkipSpaces();
      if (pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':')) return Fail(line, "expected \"=\" after " + name);
      ++pos_;
      SkipSpaces();
      std::string value;
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
        if (Error e = ReadQuoted(value); e) return Fail(line, e.message());
        SkipSpaces();
        if (!AtLineEnd() && s_[pos_] != '#') return Fail(line, "unexpected text after the closing quote");
        SkipLine();
      } else {
        start = pos_;
        while (pos_ < s_.size() && s_[pos_] != '\n') {
          // A "#" inside a word belongs to the value: `A=b#c` gives "b#c", while `A=b #c` stops at
          // the "#" and the trim below leaves "b".
          if (s_[pos_] == '#' && pos_ > start && IsSpace(s_[pos_ - 1])) break;
          ++pos_;
        }
        value = s_.substr(start, pos_ - start);
        while (!value.empty() && IsSpace(value.back())) value.pop_back();
        SkipLine();
      }
      out.emplace_back(std::move(name), std::move(value));
    }
    return out;
  }

 private:
  Error ReadQuoted(std::string& value) {
    const char quote = s_[pos_++];
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\n') ++line_;
      if (c == quote) return Error();
      // A backslash that is the very last character has nothing to escape; it is kept as text and
      // the loop ends in the unterminated error.
      if (quote == '"' && c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case '"': value.push_back('"'); break;
          case '\\': value.push_back('\\'); break;
          // An unknown escape keeps its backslash, so "\d" stays two characters. An escaped
          // newline was consumed here, past the count above, and is counted separately.
          default:
            value.push_back('\\');
            value.push_back(e);
            if (e == '\n') ++line_;
        }
        continue;
      }
      value.push_back(c);
    }
    return Error::New("unterminated quoted value");
  }

  Result<std::vector<std::pair<std::string, std::string>>> Fail(size_t line, const std::string& what) {
    return Error::New("line " + std::to_string(line) + ": " + what);
  }
  void SkipSpaces() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n'; }
  void SkipLine() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }

  // A reference, not a copy: the text must outlive the Reader.
  const std::string& s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(const std::string& content) {
  return Reader(content).Parse();
}

std::map<std::string, std::string> ReadDotEnv(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path, std::ios::binary);
  if (!in) return vars;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return vars;
  auto parsed = ParseDotEnv(buf.str());
  if (!parsed.ok()) return vars;
  for (auto& [name, value] : *parsed) {
    // An environment variable cannot hold a NUL; such a value is not a setting.
    if (value.find('\0') != std::string::npos) continue;
    // emplace leaves an existing name alone, which makes the first assignment win. A value skipped
    // above does not claim its name, so a later one can.
    vars.emplace(std::move(name), std::move(value));
  }
  return vars;
}

}  // namespace vantrel::config_internal
