// The configuration record and its loading. LoadConfig builds a Config from
// built-in defaults, the YAML file, `.env` and the process environment (in
// rising precedence) and validates it; ReloadConfig does the same but refuses
// when no file exists. The values of `.env` stay in the loader: the process
// environment is only read, never changed. Called from one thread at a time
// (start-up, then the reload task).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/warnings.h"
#include "core/dynamic_value.h"
#include "core/error.h"

namespace vantrel {

// Syslog over TLS (octet-counted frames inside TLS) on ListenAddress.
struct TLSConfig {
  int64_t Port = 0;  // 0: off
  std::string CertFile;
  std::string KeyFile;
  // When set, a client must present a certificate signed by one of these CAs.
  std::string ClientCAFile;
  std::string MinVersion = "1.2";  // "1.2" or "1.3"
};

struct ServerConfig {
  std::string ListenAddress = "::";
  int64_t Port = 601;
  // Syslog over UDP (one datagram, one message) on ListenAddress; 0: off.
  int64_t UDPPort = 0;
  int64_t ReadTimeoutSeconds = 300;
  int64_t WriteTimeoutSeconds = 30;
  int64_t KeepAliveSeconds = 60;
  int64_t MaxMessageSize = 65536;
  int64_t MaxConnections = 1000;
  // "rfc5424", or "auto": a message that is not RFC 5424 is read as BSD syslog.
  std::string SyslogFormat = "rfc5424";
  // "octet-counted", or "auto": a TCP connection whose first byte is "<"
  // sends one message per line.
  std::string Framing = "octet-counted";
  TLSConfig TLS;
};

struct AggregationConfig {
  bool Enabled = false;
  int64_t WindowSeconds = 60;
  int64_t Threshold = 5;
  int64_t SummaryIntervalSeconds = 300;
  int64_t QuietSeconds = 600;
};

struct ChannelMapping {
  std::string Plugin;
  std::string Pattern;
  std::string Severity;
  std::string Channel;
};

struct RocketChatConfig {
  AggregationConfig Aggregation;
  bool Enabled = false;
  std::string URL;
  std::string WebhookURL;
  std::string AuthToken;
  std::string UserID;
  std::string DefaultChannel = "#vantrel-alerts";
  std::string Alias = "vantrel";
  int64_t Timeout = 10;
  int64_t RateLimitPerSec = 5;
  bool BufferEnabled = true;
  std::string BufferDirectory;  // empty: <state_directory>/rocketchat_buffer
  int64_t BufferMaxSize = 104857600;
  int64_t BufferMaxCount = 100000;
  int64_t BufferFlushSeconds = 5;
  bool BufferCompression = true;
  int64_t FlushInterval = 30;
  int64_t MaxInFlight = 4;                  // posts under way at once, for different channels
  int64_t QueueSize = 10000;                // notifications held in memory before the disk buffer takes them
  int64_t QueueMaxBytes = 16777216;         // the same bound in bytes (16 MiB)
  int64_t DeliveryLagWarningSeconds = 60;   // /health says "degraded" past this delivery lag
  // Added to an alert's post when its recovery arrives (REST only), e.g.
  // ":white_check_mark:"; empty: no reaction.
  std::string ResolvedReaction;
  std::vector<ChannelMapping> ChannelMappings;
};

// The Alertmanager output: every alert goes to each of `URLs` (the peers of
// one Alertmanager cluster), as Prometheus sends its alerts.
struct AlertmanagerConfig {
  bool Enabled = false;
  std::vector<std::string> URLs;  // base addresses, e.g. "http://am1:9093"
  int64_t Timeout = 10;           // seconds per post
  int64_t ResendInterval = 60;    // seconds between sends of a firing alert
  int64_t EventTTL = 300;         // seconds a one-shot alert stays firing
  std::map<std::string, std::string> ExternalLabels;
  // HTTP Basic authentication or a bearer token, not both; secrets also from
  // the environment.
  std::string Username;
  std::string Password;
  std::string BearerToken;
  std::string TLSCAFile;    // trust these CAs instead of the system's
  std::string TLSCertFile;  // client certificate (with TLSKeyFile)
  std::string TLSKeyFile;
  bool BufferEnabled = true;
  std::string BufferDirectory;  // empty: <state_directory>/alertmanager_buffer
  int64_t BufferFlushSeconds = 5;  // the longest an alert waits in memory before its buffer writes it
  int64_t FlushInterval = 30;   // longest pause between tries while a peer fails
  int64_t MaxInFlight = 4;
  int64_t QueueSize = 10000;
  int64_t QueueMaxBytes = 16777216;
};

struct MetricsConfig {
  bool Enabled = true;
  std::string ListenAddress;  // "": every address
  int64_t Port = 9090;
  std::string Path = "/metrics";
  std::string ProfilingListen;
  // HTTP Basic authentication of the metrics page: both set, or neither.
  std::string BasicAuthUsername;
  std::string BasicAuthPasswordHash;  // crypt(3): bcrypt or yescrypt
  bool BasicAuthMetrics = true;       // false: /metrics stays open
  bool StatusPage = true;             // the page at "/" and the JSON API under /api/v1/
};

struct LoggingConfig {
  std::string Level = "info";
  std::string Format = "text";
  std::string Output = "stdout";
  std::string FilePath;
  std::map<std::string, std::string> ComponentLevels;
};

struct PluginConfig {
  std::string ID;
  std::string Type;
  bool Enabled = false;
  ValueMap Config;  // the plugin's own settings, keys lower-cased
};

// A silence: notifications that match every given matcher are held back
// while it is active. Either Start/End (RFC 3339; an empty Start: active
// from the beginning) or a weekly window (Days, From, To, TimeZone). Checked
// and compiled by the silences (output/silence/), not by the loader.
struct SilenceConfig {
  std::string ID;  // run-time silences: given by the service; configuration: empty
  std::string Comment;
  std::string Host;  // regex
  std::string Plugin;
  std::string Rule;
  std::string Channel;
  std::string Text;  // regex
  std::string Start;
  std::string End;
  std::vector<std::string> Days;  // "mon" ... "sun" (or full names)
  std::string From;               // "HH:MM"
  std::string To;                 // "HH:MM", "24:00" for the end of the day
  std::string TimeZone;           // e.g. "Europe/Berlin"; empty: UTC
  friend bool operator==(const SilenceConfig&, const SilenceConfig&) = default;
};

struct Config {
  // Where the service keeps what it must remember across restarts (the open
  // alerts, run-time silences, firing Alertmanager alerts, link states, the
  // outputs' disk buffers, the control socket, the lock); every default path
  // of these derives from it.
  std::string StateDirectory = "/var/lib/vantrel";
  ServerConfig Server;
  RocketChatConfig RocketChat;
  AlertmanagerConfig Alertmanager;
  MetricsConfig Metrics;
  LoggingConfig Logging;
  std::vector<PluginConfig> Plugins;
  // The Unix socket of `vantrel silence`; empty: <StateDirectory>/control.sock.
  std::string ControlSocket;
  std::vector<SilenceConfig> Silences;
};

// Prometheus's rule for label names: [a-zA-Z_][a-zA-Z0-9_]*.
bool ValidLabelName(std::string_view name);

// The control socket's path: ControlSocket, or control.sock in the state directory.
std::string ControlSocketPath(const Config& config);

// Builds and validates the configuration. `path` empty: search "config.<ext>"
// in "." then "/etc/vantrel/"; no file found is not an error. A
// `server.max_message_size` of 0 or less becomes the default. On success
// `warnings` (when given) receives the mistakes that loading tolerated: keys
// of the file that no field names (plugin settings are left to the plugin
// types) and values replaced by a default, in file order then field order.
Result<Config> LoadConfig(const std::string& path, std::vector<ConfigWarning>* warnings = nullptr);
// As LoadConfig, but a missing file (also in the default places) is an error.
Result<Config> ReloadConfig(const std::string& path, std::vector<ConfigWarning>* warnings = nullptr);
// Cross-field checks; the first failure.
Error ValidateConfig(const Config& config);
// Writes the starting configuration file at `path` unless something exists there.
Error CreateDefaultConfig(const std::string& path);

}  // namespace vantrel
