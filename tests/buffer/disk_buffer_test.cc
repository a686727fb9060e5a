#include "buffer/disk_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "buffer/buffer_file.h"
#include "metrics/shared_metrics.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A log writer that holds the thread writing a line with `trigger` until
// Release, so a test can act while that thread is at that point.
class GateWriter : public LogWriter {
 public:
  explicit GateWriter(std::string trigger) : trigger_(std::move(trigger)) {}
  void Write(std::string_view line) override {
    if (line.find(trigger_) == std::string_view::npos) return;
    std::unique_lock<std::mutex> lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string trigger_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

class DiskBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-buffer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "spool" / "chat";
    auto settings = std::make_shared<LoggingSettings>();
    settings->level = "debug";
    logger = Logger::NewWithWriter(settings, writer);
  }
  void TearDown() override { fs::remove_all(root); }

  DiskBufferConfig Config(int64_t max_count = 0, int64_t max_size = 0, bool compress = false) {
    DiskBufferConfig c;
    c.Enabled = true;
    c.Directory = dir.string();
    c.MaxCount = max_count;
    c.MaxSize = max_size;
    c.FlushInterval = 3600;  // flushes only on request or close unless a test says otherwise
    c.UseCompression = compress;
    return c;
  }

  std::unique_ptr<DiskBuffer> Make(const DiskBufferConfig& c) {
    auto r = NewDiskBuffer(c, logger);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Buffer files in the directory, sorted by name.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Finished buffer files only: a flush under way shows its ".tmp" file first.
  std::vector<fs::path> BufferFiles() const {
    std::vector<fs::path> out;
    for (const auto& f : Files()) {
      const std::string name = f.filename().string();
      if (name.rfind("buffer_", 0) == 0 && f.extension() != ".tmp") out.push_back(f);
    }
    return out;
  }

  std::vector<std::string> Content(const fs::path& p) const {
    std::string data = ReadFile(p);
    if (p.extension() == ".gz") data = GzipDecompress(data).value();
    return DecodeBufferContent(data).value();
  }

  // What the owner does: takes the files oldest first, delivers their
  // messages and settles each file; a failure at message `fail_at` (counted
  // over all files) settles its file to the failed message and the rest, and
  // ends the replay.
  std::vector<std::string> Replay(DiskBuffer& b, int fail_at = -1, bool* failed = nullptr) {
    std::vector<std::string> got;
    int seen = 0;
    while (auto f = b.TakeNextFile()) {
      for (size_t i = 0; i < f->messages.size(); ++i) {
        if (seen++ == fail_at) {
          EXPECT_FALSE(b.Settle(f->path, std::vector<std::string>(f->messages.begin() + static_cast<long>(i),
                                                                   f->messages.end())));
          if (failed) *failed = true;
          return got;
        }
        got.push_back(f->messages[i]);
      }
      EXPECT_FALSE(b.Settle(f->path, {}));
    }
    return got;
  }

  // Replays until the buffer is drained, asking for the memory queue to be
  // written when no file is left.
  void DrainLikeOwner(DiskBuffer& b, std::vector<std::string>& got) {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> more = Replay(b);
      got.insert(got.end(), more.begin(), more.end());
      if (b.Drained()) return;
      b.Flush();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  template <typename Pred>
  static bool WaitFor(Pred done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }

  fs::path root, dir;
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;
};

TEST_F(DiskBufferTest, InertBufferKeepsNothing) {
  DiskBufferConfig c;
  c.Directory = dir.string();
  auto b = Make(c);
  EXPECT_FALSE(b->Buffer("x"));
  EXPECT_EQ(b->Count(), 0);
  EXPECT_EQ(b->Size(), 0);
  EXPECT_FALSE(b->TakeNextFile());
  EXPECT_TRUE(b->Drained());
  EXPECT_TRUE(b->Reject("x"));
  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(writer->Contains({"Disk buffer is disabled"}));
}

TEST_F(DiskBufferTest, CountAndSizeBoundsDiscardOldest) {
  auto b = Make(Config(3));
  for (std::string m : {"1", "2", "3", "4"}) (void)b->Buffer(m);
  std::vector<std::string> got;
  DrainLikeOwner(*b, got);
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_TRUE(writer->Contains({"Buffer count limit reached, discarded oldest message", "max_count=3"}));

  auto s = Make(Config(0, 100));
  (void)s->Buffer(std::string(30, 'a'));
  (void)s->Buffer(std::string(30, 'b'));
  (void)s->Buffer(std::string(40, 'c'));  // exactly 100: no discard
  EXPECT_EQ(s->Count(), 3);
  EXPECT_EQ(s->Size(), 100);
  (void)s->Buffer(std::string(41, 'd'));  // drops the two oldest to fit
  EXPECT_EQ(s->Count(), 2);
  EXPECT_EQ(s->Size(), 81);
  EXPECT_TRUE(writer->Contains({"Buffer size limit reached, discarded oldest messages", "max_size=100"}));
  (void)s->Buffer(std::string(150, 'e'));  // larger than the bound: stored alone
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(s->Size(), 150);
}

TEST_F(DiskBufferTest, CloseWritesQueueToOneWellFormedFile) {
  for (bool compress : {false, true}) {
    fs::remove_all(dir);
    auto b = Make(Config(0, 0, compress));
    (void)b->Buffer(R"({"channel":"#a","text":"one"})");
    (void)b->Buffer(R"({"channel":"#a","text":"two"})");
    EXPECT_FALSE(b->Close());
    EXPECT_FALSE(b->Close());  // a second close is harmless
    auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const std::regex pattern(compress ? R"(buffer_\d{19}-[A-Za-z0-9_-]{8}\.json\.gz)"
                                      : R"(buffer_\d{19}-[A-Za-z0-9_-]{8}\.json)");
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string raw = ReadFile(files[0]);
    if (compress) {
      EXPECT_EQ(raw.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
      EXPECT_EQ(raw.substr(8, 2), std::string("\x04\xff", 2));
    } else {
      EXPECT_EQ(raw, R"(["eyJjaGFubmVsIjoiI2EiLCJ0ZXh0Ijoib25lIn0=","eyJjaGFubmVsIjoiI2EiLCJ0ZXh0IjoidHdvIn0="])");
    }
    EXPECT_EQ(Content(files[0]),
              (std::vector<std::string>{R"({"channel":"#a","text":"one"})", R"({"channel":"#a","text":"two"})"}));
    EXPECT_TRUE(writer->Contains({"Flushed buffered messages to disk", "count=2"}));
  }
}

TEST_F(DiskBufferTest, FlushRequestsCoalesceAndEmptyTicksWriteNothing) {
  auto c = Config();
  c.FlushInterval = 1;
  auto b = Make(c);
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_TRUE(Files().empty());
  (void)b->Buffer("m1");
  (void)b->Buffer("m2");
  b->Flush();
  b->Flush();
  b->Flush();
  for (int i = 0; i < 100 && BufferFiles().empty(); ++i) std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(b->Count(), 0);
  EXPECT_EQ(BufferedMessagesValue(), 2);
  EXPECT_EQ(BufferedBytesValue(), 4);
}

// Files stay on disk until settled: a crash in mid-file repeats only what the
// last settle had not yet removed.
TEST_F(DiskBufferTest, FilesAreReadBackOldestFirstAndLeaveOnlyWhenSettled) {
  fs::create_directories(dir);
  // A compressed and a plain file interleave by their time stamps.
  WriteFile(dir / "buffer_1700000000000000002-BBBBBBBB.json.gz",
            GzipCompress(EncodeBufferContent(std::vector<std::string>{"c", "d", "e"})).value());
  WriteFile(dir / "buffer_1700000000000000001-AAAAAAAA.json", EncodeBufferContent(std::vector<std::string>{"a", "b"}));
  auto b = Make(Config(6));
  EXPECT_EQ(b->Count(), 0);  // nothing is read into memory at start
  EXPECT_TRUE(writer->Contains({"Buffered notifications found on disk", "files=2"}));
  EXPECT_FALSE(b->Drained());
  auto first = b->TakeNextFile();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(b->Settle(first->path, {"b"}));  // "a" was delivered
  EXPECT_EQ(Content(first->path), (std::vector<std::string>{"b"}));
  auto second = b->TakeNextFile();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->messages, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_FALSE(b->TakeNextFile());  // both taken
  EXPECT_EQ(BufferedMessagesValue(), 4);
  EXPECT_FALSE(b->Close());  // the process ends with both files taken

  std::vector<std::string> got;
  DrainLikeOwner(*Make(Config()), got);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_TRUE(Files().empty());
}

TEST_F(DiskBufferTest, RestartOverTheBoundsReplaysFromDiskInOrderWithNothingLost) {
  // About 2 MB of files from an earlier run against 64 KiB of memory; one
  // file alone is larger than the bound.
  constexpr int64_t kMaxSize = 64 << 10;
  fs::create_directories(dir);
  std::vector<std::string> want;
  for (int f = 0; f < 40; ++f) {
    std::vector<std::string> messages;
    for (int i = 0; i < (f == 5 ? 300 : 100); ++i) {
      std::string m = "old-" + std::to_string(f) + "-" + std::to_string(i) + "-";
      m.resize(500, 'x');
      messages.push_back(m);
      want.push_back(m);
    }
    const std::string name = "buffer_" + std::to_string(1700000000000000000 + f) + "-AAAAAAAA.json";
    const std::string content = EncodeBufferContent(messages);
    if (f % 2 == 0) {
      WriteFile(dir / name, content);
    } else {
      WriteFile(dir / (name + ".gz"), GzipCompress(content).value());
    }
  }
  auto first = Make(Config(0, kMaxSize));
  EXPECT_EQ(first->Size(), 0);
  for (std::string m : {"new-1", "new-2", "new-3"}) {
    (void)first->Buffer(m);
    want.push_back(m);
  }
  first->Flush();
  ASSERT_TRUE(WaitFor([&] { return BufferFiles().size() == 41; }));
  EXPECT_EQ(BufferedMessagesValue(), 3);  // files of an earlier run are not counted

  // The chat server fails in the middle of the eleventh file...
  bool failed = false;
  std::vector<std::string> got = Replay(*first, /*fail_at=*/1234, &failed);
  EXPECT_EQ(got.size(), 1234u);
  EXPECT_TRUE(failed);
  EXPECT_EQ(BufferedMessagesValue(), 3 + 66);  // the new file and the rest of the eleventh
  EXPECT_FALSE(first->Close());

  // ...and the service restarts before it is back.
  auto second = Make(Config(0, kMaxSize));
  DrainLikeOwner(*second, got);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(BufferFiles().empty());
}

TEST_F(DiskBufferTest, LargeQueueIsWrittenAsSeveralFilesInOrder) {
  auto b = Make(Config());
  const auto half = static_cast<size_t>(DiskBuffer::kFileMessageBytes / 2);
  const std::vector<std::string> want = {std::string(half, 'a'), std::string(half, 'b'), "c"};
  for (const auto& m : want) (void)b->Buffer(m);
  EXPECT_FALSE(b->Close());
  auto files = BufferFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(files[1]), R"(["Yw=="])");
  std::vector<std::string> got;
  DrainLikeOwner(*Make(Config()), got);
  EXPECT_EQ(got, want);
}

TEST_F(DiskBufferTest, ReplayStopsAtFailureAndRewritesTheRest) {
  auto b = Make(Config(0, 0, /*compress=*/true));
  (void)b->Buffer("x1");
  b->Flush();
  ASSERT_TRUE(WaitFor([&] { return BufferFiles().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(5));
  for (std::string m : {"m1", "m2", "m3", "m4", "m5"}) (void)b->Buffer(m);
  b->Flush();
  ASSERT_TRUE(WaitFor([&] { return BufferFiles().size() == 2; }));
  ASSERT_EQ(Files().size(), 2u);
  EXPECT_EQ(BufferedMessagesValue(), 6);

  bool failed = false;
  auto got = Replay(*b, /*fail_at=*/3, &failed);  // x1, m1, m2 delivered; m3 fails
  EXPECT_EQ(got, (std::vector<std::string>{"x1", "m1", "m2"}));
  EXPECT_TRUE(failed);
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".gz");  // the rest keeps the file's form
  EXPECT_EQ(Content(files[0]), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_EQ(BufferedMessagesValue(), 3);
  EXPECT_EQ(BufferedBytesValue(), 6);
  EXPECT_FALSE(b->Close());

  got = Replay(*Make(Config()));
  EXPECT_EQ(got, (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_TRUE(Files().empty());
}

TEST_F(DiskBufferTest, ForeignAndCorruptFilesAreReportedAndSkipped) {
  fs::create_directories(dir);
  WriteFile(dir / "buffer_1-a.json", "not json at all");
  WriteFile(dir / "buffer_2-b.json.gz", "not gzip");
  WriteFile(dir / "buffer_3-c.json", "null");
  WriteFile(dir / "buffer_4-d.json", "[]");
  WriteFile(dir / "notes.txt", "keep me");
  WriteFile(dir / "buffer_5-e.json.tmp", R"(["YQ=="])");
  auto b = Make(Config());
  EXPECT_TRUE(Replay(*b).empty());
  EXPECT_TRUE(writer->Contains({"Failed to unmarshal buffer file", "buffer_1-a.json"}));
  EXPECT_TRUE(writer->Contains({"Failed to read buffer file", "buffer_2-b.json.gz"}));
  EXPECT_TRUE(b->Drained());  // what cannot be read does not hold the owner up
  EXPECT_FALSE(b->Close());
  // Empty and null files were taken (and removed); the unreadable ones and
  // foreign names stay where they are.
  std::vector<std::string> names;
  for (const auto& f : Files()) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"buffer_1-a.json", "buffer_2-b.json.gz", "buffer_5-e.json.tmp", "notes.txt"}));

  // The next run reports them again and still delivers the files after them.
  WriteFile(dir / "buffer_9-z.json", R"(["YQ==",{"text":"raw"}])");
  auto c = Make(Config());
  writer->Clear();
  auto got = Replay(*c);
  EXPECT_EQ(got, (std::vector<std::string>{"a", R"({"text":"raw"})"}));
  EXPECT_TRUE(writer->Contains({"Failed to unmarshal buffer file", "buffer_1-a.json"}));
  EXPECT_FALSE(fs::exists(dir / "buffer_9-z.json"));
}

TEST_F(DiskBufferTest, FileThatCannotBeRewrittenKeepsEverything) {
  for (bool compress : {false, true}) {
    fs::remove_all(dir);
    writer->Clear();
    auto earlier = Make(Config(0, 0, compress));
    for (std::string m : {"f1", "f2", "f3"}) (void)earlier->Buffer(m);
    EXPECT_FALSE(earlier->Close());
    auto b = Make(Config(0, 0, compress));
    auto f = b->TakeNextFile();
    ASSERT_TRUE(f);
    fs::create_directory(f->path + ".tmp");  // the rewrite's temporary file cannot be made
    EXPECT_TRUE(b->Settle(f->path, {"f2", "f3"}));
    EXPECT_TRUE(writer->Contains({"Failed to rewrite buffer file remainder, messages may be re-sent", "count=2"}));
    EXPECT_EQ(Content(f->path), (std::vector<std::string>{"f1", "f2", "f3"}));  // a repeat, never a loss
    fs::remove(f->path + ".tmp");
    EXPECT_FALSE(b->Close());
  }
}

TEST_F(DiskBufferTest, SendingGoesOnWhileAFlushWritesAndOrderIsKept) {
  auto settings = std::make_shared<LoggingSettings>();
  settings->level = "debug";
  auto gate = std::make_shared<GateWriter>("Flushed buffered messages to disk");
  auto r = NewDiskBuffer(Config(), Logger::NewWithWriter(settings, gate));
  ASSERT_TRUE(r.ok());
  auto b = std::move(r).value();
  (void)b->Buffer("a");
  (void)b->Buffer("b");
  b->Flush();
  ASSERT_TRUE(gate->WaitReached());  // the flush has written its file and is not done yet
  struct During {
    std::vector<std::string> replayed;
    int64_t count = 0;
    double gauge = 0;
  };
  auto during = std::async(std::launch::async, [&] {
    During d;
    (void)b->Buffer("c");
    d.replayed = Replay(*b);
    d.count = b->Count();
    d.gauge = BufferedMessagesValue();
    return d;
  });
  const bool finished = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate->Release();
  ASSERT_TRUE(finished) << "Buffer or the replay waited for the flush";
  During d = during.get();
  EXPECT_EQ(d.replayed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.count, 1);
  EXPECT_EQ(d.gauge, 1);  // the replayed file left the count
  std::vector<std::string> got = d.replayed;
  EXPECT_TRUE(WaitFor([&] {
    DrainLikeOwner(*b, got);
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(BufferedMessagesValue(), 0);
  EXPECT_FALSE(b->Close());
}

TEST_F(DiskBufferTest, FailedWriteKeepsTheQueueInOrderAndCloseReportsIt) {
  auto b = Make(Config());
  (void)b->Buffer("a");
  (void)b->Buffer("b");
  const fs::path moved = root / "moved";
  fs::rename(dir, moved);
  WriteFile(dir, "not a directory");
  b->Flush();
  ASSERT_TRUE(WaitFor([&] { return writer->Contains({"Failed to write buffer file"}); }));
  (void)b->Buffer("c");
  EXPECT_EQ(b->Count(), 3);
  EXPECT_EQ(BufferedMessagesValue(), 3);
  fs::remove(dir);
  fs::rename(moved, dir);
  EXPECT_FALSE(b->Close());
  auto files = BufferFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Content(files[0]), (std::vector<std::string>{"a", "b", "c"}));

  auto again = Make(Config());
  (void)again->Buffer("d");
  fs::rename(dir, moved);
  WriteFile(dir, "not a directory");
  Error err = again->Close();
  EXPECT_EQ(err.message().rfind("failed to write buffer file " + dir.string() + "/buffer_", 0), 0u) << err.message();
  EXPECT_FALSE(again->Close());  // a second close does nothing
}

TEST_F(DiskBufferTest, RejectedAlertsAreAppendedDurablyAndNeverReplayed) {
  auto b = Make(Config(0, 0, /*compress=*/true));
  const fs::path file = dir / DiskBuffer::kRejectedFileName;
  EXPECT_FALSE(b->Reject(R"({"text":"one"})"));
  EXPECT_FALSE(b->Reject(R"({"text":"two"})"));
  EXPECT_EQ(ReadFile(file), R"(["eyJ0ZXh0Ijoib25lIn0=","eyJ0ZXh0IjoidHdvIn0="])");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Replay(*b).empty());
  EXPECT_FALSE(b->Close());
  auto again = Make(Config());
  EXPECT_EQ(again->Count(), 0);
  EXPECT_TRUE(fs::exists(file));

  // What is already in the file stays byte for byte; a file that is not a
  // JSON array, or is full, is an error and is left alone.
  struct Case {
    std::string before;
    std::string want;  // "" when Reject fails
  };
  const Case cases[] = {
      {"null", R"(["eA=="])"},
      {" [ ]\n", R"(["eA=="])"},
      {"[ {\"text\":\"raw\"} ]\n", R"([ {"text":"raw"} ,"eA=="])"},
      {"not json", ""},
      {"[\"" + std::string(DiskBuffer::kMaxRejectedFileBytes - 4, 'A') + "\"]", ""},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.before);
    Error err = again->Reject("x");
    EXPECT_EQ(!err, !c.want.empty()) << c.before.substr(0, 40) << ": " << err.message();
    EXPECT_EQ(ReadFile(file), c.want.empty() ? c.before : c.want) << c.before.substr(0, 40);
  }
}

TEST_F(DiskBufferTest, DirectoryProblemsFailConstruction) {
  fs::create_directories(root);
  WriteFile(root / "plain-file", "x");
  DiskBufferConfig c = Config();
  c.Directory = (root / "plain-file" / "sub").string();
  auto r = NewDiskBuffer(c, logger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to create buffer directory " + c.Directory + ": ", 0), 0u)
      << r.error().message();

  c.Directory = "/proc/self";  // a directory in which no file can be created, even by root
  r = NewDiskBuffer(c, logger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("buffer directory /proc/self is not writable: ", 0), 0u) << r.error().message();
}

TEST_F(DiskBufferTest, ConcurrentUseLosesNothing) {
  auto c = Config();
  c.FlushInterval = 1;
  auto b = Make(c);
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::thread replayer([&] {
    while (!done) {
      while (auto f = b->TakeNextFile()) {
        for (auto& m : f->messages) {
          if (m.back() % 3 == 0 && m.front() == 't') {
            (void)b->Buffer("r" + m);  // handed back, as a failed post would be
          } else {
            delivered++;
          }
        }
        (void)b->Settle(f->path, {});
      }
      b->Flush();
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)b->Buffer("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& p : producers) p.join();
  std::this_thread::sleep_for(milliseconds(200));
  done = true;
  replayer.join();
  EXPECT_FALSE(b->Close());
  int64_t on_disk = 0;
  for (const auto& f : Files()) on_disk += static_cast<int64_t>(Content(f).size());
  EXPECT_EQ(delivered.load() + on_disk, kThreads * kEach);
}

// Messages taken out and not delivered go back ahead of everything: files
// written before them and the queue. Drained says when nothing waits.
TEST_F(DiskBufferTest, RestoredMessagesAreReplayedFirst) {
  auto b = Make(Config());
  EXPECT_TRUE(b->Drained());
  ASSERT_FALSE(b->Buffer("old-file"));
  b->Flush();
  ASSERT_TRUE(WaitFor([&] { return BufferFiles().size() == 1; }));
  ASSERT_FALSE(b->Buffer("queued"));
  EXPECT_FALSE(b->Drained());
  ASSERT_FALSE(b->Restore({"taken-1", "taken-2"}));
  ASSERT_EQ(BufferFiles().size(), 2u);
  EXPECT_EQ(Content(BufferFiles().front()), (std::vector<std::string>{"taken-1", "taken-2"}));
  // A restored file is written durably at once, never left half-written.
  for (const auto& f : Files()) EXPECT_NE(f.extension(), ".tmp");

  std::vector<std::string> got;
  DrainLikeOwner(*b, got);
  EXPECT_EQ(got, (std::vector<std::string>{"taken-1", "taken-2", "old-file", "queued"}));
  EXPECT_TRUE(b->Drained());
  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(BufferFiles().empty());
}

}  // namespace
}  // namespace vantrel
