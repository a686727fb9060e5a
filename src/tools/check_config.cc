#include "tools/check_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "intake/tls.h"
#include "metrics/basic_auth.h"
#include "output/manager.h"
#include "output/alertmanager/alertmanager_output.h"
#include "output/rocketchat/rocketchat_output.h"
#include "output/silence/silencer.h"
#include "plugins/factory.h"
#include "plugins/registry.h"
#include "tools/tool_support.h"

namespace vantrel {
namespace {

// The nearest existing directory at or above `dir` ("." for a relative path
// without one).
std::string NearestExisting(std::string dir) {
  while (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
    const std::string parent = DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return dir.empty() ? "." : dir;
}

// Whether files (or directories) can be made in the existing directory
// `dir`. An unnamed temporary file answers for read-only mounts and for root
// as well; where the file system has none, the permission bits answer.
Error CanCreateIn(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return SystemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SystemError("create in", dir, ENOTDIR);
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Error();
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return SystemError("create in", dir, errno);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return SystemError("create in", dir, errno);
  return Error();
}

// A file the service writes: an existing one must be readable and
// writable; otherwise its directory must exist or be creatable.
Error CheckWritableFile(const std::string& key, const std::string& path) {
  if (path.empty()) return Error();
  if (::access(path.c_str(), F_OK) == 0) {
    if (::access(path.c_str(), R_OK | W_OK) != 0) return Error::Wrap(key, SystemError("open", path, errno));
    return Error();
  }
  if (Error e = CanCreateIn(NearestExisting(DirName(path)))) return Error::Wrap(key, e);
  return Error();
}

Error CheckWritableDirectory(const std::string& key, const std::string& dir) {
  if (dir.empty()) return Error();
  if (Error e = CanCreateIn(NearestExisting(dir))) return Error::Wrap(key, e);
  return Error();
}

// The state directory, created when missing, must take a file: one is
// written and removed. Its lock is not taken: the check may run beside the
// service.
Error CheckStateDirectory(const std::string& dir) {
  if (Error e = MakeDirs(dir, 0750)) return Error::Wrap("state_directory", e);
  const std::string probe = JoinPath(dir, ".check-config-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap("state_directory", SystemError("create", probe, errno));
  const bool written = ::write(fd, "x", 1) == 1;
  const int err = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) return Error::Wrap("state_directory", SystemError("write", probe, err));
  return Error();
}

// "https://user:secret@chat.example.com:8443/hooks/abc/def" -> "chat.example.com:8443".
std::string HostOf(const std::string& url) {
  std::string rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

std::string ServerSummary(const ServerConfig& s) {
  std::string line = "server: tcp " + s.ListenAddress + " port " + std::to_string(s.Port) + " (framing " + s.Framing +
                     ", syslog_format " + s.SyslogFormat + ", max " + std::to_string(s.MaxConnections) +
                     " connections, messages up to " + std::to_string(s.MaxMessageSize) + " bytes)";
  line += s.UDPPort > 0 ? ", udp port " + std::to_string(s.UDPPort) : ", udp off";
  if (s.TLS.Port > 0) {
    line += ", tls port " + std::to_string(s.TLS.Port) + " (TLS " + s.TLS.MinVersion + "+, " +
            (s.TLS.ClientCAFile.empty() ? "no client certificates" : "client certificates required") + ")";
  } else {
    line += ", tls off";
  }
  return line;
}

// "metrics: 127.0.0.1:9090, path /metrics (password), /health, /ready".
std::string MetricsSummary(const MetricsConfig& m) {
  if (!m.Enabled) return "metrics: disabled";
  std::string auth;
  if (!m.BasicAuthUsername.empty()) auth = m.BasicAuthMetrics ? " (password)" : " (open; password unused)";
  return "metrics: " + (m.ListenAddress.empty() ? std::string("every address") : m.ListenAddress) + " port " +
         std::to_string(m.Port) + ", path " + m.Path + auth + ", /health, /ready";
}

std::string ChatSummary(const RocketChatConfig& r, const std::string& bufferDirectory) {
  if (!r.Enabled) return "rocketchat: disabled (alerts are not posted)";
  std::string line = "rocketchat: ";
  line += r.WebhookURL.empty() ? "REST API on " + HostOf(r.URL) : "incoming webhook on " + HostOf(r.WebhookURL);
  line += ", default channel " + r.DefaultChannel + ", " + std::to_string(r.RateLimitPerSec) + " posts/s";
  // 0 stands for the defaults.
  const RocketChatConfig defaults;
  line += ", " + std::to_string(r.MaxInFlight > 0 ? r.MaxInFlight : defaults.MaxInFlight) + " posts at once, " +
          std::to_string(r.QueueSize > 0 ? r.QueueSize : defaults.QueueSize) + " alerts queued in memory";
  line += r.BufferEnabled ? ", disk buffer " + bufferDirectory : ", no disk buffer";
  if (!r.ResolvedReaction.empty()) {
    line += r.WebhookURL.empty() ? ", recovered alerts get " + r.ResolvedReaction
                                 : ", resolved_reaction unused (a webhook has no message ids)";
  }
  const AggregationConfig& a = r.Aggregation;
  line += a.Enabled ? ", storm aggregation at " + std::to_string(a.Threshold) + " per " +
                          std::to_string(a.WindowSeconds) + " s"
                    : ", no storm aggregation";
  return line;
}

std::string AlertmanagerSummary(const AlertmanagerConfig& a) {
  if (!a.Enabled) return "alertmanager: disabled";
  std::string line = "alertmanager: " + std::to_string(a.URLs.size()) + (a.URLs.size() == 1 ? " peer (" : " peers (");
  for (size_t i = 0; i < a.URLs.size(); ++i) line += (i > 0 ? ", " : "") + HostOf(a.URLs[i]);
  line += "), resend every " + std::to_string(a.ResendInterval) + " s, events for " + std::to_string(a.EventTTL) + " s";
  if (!a.BearerToken.empty()) line += ", bearer token";
  if (!a.Username.empty()) line += ", basic auth as " + a.Username;
  if (!a.ExternalLabels.empty()) {
    line += ", labels";
    for (const auto& [name, value] : a.ExternalLabels) line += " " + name + "=" + value;
  }
  return line;
}

// The plugins as start-up builds them, without their state files; their
// summary lines go to `lines`.
Error CheckPlugins(const Config& cfg, std::vector<std::string>& lines) {
  auto registry = std::make_shared<Registry>(Logger::Discard());
  Factory factory(registry.get(), Logger::Discard(), PluginServices{nullptr, nullptr, true, nullptr, cfg.StateDirectory});
  if (Error e = registry->ValidatePluginConfigs(cfg.Plugins)) return e;
  for (const PluginConfig& entry : cfg.Plugins) {
    if (!entry.Enabled) {
      lines.push_back("plugin " + entry.ID + " (" + entry.Type + "): disabled");
      continue;
    }
    auto plugin = factory.CreatePlugin(entry);
    if (!plugin.ok()) return Error::Wrap("failed to create plugin " + entry.ID, plugin.error());
    if (Error e = (*plugin)->Initialize(CallContext::Background(), entry, Logger::Discard())) {
      return Error::Wrap("failed to initialize plugin " + entry.ID, e);
    }
    const PluginStatus status = (*plugin)->Status(0);
    lines.push_back("plugin " + entry.ID + " (" + entry.Type + "): " + status.summary);
    for (const std::string& file : status.stateFiles) {
      if (Error e = CheckWritableFile("plugin " + entry.ID + " state_file", file)) return e;
    }
    (void)(*plugin)->Shutdown(CallContext::Background());
  }
  if (cfg.Plugins.empty()) lines.push_back("plugins: none (messages are received and dropped)");
  return Error();
}

// The configured silences, compiled as start-up compiles them.
std::string SilencesSummary(const Config& cfg, std::vector<Error>& errors) {
  auto compiled = CompileConfiguredSilences(cfg.Silences);
  if (!compiled.ok()) {
    errors.push_back(compiled.error());
    return "silences: refused";
  }
  int64_t weekly = 0;
  for (const auto& s : *compiled) weekly += s->Weekly() ? 1 : 0;
  return "silences: " + std::to_string(compiled->size()) + " configured (" + std::to_string(weekly) +
         " weekly), control socket " + ControlSocketPath(cfg);
}

}  // namespace

int RunCheckConfig(const std::string& configPath, std::ostream& out, std::ostream& err) {
  int warnings = 0;
  auto loaded = LoadToolConfig(configPath, err, &warnings);
  if (!loaded) {
    out << "configuration refused\n";
    return 1;
  }
  const Config& cfg = *loaded;
  std::vector<Error> errors;
  std::vector<std::string> lines;
  lines.push_back(ServerSummary(cfg.Server));
  if (cfg.Server.TLS.Port > 0) {
    if (auto tls = TLSContext::Load(cfg.Server.TLS); !tls.ok()) errors.push_back(tls.error());
  }
  if (Error e = CheckPlugins(cfg, lines)) errors.push_back(e);
  // Built as start-up builds it: every mapping compiled, the address checked.
  const RocketChatOutputConfig chat = RocketChatOutputConfigFrom(cfg);
  lines.push_back(ChatSummary(cfg.RocketChat, chat.BufferDirectory));
  if (cfg.RocketChat.Enabled) {
    if (Error e = CheckRocketChatOutputConfig(chat, ToolLogger()->ForComponent("output"))) {
      errors.push_back(Error::Wrap("rocketchat", e));
    }
  }
  if (cfg.RocketChat.Enabled && cfg.RocketChat.BufferEnabled) {
    if (Error e = CheckWritableDirectory("rocketchat.buffer_directory", chat.BufferDirectory)) errors.push_back(e);
  }
  lines.push_back(AlertmanagerSummary(cfg.Alertmanager));
  if (cfg.Alertmanager.Enabled) {
    const AlertmanagerOutputConfig am = AlertmanagerOutputConfigFrom(cfg);
    if (Error e = CheckAlertmanagerOutputConfig(am)) errors.push_back(e);
    if (am.BufferEnabled) {
      if (Error e = CheckWritableDirectory("alertmanager.buffer_directory", am.BufferDirectory)) errors.push_back(e);
    }
  }
  lines.push_back(SilencesSummary(cfg, errors));
  lines.push_back("state directory " + cfg.StateDirectory);
  if (Error e = CheckStateDirectory(cfg.StateDirectory)) errors.push_back(e);
  lines.push_back(MetricsSummary(cfg.Metrics));
  if (cfg.Metrics.Enabled && !cfg.Metrics.BasicAuthUsername.empty()) {
    auto auth = metrics_http::BasicAuth::New(cfg.Metrics.BasicAuthUsername, cfg.Metrics.BasicAuthPasswordHash);
    if (!auth.ok()) errors.push_back(auth.error());
  }
  lines.push_back("logging: level " + cfg.Logging.Level + ", " + cfg.Logging.Format + " to " + cfg.Logging.Output +
                  (cfg.Logging.Output == "file" ? " " + cfg.Logging.FilePath : ""));
  if (cfg.Logging.Output == "file") {
    if (Error e = CheckWritableFile("logging.file_path", cfg.Logging.FilePath)) errors.push_back(e);
  }

  for (const std::string& line : lines) out << line << "\n";
  for (const Error& e : errors) err << "error: " << e.message() << "\n";
  if (!errors.empty()) {
    out << "configuration refused: " << errors.size() << (errors.size() == 1 ? " error" : " errors") << "\n";
    return 1;
  }
  out << "configuration OK" << (warnings > 0 ? " (" + std::to_string(warnings) + " warnings)" : "") << "\n";
  return 0;
}

}  // namespace vantrel
