// DynamicValue: the dynamically typed value of plugin settings and message maps
// (null, bool, 64-bit integer, double, string, timestamp, list, map).
// Copying is cheap: short strings live inline, long strings, lists and maps are
// immutable and shared by reference count, so the per-plugin copy of a message
// map copies no message bytes. Values are immutable once built and may be read
// from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/timestamp.h"

namespace vantrel {

// An immutable string: up to 23 bytes inline, longer ones in one shared block.
class SharedString {
 public:
  SharedString() { buf_[kTag] = 0; }
  explicit SharedString(std::string_view s);
  SharedString(const SharedString& other);
  SharedString(SharedString&& other) noexcept;
  SharedString& operator=(const SharedString& other);
  SharedString& operator=(SharedString&& other) noexcept;
  ~SharedString() { Release(); }

  std::string_view view() const {
    if (IsHeap()) return std::string_view(block()->data, block()->size);
    return std::string_view(buf_, static_cast<unsigned char>(buf_[kTag]));
  }
  size_t size() const { return view().size(); }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    size_t size;
    char data[1];
  };
  static constexpr size_t kTag = 23;
  static constexpr unsigned char kHeap = 0xFF;
  bool IsHeap() const { return static_cast<unsigned char>(buf_[kTag]) == kHeap; }
  Block* block() const {
    Block* b;
    std::memcpy(&b, buf_, sizeof b);
    return b;
  }
  void Release();
  alignas(8) char buf_[24];
};

class ValueMap;

class DynamicValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kDouble, kString, kTimestamp, kList, kMap };
  using List = std::vector<DynamicValue>;

  DynamicValue() = default;
  DynamicValue(std::nullptr_t) {}                                // NOLINT
  DynamicValue(bool b) : v_(b) {}                                // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  DynamicValue(T i) : v_(static_cast<int64_t>(i)) {}             // NOLINT
  DynamicValue(double d) : v_(d) {}                              // NOLINT
  DynamicValue(const char* s) : v_(SharedString(s)) {}           // NOLINT
  DynamicValue(std::string_view s) : v_(SharedString(s)) {}      // NOLINT
  DynamicValue(const std::string& s) : v_(SharedString(s)) {}    // NOLINT
  DynamicValue(SharedString s) : v_(std::move(s)) {}             // NOLINT
  DynamicValue(Timestamp t) : v_(t) {}                           // NOLINT
  DynamicValue(List list) : v_(std::make_shared<const List>(std::move(list))) {}          // NOLINT
  DynamicValue(ValueMap map);  // NOLINT
  DynamicValue(std::shared_ptr<const List> list) : v_(std::move(list)) {}                 // NOLINT
  DynamicValue(std::shared_ptr<const ValueMap> map) : v_(std::move(map)) {}               // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_timestamp() const { return kind() == Kind::kTimestamp; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // Typed reads; nullopt / nullptr when the value is of another kind.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt() const;
  std::optional<double> AsDouble() const;  // integers are widened
  std::optional<std::string_view> AsString() const;
  std::optional<Timestamp> AsTimestamp() const;
  const List* AsList() const;
  const ValueMap* AsMap() const;

  // The string's bytes, or "" for any other kind.
  std::string_view StringOr(std::string_view fallback = {}) const;

  // Display text: integers in decimal, booleans as true/false, floats in the
  // shortest form, timestamps in RFC 3339, lists as [a b], maps as
  // map[key:value key:value] with keys in byte order, null as <nil>.
  std::string ToText() const;

  // Deep equality; an integer and a double of the same value are not equal.
  friend bool operator==(const DynamicValue& a, const DynamicValue& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, SharedString, Timestamp, std::shared_ptr<const List>,
               std::shared_ptr<const ValueMap>>
      v_;
};

// A map from string keys to DynamicValues, kept sorted by key in byte order
// (iteration is in byte order). Used for message maps, structured data and
// plugin settings.
class ValueMap {
 public:
  using Entry = std::pair<std::string, DynamicValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);

  // Pointer to the value under `key`, or nullptr.
  const DynamicValue* Find(std::string_view key) const;
  DynamicValue* FindMutable(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The string under `key`, or "" when it is missing or not a string.
  std::string_view StringAt(std::string_view key) const {
    const DynamicValue* v = Find(key);
    return v == nullptr ? std::string_view() : v->StringOr();
  }
  // Sets `key` to `value`, replacing an earlier value.
  void Set(std::string_view key, DynamicValue value);
  bool Erase(std::string_view key);
  void Reserve(size_t n) { entries_.reserve(n); }
  // Appends without the sorted-order check; caller guarantees `key` sorts after
  // every key already present (used by builders that add keys in order).
  void AppendSorted(std::string key, DynamicValue value);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<Entry> entries_;
};

// One parsed syslog message (see intake/parser.h for its eleven keys).
using MessageMap = ValueMap;

}  // namespace vantrel
