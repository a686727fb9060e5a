/*
 * Reads whole files up to a limit and replaces files so that a crash leaves either the old or the
 * new content. A durable write runs in a fixed order: write a temporary file, fsync it, close it,
 * rename it onto the target, then fsync the directory. Failures come back as errors with the
 * operation and path, except in SetAside, which returns an empty name, and SyncDirectory, which
 * ignores them.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

#include "core/text.h"

namespace vantrel {
namespace {

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // Negative after a failed open or after Close(), so a descriptor is not closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (0 or errno).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

std::string SetAside(const std::string& path) {
  const std::string aside = path + ".corrupt";
  return std::rename(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path, errno);
  auto tooLarge = [&] {
    return Error::New("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes",
                      Error::Kind::kTooLarge);
  };
  // A regular file announces its size: refuse a huge one without reading it.
  struct stat st;
  // Only a regular file's size means anything here; pipes and devices go on to the loop, which
  // does its own counting.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return tooLarge();
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    // Still needed after the size check, because a file can grow while it is read. The test comes
    // before the append, so `content` never exceeds the limit; exactly `maxBytes` bytes pass.
    if (content.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return SystemError("mkdir", dir, ENOENT);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b" when no
    // slash is left.
    pos = dir.find('/', pos + 1);
    const std::string path = dir.substr(0, pos);
    if (path.empty()) continue;
    // EEXIST also covers an existing non-directory, which is why the stat after the loop checks
    // the final path.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SystemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SystemError("mkdir", dir, ENOTDIR);
  return Error::Ok();
}

Error WriteTempFileSynced(const std::string& tmpPath, std::string_view data, mode_t mode) {
  // Takes the error number by value, read before unlink can change errno.
  auto fail = [&tmpPath](const char* op, int err) {
    ::unlink(tmpPath.c_str());  // a failure here leaves nothing worse than before
    return SystemError(op, tmpPath, err);
  };
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return SystemError("open", tmpPath, errno);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  // Has to succeed before the rename, or the target's name could refer to content that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Closed by hand because the destructor would drop a late write error.
  if (const int err = fd.Close(); err != 0) return fail("close", err);
  return Error::Ok();
}

Error RenameDurably(const std::string& tmpPath, const std::string& path) {
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return Error::New("rename " + tmpPath + " " + path + ": " + SystemErrorText(err));
  }
  SyncDirectory(DirName(path));
  return Error::Ok();
}

Error WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  // Next to the target, so the rename stays within one directory and replaces the file in one
  // step.
  const std::string tmp = path + ".tmp";
  if (Error err = WriteTempFileSynced(tmp, data, mode)) return err;
  return RenameDurably(tmp, path);
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace vantrel
