/*
 * Builds the warnings for tolerated configuration mistakes and renders them as text.
 * UnknownKeyWarning joins path and key with KeyPath, then asks ClosestKey for a likely intended
 * name, which ClosestKey picks by EditDistance. InvalidValueWarning only stores what it is given.
 * No function keeps state between calls.
 */
#include "config/warnings.h"

#include <algorithm>
#include <numeric>

#include "core/quote.h"

namespace vantrel {
namespace {

// Levenshtein distance over bytes, one row at a time.
size_t EditDistance(std::string_view a, std::string_view b) {
  // row[j] is the distance from the first i bytes of a to the first j bytes of b. The starting row
  // is 0..b.size(), the cost of inserting j bytes into nothing.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Still the previous row's value; the next column needs it as its diagonal after row[j] is
      // overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string_view ConfigWarning::Message() const {
  return kind == Kind::kUnknownKey ? "Unknown configuration key" : "Invalid configuration value";
}

std::string ConfigWarning::Text() const {
  std::string text = std::string(Message()) + " " + key;
  if (kind == Kind::kInvalidValue) {
    text += ": " + Quoted(value) + ", using " + Quoted(using_value);
  } else if (!did_you_mean.empty()) {
    text += " (did you mean " + did_you_mean + "?)";
  }
  return text;
}

std::string KeyPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string ItemPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string_view ClosestKey(std::string_view key, const std::vector<std::string_view>& known, size_t max_edits) {
  std::string_view best;
  // One past the bound, so the strict comparisons below accept only distances within it. For
  // "prot", "port" is two substitutions away and passes the default bound of 2.
  size_t best_distance = max_edits + 1;
  for (std::string_view candidate : known) {
    // Lengths that differ by more than the bound cannot be within it.
    const size_t gap = candidate.size() > key.size() ? candidate.size() - key.size() : key.size() - candidate.size();
    if (gap >= best_distance) continue;
    const size_t d = EditDistance(key, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

ConfigWarning UnknownKeyWarning(const std::string& path, std::string_view key,
                                const std::vector<std::string_view>& known) {
  ConfigWarning w;
  w.kind = ConfigWarning::Kind::kUnknownKey;
  w.key = KeyPath(path, key);
  if (std::string_view close = ClosestKey(key, known); !close.empty()) w.did_you_mean = KeyPath(path, close);
  return w;
}

ConfigWarning InvalidValueWarning(std::string key, std::string value, std::string using_value) {
  ConfigWarning w;
  w.kind = ConfigWarning::Kind::kInvalidValue;
  w.key = std::move(key);
  w.value = std::move(value);
  w.using_value = std::move(using_value);
  return w;
}

}  // namespace vantrel
