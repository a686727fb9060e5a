/*
 * Load decides whether later Saves may touch the disk: it sets keepOut_ when the file cannot be
 * read, or is corrupt and cannot be moved, and nothing clears it. Save creates the directory,
 * replaces the file and uses failing_ to log only the changes between working and failing. Both
 * flags are used under mu_.
 */
#include "core/state_file.h"

#include <utility>

#include "core/file.h"

namespace vantrel {
namespace {

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0640;

}  // namespace

StateFile::StateFile(std::string path, std::string what, size_t maxBytes, std::shared_ptr<Logger> logger,
                     LogFields fields)
    : path_(std::move(path)),
      what_(std::move(what)),
      maxBytes_(maxBytes),
      logger_(logger ? std::move(logger) : Logger::Discard()),
      fields_(std::move(fields)) {}

void StateFile::log(LogLevel level, std::string_view message, LogFields extra) const {
  // A copy, because fields_ goes into every record; the fields of the single event come last.
  LogFields fields = fields_;
  fields.push_back({"state", what_});
  fields.push_back({"file", path_});
  for (LogField& f : extra) fields.push_back(std::move(f));
  logger_->Log(level, message, std::move(fields));
}

StateFile::Loaded StateFile::Load(const Decoder& decode) {
  if (path_.empty()) return Loaded::kNoFile;
  std::lock_guard lock(mu_);
  Result<std::string> content = ReadFileBounded(path_, maxBytes_);
  Error corrupt;
  if (content.ok()) {
    // An Error tests true when it holds a failure, so a false one means the decoder took the
    // content.
    corrupt = decode(*content);
    if (!corrupt) return Loaded::kLoaded;
  } else if (content.error().IsNotFound()) {
    log(LogLevel::kInfo, "No state file yet, starting empty", {});
    return Loaded::kMissing;
  } else if (content.error().kind() == Error::Kind::kTooLarge) {
    // Too large joins the corrupt path and is set aside, unlike other read errors, which leave the
    // file in place.
    corrupt = content.error();
  } else {
    keepOut_ = true;
    log(LogLevel::kError, "Cannot read state file, starting empty; it is kept and not written",
        {{"error", content.error().message()}});
    return Loaded::kUnreadable;
  }
  // Empty means the rename failed. After a successful one keepOut_ stays false, so the next Save
  // can write the path anew.
  const std::string aside = SetAside(path_);
  if (aside.empty()) {
    keepOut_ = true;
    log(LogLevel::kError, "State file is corrupt and cannot be set aside, starting empty; it is kept and not written",
        {{"error", corrupt.message()}});
    return Loaded::kUnreadable;
  }
  log(LogLevel::kError, "State file is corrupt, set aside; starting empty",
      {{"moved_to", aside}, {"error", corrupt.message()}});
  return Loaded::kCorrupt;
}

Error StateFile::Save(std::string_view content) {
  if (path_.empty()) return Error::Ok();
  std::lock_guard lock(mu_);
  // The streak that a failed Load began is never ended: not logged again.
  if (keepOut_) return Error::New("state file " + path_ + " could not be read at start; it is not overwritten");
  Error err = MakeDirs(DirName(path_), kDirectoryMode);
  if (!err) err = WriteFileDurably(path_, content, kFileMode);
  if (err) {
    // Only the log is limited to the first failure; the caller gets err each time.
    if (!failing_) log(LogLevel::kError, "Failed to write state file", {{"error", err.message()}});
    failing_ = true;
    return err;
  }
  if (failing_) log(LogLevel::kInfo, "State file written again", {});
  failing_ = false;
  return Error::Ok();
}

}  // namespace vantrel
