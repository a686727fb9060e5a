// Small text helpers shared across components: ASCII case folding and the
// system's error texts in the lower-case form of our error messages.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Only A-Z / a-z change; other bytes (UTF-8 included) stay as they are.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `s` with its first letter lower-cased, unless it starts an acronym
// ("Connection refused" -> "connection refused", "RPC struct is bad" stays).
std::string LowerInitial(std::string s);

// Replaces every occurrence of `from` (not empty) in `s` by `to`, scanning
// left to right over the text as it was (inserted text is not rescanned).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// The system's text for errno `err` in that form ("no such file or directory").
std::string SystemErrorText(int err);

// `s` with a zero-width space (U+200B) after every "@", so that text taken
// from a syslog message and posted to chat ("@all", "@here", "@alice")
// notifies nobody. Shows the same; returns `s` unchanged when it has no "@".
std::string NeutralizeMentions(std::string_view s);

}  // namespace vantrel
