// One file of saved state under the state directory (the open alerts, the
// silences, the firing Alertmanager alerts, a link-state plugin's devices),
// and the one policy for reading and writing it. The owner brings the file's
// format, a decoder and an encoder; this class does the rest:
//   - missing: the owner starts empty; logged at Info, not an error;
//   - unreadable (no permission, an I/O error, a directory in its place):
//     logged at Error; the owner starts empty and every later Save is refused,
//     so what the file holds is never overwritten by a state that lacks it;
//   - corrupt (the decoder refuses the content, or it is larger than the
//     owner's bound): renamed to "<path>.corrupt" for inspection and logged at
//     Error; the owner starts empty and the next Save writes a fresh file. When
//     the rename fails it is kept and treated as unreadable;
//   - written durably: the directory is created (0750) when missing, the
//     content written to "<path>.tmp", fsynced, and renamed onto the path,
//     mode 0640 (core/file.h).
// A failing write is logged once per failing streak: the first failure at
// Error, none after it until a Save succeeds, which is logged at Info. Every
// record has the fields "state" (what the file holds) and "file".
//
// An empty path keeps no file (the replay tool): Load finds nothing, Save does
// nothing.
//
// Thread-safe: `mu_` serialises Load and Save (it is held during the file's
// I/O and is a leaf lock: no other lock or callback but the decoder is taken
// or called under it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "logging/logger.h"

namespace vantrel {

class StateFile {
 public:
  enum class Loaded {
    kNoFile,      // the path is empty
    kMissing,     // no such file: start empty
    kUnreadable,  // logged; start empty; Save refuses
    kCorrupt,     // set aside and logged; start empty
    kLoaded,      // the decoder took the content
  };

  // Takes the whole content of the file; on success keeps what it decoded,
  // otherwise returns an error that names what is wrong (no side effects).
  using Decoder = std::function<Error(std::string_view content)>;

  // `what` names the state in the log records ("open alerts"); `fields` are
  // added to every record (the plugin id of a plugin's state). A file larger
  // than `maxBytes` is never read whole; it counts as corrupt.
  StateFile(std::string path, std::string what, size_t maxBytes, std::shared_ptr<Logger> logger,
            LogFields fields = {});

  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Reads the file and hands its content to `decode`, as the policy above
  // says. Called once, before the first Save.
  Loaded Load(const Decoder& decode);
  // Load with a format's `Result<T> decode(content)`: what it decoded is
  // moved into `into`, which is left alone otherwise.
  template <typename T>
  Loaded LoadInto(T& into, Result<T> (*decode)(std::string_view)) {
    return Load([&into, decode](std::string_view content) {
      Result<T> decoded = decode(content);
      if (decoded.ok()) into = std::move(decoded).value();
      return decoded.error();
    });
  }

  // Replaces the file's content with `content`, durably. Refused (an error,
  // not logged again) while the file could not be read at Load; an error
  // otherwise is logged as the policy above says and returned for the owner
  // to try again later.
  Error Save(std::string_view content);

  const std::string& Path() const { return path_; }

 private:
  void log(LogLevel level, std::string_view message, LogFields extra) const;

  const std::string path_;
  const std::string what_;
  const size_t maxBytes_;
  const std::shared_ptr<Logger> logger_;
  const LogFields fields_;

  std::mutex mu_;
  bool keepOut_ = false;  // guarded by mu_: Load could not read the file; never written
  bool failing_ = false;  // guarded by mu_: the last Save failed and was logged
};

}  // namespace vantrel
