// FrameScanner splits one connection's byte stream into messages. Two
// framings exist: octet-counted frames ("<length> <body>") and lines (one
// message per line, ended by LF or NUL, a CR before the LF removed; the
// traditional TCP syslog of many senders). A scanner made with
// Framing::kOctetCounted accepts frames only; Framing::kAuto classifies the
// stream by its first byte: a digit means frames, "<" means lines, anything
// else is a framing error. Framing::kLines reads lines whatever they begin
// with (captured log files, where a line may lack its <PRI>).
//
// Frames are handed on whole, length prefix and blank included; lines
// without their end. Both are views into the scanner's own buffer, valid
// until the next Append/WritableTail. A frame body longer than the limit is
// never held: its bytes are dropped as they arrive. A line longer than the
// limit is handed on cut to the limit and the rest dropped up to its end. The
// memory held is the unconsumed tail: at most one unfinished message plus the
// last read, and after Trim only the unfinished message (nothing when there is
// none), so that an idle connection holds no read buffer. One scanner per
// connection, used by one thread at a time (whichever owns the connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"

namespace vantrel {

class FrameScanner {
 public:
  enum class Framing { kOctetCounted, kAuto, kLines };
  // What the stream turned out to be; kUndecided until its first byte.
  enum class Mode { kUndecided, kOctetCounted, kLines };
  enum class Result {
    kNothing,       // more bytes needed
    kFrame,         // an octet-counted frame
    kLine,          // a line, its end removed
    kTruncatedLine, // the first `limit` bytes of a longer line
    kOversized,     // an octet-counted frame over the limit, being dropped
    kFramingError,  // nothing consumed; the scanner must not be used again
  };
  struct Next {
    Result result = Result::kNothing;
    std::string_view frame;  // set for kFrame, kLine and kTruncatedLine
  };

  // `frameLimit`: largest accepted message length in bytes (the body for a
  // frame, the text for a line); 0 or less: no limit.
  explicit FrameScanner(int64_t frameLimit, Framing framing = Framing::kOctetCounted);

  // Adds `bytes` after the pending bytes. Invalidates earlier frames.
  void Append(std::string_view bytes);

  // Direct-read interface, equivalent to Append without the copy: returns at
  // least `n` writable bytes after the pending ones; the caller fills a prefix
  // and calls Commit with its length. Invalidates earlier frames.
  std::span<char> WritableTail(size_t n);
  void Commit(size_t n);

  // Gives back the storage the pending bytes do not need: with none pending
  // the scanner holds no buffer, an unfinished message keeps a buffer of its
  // own size. For a connection that goes idle; the next WritableTail or Append
  // allocates again. Invalidates earlier frames.
  void Trim();

  // Bytes of storage held (tests).
  size_t Capacity() const { return cap_; }

  // Consumes at most one message (see Result).
  Next NextFrame();

  // At the end of the stream: the unended last line, if any (kLine or
  // kTruncatedLine), else kNothing. Frames are never completed this way.
  Next Finish();

  Mode mode() const { return mode_; }
  // The first byte the stream ever held, or -1 while it is empty.
  int FirstByte() const { return firstByte_; }

  // Bytes received and not yet consumed.
  size_t Pending() const { return end_ - start_; }
  // Bytes of an oversized body still to be dropped as they arrive.
  uint64_t DiscardCount() const { return discard_; }

  // The one framing error value: "corrupt octet-counted framing".
  static const Error& FramingError();

 private:
  void makeRoom(size_t n);
  Next nextFrame();
  Next nextLine();
  Next takeLine(size_t length, size_t consumed);

  std::unique_ptr<char[]> buf_;  // pending bytes are buf_[start_, end_); cap_ bytes
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t discard_ = 0;      // frame bytes still to drop
  bool discardLine_ = false;  // dropping the rest of a cut line
  int64_t limit_;
  Framing framing_;
  Mode mode_ = Mode::kUndecided;
  int firstByte_ = -1;
};

}  // namespace vantrel
