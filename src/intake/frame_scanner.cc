/*
 * Cuts a byte stream into syslog messages, either octet-counted frames or lines. The unconsumed
 * bytes lie between start_ and end_ of one buffer; they come in by Append, or by WritableTail and
 * then Commit. NextFrame is called until it returns a default Next, and Finish yields a last line
 * that has no terminator. Returned views point into the buffer, so they hold only until the next
 * Append, WritableTail or Trim.
 */
#include "intake/frame_scanner.h"

#include <algorithm>
#include <cstring>

namespace vantrel {
namespace {

// Lengths of ten digits are accepted (up to 9 999 999 999); eleven are an error.
constexpr size_t kMaxLengthDigits = 10;
// A buffer that grew for one large frame is given back once it is empty again.
constexpr size_t kShrinkAbove = 256 * 1024;
// First allocation: one socket read of the default size.
constexpr size_t kInitialCapacity = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FrameScanner::FrameScanner(int64_t frameLimit, Framing framing)
    : limit_(frameLimit), framing_(framing), mode_(framing == Framing::kLines ? Mode::kLines : Mode::kUndecided) {}

const Error& FrameScanner::FramingError() {
  // Never freed, so the reference stays good during static destruction too.
  static const Error* const kErr = new Error(Error::New("corrupt octet-counted framing"));
  return *kErr;
}

// Ensures `n` free bytes after end_, trying the cheap ways first: rewind an empty buffer, shift
// the tail forward, and only then allocate.
void FrameScanner::makeRoom(size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (cap_ > kShrinkAbove && n <= kShrinkAbove) {
      buf_.reset();
      cap_ = 0;
    }
  }
  if (cap_ - end_ >= n) return;
  // Move the unconsumed tail to the front before growing.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (cap_ - end_ >= n) return;
  }
  // Doubling keeps repeated appends from copying each time. With 60 KiB pending in a 64 KiB buffer
  // and n = 10 KiB, the candidates are 70, 128 and 64, so 128 KiB is taken.
  const size_t want = std::max({end_ + n, cap_ * 2, kInitialCapacity});
  auto grown = std::make_unique_for_overwrite<char[]>(want);
  if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
  buf_ = std::move(grown);
  cap_ = want;
}

void FrameScanner::Trim() {
  const size_t pending = Pending();
  if (pending == 0) {
    buf_.reset();
    cap_ = start_ = end_ = 0;
    return;
  }
  // 100 bytes pending in a 200-byte buffer stay put; in a 64 KiB buffer they move to one of
  // exactly 100, and the next Append has to make room again.
  if (cap_ <= 2 * pending) return;  // already about the size of what it holds
  auto kept = std::make_unique_for_overwrite<char[]>(pending);
  std::memcpy(kept.get(), buf_.get() + start_, pending);
  buf_ = std::move(kept);
  cap_ = end_ = pending;
  start_ = 0;
}

void FrameScanner::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  // May replace or shift the buffer, so `bytes` must not point into it.
  makeRoom(bytes.size());
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::span<char> FrameScanner::WritableTail(size_t n) {
  makeRoom(n);
  // Spans the whole free tail, which can be longer than the `n` asked for.
  return std::span<char>(buf_.get() + end_, cap_ - end_);
}

// The clamp keeps end_ within the buffer when `n` exceeds the free space.
void FrameScanner::Commit(size_t n) { end_ += std::min(n, cap_ - end_); }

FrameScanner::Next FrameScanner::NextFrame() {
  if (mode_ == Mode::kUndecided) {
    if (Pending() == 0) return {};
    const char first = buf_[start_];
    firstByte_ = static_cast<unsigned char>(first);
    // A count starts with a digit and a bare message with '<'. When octet counting is prescribed,
    // another first byte is left for nextFrame to reject.
    if (IsDigit(first) || framing_ == Framing::kOctetCounted) {
      mode_ = Mode::kOctetCounted;
    } else if (first == '<') {
      mode_ = Mode::kLines;
    } else {
      // Nothing is consumed and the mode stays undecided, so a repeated call reports the same
      // error.
      return {Result::kFramingError, {}};
    }
  }
  return mode_ == Mode::kLines ? nextLine() : nextFrame();
}

FrameScanner::Next FrameScanner::takeLine(size_t length, size_t consumed) {
  // Taken before start_ moves on; consuming shifts no bytes, so the view stays intact. `consumed`
  // also covers the terminator, `length` does not.
  const char* p = buf_.get() + start_;
  start_ += consumed;
  if (limit_ > 0 && length > static_cast<uint64_t>(limit_)) {
    return {Result::kTruncatedLine, std::string_view(p, static_cast<size_t>(limit_))};
  }
  if (length > 0 && p[length - 1] == '\r') --length;
  return {Result::kLine, std::string_view(p, length)};
}

FrameScanner::Next FrameScanner::nextLine() {
  while (true) {
    const size_t pending = Pending();
    if (pending == 0) return {};
    const char* p = buf_.get() + start_;
    // A line ends at LF or NUL (senders that end TCP messages with NUL).
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', pending));
    const size_t scan = lf != nullptr ? static_cast<size_t>(lf - p) : pending;
    // Searches only before the LF, so the earlier terminator wins: "ab", NUL, "cd", LF gives "ab"
    // and then "cd".
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', scan));
    const char* stop = nul != nullptr ? nul : lf;
    // The head of this line was already returned cut; the rest is dropped up to its terminator,
    // over several calls if need be.
    if (discardLine_) {
      if (stop == nullptr) {
        start_ = end_;
        return {};
      }
      start_ += static_cast<size_t>(stop - p) + 1;
      discardLine_ = false;
      continue;
    }
    if (stop == nullptr) {
      // No end yet: a line already over the limit is handed on cut now, so
      // that it is never held whole.
      if (limit_ > 0 && pending > static_cast<uint64_t>(limit_)) {
        // With a limit of 100 and 150 bytes pending, the first 100 are returned, all 150 consumed,
        // and what follows up to the next terminator is discarded.
        discardLine_ = true;
        return takeLine(pending, pending);
      }
      return {};
    }
    const size_t length = static_cast<size_t>(stop - p);
    if (length == 0 || (length == 1 && p[0] == '\r')) {
      start_ += length + 1;  // blank lines between messages are skipped
      continue;
    }
    return takeLine(length, length + 1);
  }
}

// Call it once NextFrame has nothing more to give: it takes all pending bytes as one line without
// looking for terminators. An incomplete octet-counted frame yields nothing.
FrameScanner::Next FrameScanner::Finish() {
  if (mode_ != Mode::kLines || discardLine_) return {};
  const size_t pending = Pending();
  if (pending == 0 || (pending == 1 && buf_[start_] == '\r')) {
    start_ = end_;
    return {};
  }
  return takeLine(pending, pending);
}

FrameScanner::Next FrameScanner::nextFrame() {
  if (discard_ > 0) {
    size_t drop = static_cast<size_t>(std::min<uint64_t>(discard_, Pending()));
    start_ += drop;
    discard_ -= drop;
    if (discard_ > 0) return {};
  }
  const size_t pending = Pending();
  if (pending == 0) return {};

  const char* p = buf_.get() + start_;
  size_t d = 0;
  while (d < pending && d <= kMaxLengthDigits && IsDigit(p[d])) ++d;
  // The scan runs one digit past the maximum so that an eleventh is noticed here.
  if (d == 0 || d > kMaxLengthDigits) return {Result::kFramingError, {}};
  // Only digits so far: the count may go on in the next read, so nothing is consumed.
  if (d == pending) return {};
  if (p[d] != ' ') return {Result::kFramingError, {}};

  uint64_t n = 0;
  for (size_t i = 0; i < d; ++i) n = n * 10 + static_cast<uint64_t>(p[i] - '0');  // ten digits fit

  // Reported from the count alone, before the body has arrived. With a limit of 1000 and "5000 "
  // followed by 300 bytes, those 300 go now and discard_ keeps 4700 for later calls.
  if (limit_ > 0 && n > static_cast<uint64_t>(limit_)) {
    start_ += d + 1;
    discard_ = n;
    size_t drop = static_cast<size_t>(std::min<uint64_t>(discard_, Pending()));
    start_ += drop;
    discard_ -= drop;
    return {Result::kOversized, {}};
  }
  // `pending` exceeds d here, so the subtraction cannot wrap, and `n` is compared before it is
  // narrowed to size_t.
  if (pending - (d + 1) < n) return {};
  // The view keeps the count: "5 hello" has d = 1 and n = 5, so all 7 bytes are returned.
  const size_t total = d + 1 + static_cast<size_t>(n);
  start_ += total;
  return {Result::kFrame, std::string_view(p, total)};
}

}  // namespace vantrel
