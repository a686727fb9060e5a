/*
 * Runs a real control socket in a temporary directory and talks to it as a client, then checks the
 * JSON request format separately without a socket. The fixture's handler echoes each request and
 * counts its calls, so a test can tell a request that was handled from one refused earlier.
 * Well-formed requests go through ControlExchange, while RawExchange sends oversize, unfinished or
 * empty input and shows the exact reply bytes.
 */
#include "control/control_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "output/silence/control_protocol.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A raw client: connects, writes `bytes`, optionally closes its side, reads
// the reply until the server closes (bounded by a receive timeout).
std::string RawExchange(const std::string& path, const std::string& bytes, bool closeWrite) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated; a
  // longer path would be cut off.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  // Ten seconds without data makes recv fail, so a server that never closes cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before everything is written
    off += static_cast<size_t>(n);
  }
  // Shutting down only the write side signals end of input while the reply can still be read.
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  // Both a close (0) and a timeout or error (-1) end the loop, so whatever arrived until then is
  // returned.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/vantrel-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "control.sock").string();
  }
  void TearDown() override {
    // The server goes first because its handler uses this fixture and its socket file lives in the
    // directory removed next.
    socket.reset();
    fs::remove_all(dir);
  }
  void Start(std::chrono::milliseconds deadline = 5s) {
    auto s = ControlSocket::Start(
        path,
        [this](std::string_view request) {
          // The count is atomic because the handler runs while the test thread is blocked in a
          // client call.
          ++handled;
          return "echo:" + std::string(request);
        },
        &ControlErrorReply, nullptr, deadline);
    ASSERT_TRUE(s.ok()) << s.error().message();
    socket = std::move(s).value();
  }

  fs::path dir;
  std::string path;
  std::atomic<int> handled{0};
  std::unique_ptr<ControlSocket> socket;
};

TEST_F(ControlSocketTest, OneRequestPerConnectionWithThePermissionsOfTheGroup) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits; what remains is read and write for owner and group, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  auto reply = ControlExchange(path, "hello", 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "echo:hello");
  // Ended by closing the write side instead of a newline; bytes after the
  // first newline are not a second request.
  EXPECT_EQ(RawExchange(path, "no newline", true), "echo:no newline\n");
  EXPECT_EQ(RawExchange(path, "first\nsecond\n", true), "echo:first\n");
  // One ControlExchange and two raw exchanges make three; "second" would have made it four.
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(ControlSocketTest, OversizeAndUnfinishedRequestsGetAnErrorAndServingGoesOn) {
  Start(300ms);
  // There is no newline and the write side stays open, so the size alone must trigger the refusal.
  const std::string huge(ControlSocket::kMaxRequestBytes + 10, 'x');
  EXPECT_NE(RawExchange(path, huge, false).find("\"error\":\"request larger than 65536 bytes\""), std::string::npos);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(RawExchange(path, "{\"command\":", false).find("request not complete before the deadline"),
            std::string::npos);
  // Three seconds is far above the 300 ms deadline but below both the 5 s default and the client's
  // 10 s timeout, so neither of those can pass for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A client that connects and goes away at once.
  EXPECT_EQ(RawExchange(path, "", true), "echo:\n");
  // Only the empty request reached the handler; the oversize and the unfinished one were refused
  // before it.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(*ControlExchange(path, "still there", 5s), "echo:still there");
}

TEST_F(ControlSocketTest, OnlyADeadSocketIsReplaced) {
  // This server answers "second" instead of an echo, so a reply shows which of the two servers
  // produced it.
  auto startAgain = [this] {
    return ControlSocket::Start(path, [](std::string_view) { return std::string("second"); }, &ControlErrorReply,
                                nullptr);
  };
  // A socket that a process serves is never taken over; it goes on answering.
  Start();
  auto refused = startAgain();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "control socket " + path + " is in use by a running process");
  EXPECT_EQ(*ControlExchange(path, "x", 5s), "echo:x");
  // Destroying the server also removes its file, which the bind below needs, as bind fails on an
  // existing path.
  socket.reset();
  EXPECT_FALSE(fs::exists(path));

  // One left behind by a process that ended without removing it is replaced.
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Binding creates the file and closing the descriptor does not remove it, which leaves a socket
  // nobody listens on.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  ASSERT_TRUE(fs::exists(path));
  auto second = startAgain();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*ControlExchange(path, "x", 5s), "second");
  (*second)->Stop();
  // Stop alone must remove the file, since the object itself is still alive here.
  EXPECT_FALSE(fs::exists(path));

  // Anything else in its place is left alone.
  std::ofstream(path) << "not a socket";
  refused = startAgain();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("exists and is not a socket"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
}

TEST(ControlProtocol, ParsesTheThreeRequestsAndRefusesTheRest) {
  ControlRequest add;
  add.kind = ControlRequest::Kind::kAdd;
  add.silence.Host = "^sw7$";
  add.silence.Comment = "upgrade";
  add.silence.End = "2026-12-18T12:00:00Z";
  ControlRequest expire;
  expire.kind = ControlRequest::Kind::kExpire;
  expire.id = "a1b2c3d4";
  for (const ControlRequest& r : {add, ControlRequest{}, expire}) {
    // Each request is encoded and parsed back, and all fields are compared, so those a command
    // does not use must return with their defaults.
    auto back = ParseControlRequest(EncodeControlRequest(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->kind, r.kind);
    EXPECT_EQ(back->silence, r.silence);
    EXPECT_EQ(back->id, r.id);
  }
  // Each pair holds a request and a fragment its error message must contain, so the rest of the
  // wording may change freely.
  const std::pair<const char*, const char*> bad[] = {
      {"garbage", "invalid JSON"},
      {"[1]", "not a JSON object"},
      {"{}", "no command"},
      {R"({"command":"silence.delete"})", "unknown command \"silence.delete\""},
      {R"({"command":"silence.add"})", "without a silence"},
      {R"({"command":"silence.add","silence":{"id":"x","host":"a"}})", "takes no id"},
      {R"({"command":"silence.add","silence":{"host":1}})", "is not a string"},
      {R"({"command":"silence.expire"})", "without an id"},
      {R"({"command":"silence.list","force":true})", "unknown request key \"force\""},
  };
  for (const auto& [text, error] : bad) {
    auto r = ParseControlRequest(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find(error), std::string::npos) << text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace vantrel
