// Drives the built vantrel binary from outside, as an operator's shell would:
// runs it in a chosen working directory with a chosen environment, collects
// its standard output and error, sends it signals and waits for its exit.
// Also small loopback helpers: free TCP ports, an HTTP GET, a temporary
// directory. Header-only, for the system tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net_util.h"

extern char** environ;

namespace vantrel::systest {

using testsupport::FreePort;

inline std::string BinaryPath() { return VANTREL_BINARY; }

// A syslog port and a metrics port for one run of the service, both free a
// moment ago.
struct Ports {
  int syslog = FreePort();
  int metrics = FreePort();
};

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantrel-system-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// A plain HTTP/1.0 GET on 127.0.0.1; returns the whole reply ("" on failure).
inline std::string HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// Sends `bytes` on one new TCP connection to 127.0.0.1:`port` and closes it;
// false when it could not connect or the peer closed before all was sent.
inline bool SendRaw(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t off = 0; ok && off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// `message` in an octet-counted frame.
inline std::string OctetFrame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

// One run of the binary. Output is read on background threads so the child
// never blocks on a full pipe.
class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::string cwd;
    // Variables set (or, with nullopt, removed) on top of the test's
    // environment. STATE_DIRECTORY defaults to <cwd>/state.
    std::map<std::string, std::optional<std::string>> env;
    // Another program to run instead of the service (a real syslog sender).
    std::string program = "";
  };

  explicit ServiceProcess(Options opts) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      // The service's own variables come only from the test.
      const bool service_var = name.rfind("SERVER_", 0) == 0 || name.rfind("ROCKETCHAT_", 0) == 0 ||
                               name.rfind("METRICS_", 0) == 0 || name.rfind("LOG_", 0) == 0 ||
                               name.rfind("ALERTMANAGER_", 0) == 0 ||
                               name == "STATE_DIRECTORY";
      if (opts.env.count(name) == 0 && !service_var) envs.push_back(kv);
    }
    for (const auto& [name, value] : opts.env) {
      if (value) envs.push_back(name + "=" + *value);
    }
    // What the service keeps across restarts stays in the test's directory,
    // unless the test chooses (the state directory of a real host is shared).
    if (opts.program.empty() && !opts.cwd.empty() && opts.env.count("STATE_DIRECTORY") == 0) {
      envs.push_back("STATE_DIRECTORY=" + opts.cwd + "/state");
    }
    std::vector<std::string> argv_s = {opts.program.empty() ? BinaryPath() : opts.program};
    argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
      // The test runner may have signals blocked or ignored; start clean.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }

  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signo) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, signo);
  }

  // Waits for the exit; the exit status, or -signal when killed by a signal,
  // or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Output is complete once the pipes report end of file.
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    return status_;
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until standard output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || eof_ == 2; }) &&
           out_.find(text) != std::string::npos;
  }
  // Waits until a line of standard output contains every one of `parts`.
  bool WaitForLine(std::initializer_list<std::string> parts, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    auto has = [&] { return HasLineLocked(parts); };
    return cv_.wait_for(lock, timeout, [&] { return has() || eof_ == 2; }) && has();
  }
  bool HasLine(std::initializer_list<std::string> parts) const {
    std::lock_guard lock(mu_);
    return HasLineLocked(parts);
  }

 private:
  bool HasLineLocked(std::initializer_list<std::string> parts) const {
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ++eof_;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  mutable std::mutex mu_;  // guards out_, err_, eof_
  mutable std::condition_variable cv_;
  std::string out_, err_;
  int eof_ = 0;
  std::vector<std::thread> readers_;
};

// Runs the binary to completion (at most `timeout`).
struct RunResult {
  std::optional<int> status;
  std::string out, err;
};
inline RunResult RunToEnd(ServiceProcess::Options opts,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ServiceProcess p(std::move(opts));
  RunResult r;
  r.status = p.Wait(timeout);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace vantrel::systest
