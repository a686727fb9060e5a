/*
 * Helpers around a cpp-httplib server: options for its listening socket, a background thread for
 * its accept loop, and gzip negotiation and compression for replies. The server must already be
 * bound when ServeInBackground gets it, since the thread only runs listen_after_bind. The helpers
 * keep no state between calls.
 */
#include "metrics/http_util.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "core/thread_entry.h"

namespace vantrel::metrics_http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void ListenSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Stays 0 when the family cannot be read, so IPV6_V6ONLY is then left alone.
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // After the last item the header becomes empty, which ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string_view coding = item;
    std::string_view params;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      coding = item.substr(0, semi);
      params = item.substr(semi + 1);
    }
    coding = Trim(coding);
    if (!EqualFoldAscii(coding, "gzip") && coding != "*") continue;
    double q = 1;
    params = Trim(params);
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      // strtod needs a terminated string, which a view is not. Text that is no number gives 0 and
      // so counts as a refusal: "br, gzip;q=0.5" is accepted at gzip, "gzip;q=x" is not.
      std::string value(Trim(params.substr(2)));
      q = std::strtod(value.c_str(), nullptr);
    }
    if (q > 0) return true;
  }
  return false;
}

void DropAcceptEncoding(const httplib::Request& req) {
  // The server's request object is not const; only the handler's view of it is.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// `server` is held by reference and must outlive the thread; the caller must join the returned
// thread. `on_end` runs on that thread.
std::thread ServeInBackground(httplib::Server& server, std::function<void(bool ok)> on_end) {
  // Shared because the thread may set it after this function has returned. Without it, a listen
  // that fails at once would leave the wait below looping forever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&server, on_end = std::move(on_end), ended] {
    bool ok = false;
    RunGuarded([&] { ok = server.listen_after_bind(); }, [](std::string_view) {});  // reported by on_end(false)
    ended->store(true);
    on_end(ok);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

std::string BindErrorText(int err) {
  return "bind: " + (err != 0 ? SystemErrorText(err) : std::string("cannot listen"));
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: write a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: cannot initialise the compressor");
  }
  std::string out;
  // Sized for the worst case, so the single Z_FINISH call below can finish.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression did not finish");
  out.resize(written);
  return out;
}

}  // namespace vantrel::metrics_http
