// Whole-file I/O with the guarantees the service relies on: bounded reads
// (a wrong path, a device or a huge file never fills memory) and durable
// replacement of a file (after a crash or power loss the target holds its old
// or its new complete content, never a torn or empty one). Also the directory
// helpers that go with them. Error texts name the operation and the path:
// "open /x/y: no such file or directory". Stateless; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

// The whole content of `path`. No such file (a dangling symbolic link, a
// path through a regular file too) fails with an error of Kind::kNotFound. More than `maxBytes` bytes fails with
// "read <path>: file larger than <maxBytes> bytes", of Kind::kTooLarge, without
// reading further. A directory fails with "read <path>: is a directory".
Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes);

// Renames a file whose content could not be read as its format to
// "<path>.corrupt", so that a fresh one can start beside it for operators to
// inspect; returns the new name, or "" when the rename failed.
std::string SetAside(const std::string& path);

// Creates `dir` and its missing parents with permission bits `mode` (subject
// to the umask). An existing directory is success; an existing non-directory
// fails with "mkdir <path>: not a directory".
Error MakeDirs(const std::string& dir, mode_t mode = 0755);

// Writes `data` to `tmpPath` (created or truncated with `mode`, subject to the
// umask), fsyncs and closes it. On failure the temporary file is removed.
Error WriteTempFileSynced(const std::string& tmpPath, std::string_view data, mode_t mode);
// Renames `tmpPath` onto `path` and fsyncs the directory that holds `path`,
// so that the rename itself survives a power loss. On failure the temporary
// file is removed; `path` keeps its old content.
Error RenameDurably(const std::string& tmpPath, const std::string& path);
// Both steps with `path` + ".tmp" as the temporary file.
Error WriteFileDurably(const std::string& path, std::string_view data, mode_t mode);

// fsyncs the directory `dir` ("" is the working directory). Failures are
// ignored: some file systems do not support it.
void SyncDirectory(const std::string& dir);

// `dir` + "/" + `name` without doubling a slash; `name` alone when dir is "".
std::string JoinPath(const std::string& dir, const std::string& name);
// The directory part of `path` ("." when it has none, "/" for a top-level file).
std::string DirName(const std::string& path);

}  // namespace vantrel
