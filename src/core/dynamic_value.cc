/*
 * Stores dynamically typed values so that copying them is cheap. SharedString keeps short text in
 * its own 24-byte buffer and longer text in a reference-counted heap block; the buffer's last byte
 * tells which. ValueMap is a vector of entries sorted by key, and its binary searches depend on
 * that order. DynamicValue wraps a variant whose index is its kind; display text and equality
 * recurse through nested lists and maps.
 */
#include "core/dynamic_value.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace vantrel {

SharedString::SharedString(std::string_view s) {
  // The tag byte holds the inline length, 0 to 23, or 0xFF for a heap block. A 23-byte string
  // fills bytes 0 to 22 and gets tag 23; a 24-byte string goes to the heap.
  if (s.size() <= kTag) {
    if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
    buf_[kTag] = static_cast<char>(s.size());
    return;
  }
  // Room for the header and the bytes of the text only: there is no terminating zero, so readers
  // must use the stored size. The memory is raw, hence the placement new for the atomic counter.
  void* mem = ::operator new(offsetof(Block, data) + s.size());
  Block* b = static_cast<Block*>(mem);
  new (&b->refs) std::atomic<uint32_t>(1);
  b->size = s.size();
  std::memcpy(b->data, s.data(), s.size());
  // The block's address takes the first bytes of the buffer, clear of the tag; block() copies it
  // back out the same way.
  std::memcpy(buf_, &b, sizeof b);
  buf_[kTag] = static_cast<char>(kHeap);
}

SharedString::SharedString(const SharedString& other) {
  std::memcpy(buf_, other.buf_, sizeof buf_);
  // Relaxed order is enough here: `other` holds a reference during the copy, so the count cannot
  // reach zero meanwhile.
  if (IsHeap()) block()->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedString::SharedString(SharedString&& other) noexcept {
  std::memcpy(buf_, other.buf_, sizeof buf_);
  // The reference moves along with the bytes. Emptying the source keeps its destructor from giving
  // up that same reference.
  other.buf_[kTag] = 0;
}

SharedString& SharedString::operator=(const SharedString& other) {
  if (this != &other) {
    // The copy takes its reference before the move assignment releases the old one, so a block
    // shared by both sides is not freed in between.
    SharedString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  if (this != &other) {
    // Must precede the memcpy, which overwrites this object's only pointer to its old block.
    Release();
    std::memcpy(buf_, other.buf_, sizeof buf_);
    other.buf_[kTag] = 0;
  }
  return *this;
}

void SharedString::Release() {
  if (!IsHeap()) return;
  Block* b = block();
  // fetch_sub returns the count before the decrement, so 1 means this was the last owner.
  // Acquire-release order makes the other owners' earlier reads finish before the block is
  // deleted.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->refs.~atomic();
    ::operator delete(b);
  }
  buf_[kTag] = 0;
}

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Set sorts the entries and lets a later duplicate win: {b:1, a:2, b:3} becomes {a:2, b:3}.
  for (const auto& e : entries) Set(e.first, e.second);
}

namespace {
struct KeyLess {
  bool operator()(const ValueMap::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
};
}  // namespace

const DynamicValue* ValueMap::Find(std::string_view key) const {
  // Small maps (message maps have eleven keys) are scanned; larger ones searched.
  if (entries_.size() <= 12) {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  // lower_bound gives the first entry not less than `key`, which may be a larger key or the end,
  // so equality is still to be checked.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
}

DynamicValue* ValueMap::FindMutable(std::string_view key) {
  // Gives access to the value but not the key, so the order holds. The pointer may dangle once an
  // entry is added or erased, because the vector moves its elements.
  return const_cast<DynamicValue*>(static_cast<const ValueMap*>(this)->Find(key));
}

void ValueMap::Set(std::string_view key, DynamicValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the vector sorted and its keys unique; the entries behind
    // it shift by one.
    entries_.emplace(it, std::string(key), std::move(value));
  }
}

bool ValueMap::Erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void ValueMap::AppendSorted(std::string key, DynamicValue value) {
  // A key out of order here would mislead the binary searches of Set, Erase and, above twelve
  // entries, Find.
  entries_.emplace_back(std::move(key), std::move(value));
}

// Comparing position by position suffices because both sides are sorted: the order of insertion
// plays no part.
bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

std::optional<bool> DynamicValue::AsBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> DynamicValue::AsInt() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> DynamicValue::AsDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string_view> DynamicValue::AsString() const {
  // The view points into the shared block or, for short text, into this very object, so it must
  // not outlive the value.
  if (const SharedString* s = std::get_if<SharedString>(&v_)) return s->view();
  return std::nullopt;
}

std::optional<Timestamp> DynamicValue::AsTimestamp() const {
  if (const Timestamp* t = std::get_if<Timestamp>(&v_)) return *t;
  return std::nullopt;
}

const DynamicValue::List* DynamicValue::AsList() const {
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&v_)) return l->get();
  return nullptr;
}

const ValueMap* DynamicValue::AsMap() const {
  if (const auto* m = std::get_if<std::shared_ptr<const ValueMap>>(&v_)) return m->get();
  return nullptr;
}

std::string_view DynamicValue::StringOr(std::string_view fallback) const {
  if (const SharedString* s = std::get_if<SharedString>(&v_)) return s->view();
  return fallback;
}

namespace {

// Shortest text that reads back to the same double ('g' with growing precision),
// written like Go's %v: exponent form for very large or small magnitudes.
std::string FormatDouble(double d) {
  char buf[64];
  // Seventeen significant digits identify every finite double, so the loop finds a match: 0.25
  // fails with one digit and stops at two. NaN equals nothing, so it runs through and keeps the
  // last text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

}  // namespace

std::string DynamicValue::ToText() const {
  // kind() is the variant's index cast to Kind, so the enumerators and the alternatives of v_ must
  // stay in the same order.
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return std::get<bool>(v_) ? "true" : "false";
    case Kind::kInt:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::kDouble:
      return FormatDouble(std::get<double>(v_));
    case Kind::kString:
      return std::string(std::get<SharedString>(v_).view());
    case Kind::kTimestamp:
      return std::get<Timestamp>(v_).ToRFC3339Nano();
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      // Elements are not quoted, so the text cannot be parsed back: the strings "a b" and "c" give
      // [a b c].
      for (const auto& e : *AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        out += e.ToText();
      }
      out.push_back(']');
      return out;
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += v.ToText();
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

bool operator==(const DynamicValue& a, const DynamicValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case DynamicValue::Kind::kNull:
      return true;
    case DynamicValue::Kind::kBool:
      return *a.AsBool() == *b.AsBool();
    case DynamicValue::Kind::kInt:
      return *a.AsInt() == *b.AsInt();
    case DynamicValue::Kind::kDouble:
      return std::get<double>(a.v_) == std::get<double>(b.v_);
    case DynamicValue::Kind::kString:
      return *a.AsString() == *b.AsString();
    case DynamicValue::Kind::kTimestamp:
      return *a.AsTimestamp() == *b.AsTimestamp();
    case DynamicValue::Kind::kList:
      // Copies share one list, so equal pointers settle the matter without a walk. A list holding
      // NaN therefore equals its own copy, though NaN itself compares unequal.
      return a.AsList() == b.AsList() || *a.AsList() == *b.AsList();
    case DynamicValue::Kind::kMap:
      return a.AsMap() == b.AsMap() || *a.AsMap() == *b.AsMap();
  }
  return false;
}

}  // namespace vantrel

namespace vantrel {
// Needs the complete ValueMap, which is only forward-declared where DynamicValue is defined.
DynamicValue::DynamicValue(ValueMap map) : v_(std::make_shared<const ValueMap>(std::move(map))) {}
}  // namespace vantrel
