// FrameScanner splits one connection's byte stream into octet-counted frames
// ("<length> <body>", the only framing accepted). Frames are handed on whole,
// length prefix and blank included, as views into the scanner's own buffer;
// a view stays valid until the next Append/WritableTail. A body longer than
// the frame limit is never held: its bytes are dropped as they arrive. The
// memory held is the unconsumed tail: at most one unfinished frame plus the
// last read. One scanner per connection, used by that connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

class FrameScanner {
 public:
  enum class Result { kNothing, kFrame, kOversized, kFramingError };
  struct Next {
    Result result = Result::kNothing;
    std::string_view frame;  // set for kFrame only
  };

  // `frameLimit`: largest accepted body length in bytes; 0 or less: no limit.
  explicit FrameScanner(int64_t frameLimit);

  // Adds `bytes` after the pending bytes. Invalidates earlier frames.
  void Append(std::string_view bytes);

  // Direct-read interface, equivalent to Append without the copy: returns at
  // least `n` writable bytes after the pending ones; the caller fills a prefix
  // and calls Commit with its length. Invalidates earlier frames.
  std::span<char> WritableTail(size_t n);
  void Commit(size_t n);

  // Consumes at most one frame: a frame, an oversized frame being skipped,
  // nothing (more bytes needed) or the framing error (nothing consumed; the
  // scanner must not be used again).
  Next NextFrame();

  // Bytes received and not yet consumed.
  size_t Pending() const { return end_ - start_; }
  // Bytes of an oversized body still to be dropped as they arrive.
  uint64_t DiscardCount() const { return discard_; }

  // The one framing error value: "corrupt octet-counted framing".
  static const Error& FramingError();

 private:
  void makeRoom(size_t n);

  std::vector<char> buf_;  // pending bytes are buf_[start_, end_)
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t discard_ = 0;
  int64_t limit_;
};

}  // namespace vantrel
