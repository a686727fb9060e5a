/*
 * Checks what a state file does on load and save, and what it logs, using real files in a fresh
 * directory for each case. Owner plays the part of the code that owns the state: its decoder
 * accepts or refuses the content and keeps what it accepted. LogCapture collects the records,
 * whose exact number is part of the behaviour under test. Load comes before Save in the table test
 * because the outcome of the load decides whether a later save may touch the file.
 */
#include "core/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "output/log_capture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Small, so that an oversized file is easy to make: "good" plus 16 more bytes is 20, over the
// bound although the decoder would accept its beginning.
constexpr size_t kMaxBytes = 16;

// A directory that lives as long as the object and is removed with all its contents. Declare it
// before the objects that use its files, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-state-file-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream is closed at the end of the statement, so the content is in the file when
// the function returns.
void WriteAll(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for existence itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: call this only while no other thread creates files.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If
  // stat fails, the zeroed struct gives mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The owner's format in these tests: the content must begin with "good".
struct Owner {
  std::string decoded;
  // The decoder holds a pointer to this object, so the Owner must outlive its use. Refused content
  // leaves decoded untouched, which is how the tests see that nothing was taken over.
  StateFile::Decoder decoder() {
    return [this](std::string_view content) {
      if (!content.starts_with("good")) return Error::New("no good");
      decoded = std::string(content);
      return Error();
    };
  }
};

// Each row prepares one state of the path, loads it and then saves. Corrupt content that can be
// moved away frees the path for new saves; a file that cannot be read or moved blocks them, so its
// content is not lost.
TEST(StateFileTest, LoadFollowsOnePolicy) {
  struct Case {
    const char* name;
    // An ASSERT that fails in here leaves only the lambda; the test goes on with the row.
    std::function<void(const std::string& path)> prepare;
    StateFile::Loaded want;
    const char* record;  // the one record of the load ("" none)
    const char* level;
    bool setAside;  // the content moved to <path>.corrupt
    bool saves;     // a later save writes the file
  } cases[] = {
      {"missing", [](const std::string&) {}, StateFile::Loaded::kMissing, "No state file yet, starting empty", "info",
       false, true},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink((p + ".nowhere").c_str(), p.c_str()), 0); },
       StateFile::Loaded::kMissing, "No state file yet, starting empty", "info", false, true},
      {"good", [](const std::string& p) { WriteAll(p, "good 1"); }, StateFile::Loaded::kLoaded, "", "", false, true},
      {"refused by the decoder", [](const std::string& p) { WriteAll(p, "bad"); }, StateFile::Loaded::kCorrupt,
       "State file is corrupt, set aside; starting empty", "error", true, true},
      {"larger than the bound", [](const std::string& p) { WriteAll(p, "good" + std::string(kMaxBytes, 'x')); },
       StateFile::Loaded::kCorrupt, "State file is corrupt, set aside; starting empty", "error", true, true},
      // A directory cannot be read by root either.
      {"unreadable",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         WriteAll(p + "/keep", "x");
       },
       StateFile::Loaded::kUnreadable, "Cannot read state file, starting empty; it is kept and not written", "error",
       false, false},
      {"corrupt and the set-aside name taken",
       [](const std::string& p) {
         // The content is readable but refused, and the name it should move to is a directory,
         // which a file cannot replace by rename. The load therefore reports kUnreadable and not
         // kCorrupt.
         WriteAll(p, "bad");
         ASSERT_EQ(::mkdir((p + ".corrupt").c_str(), 0755), 0);
         WriteAll(p + ".corrupt/keep", "x");
       },
       StateFile::Loaded::kUnreadable,
       "State file is corrupt and cannot be set aside, starting empty; it is kept and not written", "error", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Path("state.json");
    c.prepare(path);
    // Taken before Load, which may move the file. It stays empty when the path is missing or a
    // directory, and the checks after Save use that to tell a directory from a kept file.
    const std::string before = fs::is_regular_file(path) ? ReadAll(path) : "";
    LogCapture log;
    StateFile file(path, "tests", kMaxBytes, log.logger, {{"plugin_id", "p1"}});
    Owner owner;
    EXPECT_EQ(file.Load(owner.decoder()), c.want);
    EXPECT_EQ(owner.decoded, c.want == StateFile::Loaded::kLoaded ? before : "");
    // Counts every record, so an additional message fails the row even if the expected one is
    // there.
    EXPECT_EQ(log.writer->Lines().size(), *c.record ? 1u : 0u);
    if (*c.record) {
      const auto r = log.Record(c.record);
      EXPECT_EQ(r.value("level", ""), c.level);
      EXPECT_EQ(r.value("state", ""), "tests");
      EXPECT_EQ(r.value("file", ""), path);
      EXPECT_EQ(r.value("plugin_id", ""), "p1");
      EXPECT_EQ(r.contains("error"), std::string(c.level) == "error");
    }
    if (c.setAside) {
      EXPECT_EQ(ReadAll(path + ".corrupt"), before);
      EXPECT_EQ(log.Record(c.record).value("moved_to", ""), path + ".corrupt");
    }

    // Done in every row: after a missing, loaded or set-aside file it must write, after the kept
    // ones it must refuse.
    const Error saved = file.Save("good 2");
    EXPECT_EQ(saved.ok(), c.saves) << saved.message();
    if (c.saves) {
      EXPECT_EQ(ReadAll(path), "good 2");
    } else {
      // What could not be read is left exactly as it was, and the refusal is
      // not logged again.
      EXPECT_EQ(fs::is_directory(path), before.empty());
      if (!before.empty()) {
        EXPECT_EQ(ReadAll(path), before);
      }
      EXPECT_EQ(log.writer->Lines().size(), 1u);
    }
  }
}

TEST(StateFileTest, DurableWriteCreatesTheDirectoryAndReadsBack) {
  TempDir dir;
  const std::string path = dir.Path("a/b/state.json");
  LogCapture log;
  {
    // The inner scope ends this object before the second one loads, so what is read back can come
    // only from the disk.
    StateFile file(path, "tests", kMaxBytes, log.logger);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the save succeeded.
    ASSERT_FALSE(file.Save("good old"));
    ASSERT_FALSE(file.Save("good new"));
  }
  EXPECT_EQ(ReadAll(path), "good new");
  // The mode asked for is narrowed by the umask of whoever runs the test: with 022 the file stays
  // 0640, with 077 it becomes 0600.
  EXPECT_EQ(ModeOf(path), 0640 & ~Umask());
  EXPECT_EQ(ModeOf(dir.Path("a")), 0750 & ~Umask());
  EXPECT_EQ(ModeOf(dir.Path("a/b")), 0750 & ~Umask());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(log.writer->Lines().empty());

  StateFile again(path, "tests", kMaxBytes, log.logger);
  Owner owner;
  EXPECT_EQ(again.Load(owner.decoder()), StateFile::Loaded::kLoaded);
  EXPECT_EQ(owner.decoded, "good new");
}

TEST(StateFileTest, OneRecordPerFailingStreak) {
  TempDir dir;
  const std::string path = dir.Path("state.json");
  const std::string tmp = path + ".tmp";
  LogCapture log;
  StateFile file(path, "tests", kMaxBytes, log.logger);
  // A directory under the temporary name blocks the write for root too, which taking away
  // permissions would not. It is left empty so that heal can remove it.
  auto fail = [&] { ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0); };  // the temporary file cannot be made
  auto heal = [&] { fs::remove(tmp); };
  const char* kFailed = "Failed to write state file";
  const char* kAgain = "State file written again";

  ASSERT_FALSE(file.Save("good 0"));
  fail();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(file.Save("good 1"));
  EXPECT_EQ(log.Count(kFailed), 1u);
  EXPECT_EQ(log.Record(kFailed).value("level", ""), "error");
  EXPECT_FALSE(log.Record(kFailed).value("error", "").empty());
  EXPECT_EQ(ReadAll(path), "good 0") << "a failed write leaves the old content";
  heal();
  // The first success after a failure logs the recovery; the next one is silent, as was the very
  // first save.
  EXPECT_FALSE(file.Save("good 2"));
  EXPECT_FALSE(file.Save("good 3"));
  EXPECT_EQ(log.Count(kAgain), 1u);
  EXPECT_EQ(log.Record(kAgain).value("level", ""), "info");
  fail();
  EXPECT_TRUE(file.Save("good 4"));
  EXPECT_EQ(log.Count(kFailed), 2u) << "a new streak logs again";
  // Seven saves leave three records: failed, written again, failed.
  EXPECT_EQ(log.writer->Lines().size(), 3u);
}

// An empty path turns the file off without making it an error: Load has an outcome of its own for
// it, Save reports success, and nothing is logged.
TEST(StateFileTest, NoPathKeepsNoFile) {
  LogCapture log;
  StateFile file("", "tests", kMaxBytes, log.logger);
  Owner owner;
  EXPECT_EQ(file.Load(owner.decoder()), StateFile::Loaded::kNoFile);
  EXPECT_FALSE(file.Save("good"));
  EXPECT_TRUE(log.writer->Lines().empty());
}

}  // namespace
}  // namespace vantrel
