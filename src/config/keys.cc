/*
 * Holds the table that ties a dotted configuration path to its name in the environment, its Config
 * field, a description and flags, and derives display texts from its rows. VT_FIELD stores both
 * the member's spelling and a captureless lambda returning a reference to that member, so a row
 * can reach the field in whichever Config it is handed. VT_OWN_READER stores the spelling with an
 * empty accessor, and the member it names need not exist in Config. Code that walks the rows, such
 * as the writer of the default file, gets them from Keys, while DefaultText and EnvFieldName work
 * on a single row.
 */
#include "config/keys.h"

#include <type_traits>

namespace vantrel::config_internal {
namespace {

// The field `member` of a Config, e.g. VT_FIELD(Server.TLS.Port).
#define VT_FIELD(member) \
  Field { #member, +[](Config& c) -> auto& { return c.member; } }
// A key read by its own reader in config.cc, or a retired one.
#define VT_OWN_READER(member) \
  Field { #member, FieldRef() }

// clang-format off
const Key kKeys[] = {
    {"state_directory", "STATE_DIRECTORY", VT_FIELD(StateDirectory), "where the service keeps what it must remember across restarts", kInitFile},
    {"control_socket", "CONTROL_SOCKET", VT_FIELD(ControlSocket), "the Unix socket of `vantrel silence`", 0, "<state_directory>/control.sock"},
    {"silences", "", VT_OWN_READER(Silences), "configured silences"},

    {"server.listen_address", "SERVER_LISTEN_ADDRESS", VT_FIELD(Server.ListenAddress), "address to listen on", kInitFile},
    {"server.port", "SERVER_PORT", VT_FIELD(Server.Port), "TCP port", kInitFile},
    {"server.udp_port", "SERVER_UDP_PORT", VT_FIELD(Server.UDPPort), "UDP port; 0: off"},
    {"server.read_timeout", "SERVER_READ_TIMEOUT", VT_FIELD(Server.ReadTimeoutSeconds), "idle seconds before a connection is closed; 0: never"},
    {"server.write_timeout", "SERVER_WRITE_TIMEOUT", VT_FIELD(Server.WriteTimeoutSeconds), "kept for compatibility, unused"},
    {"server.keepalive", "SERVER_KEEPALIVE", VT_FIELD(Server.KeepAliveSeconds), "TCP keep-alive period of connections"},
    {"server.max_message_size", "SERVER_MAX_MESSAGE_SIZE", VT_FIELD(Server.MaxMessageSize), "largest accepted frame in bytes"},
    {"server.max_connections", "SERVER_MAX_CONNECTIONS", VT_FIELD(Server.MaxConnections), "open connections at most"},
    {"server.syslog_format", "SERVER_SYSLOG_FORMAT", VT_FIELD(Server.SyslogFormat), "rfc5424, or auto (BSD syslog too)"},
    {"server.framing", "SERVER_FRAMING", VT_FIELD(Server.Framing), "TCP framing: octet-counted, or auto (lines too)"},
    {"server.tls.port", "SERVER_TLS_PORT", VT_FIELD(Server.TLS.Port), "syslog over TLS; 0: off"},
    {"server.tls.cert_file", "SERVER_TLS_CERT_FILE", VT_FIELD(Server.TLS.CertFile), "server certificate (PEM)"},
    {"server.tls.key_file", "SERVER_TLS_KEY_FILE", VT_FIELD(Server.TLS.KeyFile), "its private key (PEM)"},
    {"server.tls.client_ca_file", "SERVER_TLS_CLIENT_CA_FILE", VT_FIELD(Server.TLS.ClientCAFile), "CAs a client certificate must be signed by"},
    {"server.tls.min_version", "SERVER_TLS_MIN_VERSION", VT_FIELD(Server.TLS.MinVersion), "1.2 or 1.3"},

    {"rocketchat.aggregation.enabled", "", VT_FIELD(RocketChat.Aggregation.Enabled), "fold alert storms"},
    {"rocketchat.aggregation.window_seconds", "", VT_FIELD(RocketChat.Aggregation.WindowSeconds), "the window a storm is counted in"},
    {"rocketchat.aggregation.threshold", "", VT_FIELD(RocketChat.Aggregation.Threshold), "alerts within the window that make a storm"},
    {"rocketchat.aggregation.summary_interval_seconds", "", VT_FIELD(RocketChat.Aggregation.SummaryIntervalSeconds), "seconds between storm summaries"},
    {"rocketchat.aggregation.quiet_seconds", "", VT_FIELD(RocketChat.Aggregation.QuietSeconds), "quiet seconds that end a storm"},
    {"rocketchat.enabled", "ROCKETCHAT_ENABLED", VT_FIELD(RocketChat.Enabled), "post alerts to Rocket.Chat", kInitFile, "", "true"},
    {"rocketchat.url", "ROCKETCHAT_URL", VT_FIELD(RocketChat.URL), "server address for the REST API"},
    {"rocketchat.webhook_url", "ROCKETCHAT_WEBHOOK_URL", VT_FIELD(RocketChat.WebhookURL), "incoming-webhook address", kInitFile},
    {"rocketchat.auth_token", "ROCKETCHAT_AUTH_TOKEN", VT_FIELD(RocketChat.AuthToken), "API token"},
    {"rocketchat.user_id", "ROCKETCHAT_USER_ID", VT_FIELD(RocketChat.UserID), "API user id"},
    {"rocketchat.default_channel", "ROCKETCHAT_DEFAULT_CHANNEL", VT_FIELD(RocketChat.DefaultChannel), "channel when routing finds none", kInitFile},
    {"rocketchat.alias", "ROCKETCHAT_ALIAS", VT_FIELD(RocketChat.Alias), "sender name shown in chat", kInitFile},
    {"rocketchat.timeout", "ROCKETCHAT_TIMEOUT", VT_FIELD(RocketChat.Timeout), "seconds per post", kInitFile},
    {"rocketchat.rate_limit_per_sec", "ROCKETCHAT_RATE_LIMIT", VT_FIELD(RocketChat.RateLimitPerSec), "posts per second", kInitFile},
    {"rocketchat.buffer_enabled", "ROCKETCHAT_BUFFER_ENABLED", VT_FIELD(RocketChat.BufferEnabled), "keep undelivered alerts on disk", kInitFile},
    {"rocketchat.buffer_directory", "ROCKETCHAT_BUFFER_DIRECTORY", VT_FIELD(RocketChat.BufferDirectory), "where", 0, "<state_directory>/rocketchat_buffer"},
    {"rocketchat.buffer_max_size", "ROCKETCHAT_BUFFER_MAX_SIZE", VT_FIELD(RocketChat.BufferMaxSize), "buffer bytes at most", kInitFile | kEnv64},
    {"rocketchat.buffer_max_count", "ROCKETCHAT_BUFFER_MAX_COUNT", VT_FIELD(RocketChat.BufferMaxCount), "buffered alerts at most", kInitFile},
    {"rocketchat.buffer_flush_seconds", "ROCKETCHAT_BUFFER_FLUSH_SECONDS", VT_FIELD(RocketChat.BufferFlushSeconds), "the longest an undelivered alert stays in memory only", kInitFile},
    {"rocketchat.buffer_compression", "ROCKETCHAT_BUFFER_COMPRESSION", VT_FIELD(RocketChat.BufferCompression), "gzip the buffer files", kInitFile},
    {"rocketchat.flush_interval", "ROCKETCHAT_FLUSH_INTERVAL", VT_FIELD(RocketChat.FlushInterval), "longest pause between tries while the chat server fails", kInitFile},
    {"rocketchat.max_in_flight", "ROCKETCHAT_MAX_IN_FLIGHT", VT_FIELD(RocketChat.MaxInFlight), "posts under way at once, each to a different channel"},
    {"rocketchat.queue_size", "ROCKETCHAT_QUEUE_SIZE", VT_FIELD(RocketChat.QueueSize), "alerts held in memory for delivery"},
    {"rocketchat.queue_max_bytes", "ROCKETCHAT_QUEUE_MAX_BYTES", VT_FIELD(RocketChat.QueueMaxBytes), "the same bound in bytes", kEnv64},
    {"rocketchat.delivery_lag_warning_seconds", "ROCKETCHAT_DELIVERY_LAG_WARNING_SECONDS", VT_FIELD(RocketChat.DeliveryLagWarningSeconds), "delivery lag past which /health says degraded"},
    {"rocketchat.resolved_reaction", "ROCKETCHAT_RESOLVED_REACTION", VT_FIELD(RocketChat.ResolvedReaction), "emoji added to a post when its recovery arrives"},
    {"rocketchat.channel_mappings", "", VT_OWN_READER(RocketChat.ChannelMappings), "routing rules {plugin, pattern, severity, channel}"},

    {"alertmanager.enabled", "ALERTMANAGER_ENABLED", VT_FIELD(Alertmanager.Enabled), "post alerts to Alertmanager"},
    {"alertmanager.urls", "ALERTMANAGER_URLS", VT_FIELD(Alertmanager.URLs), "the peers of one Alertmanager cluster"},
    {"alertmanager.timeout", "ALERTMANAGER_TIMEOUT", VT_FIELD(Alertmanager.Timeout), "seconds per post"},
    {"alertmanager.resend_interval", "ALERTMANAGER_RESEND_INTERVAL", VT_FIELD(Alertmanager.ResendInterval), "seconds between sends of a firing alert"},
    {"alertmanager.event_ttl", "ALERTMANAGER_EVENT_TTL", VT_FIELD(Alertmanager.EventTTL), "seconds a one-shot alert stays firing"},
    {"alertmanager.external_labels", "", VT_FIELD(Alertmanager.ExternalLabels), "labels added to every alert that lacks them"},
    {"alertmanager.username", "ALERTMANAGER_USERNAME", VT_FIELD(Alertmanager.Username), "HTTP Basic authentication user"},
    {"alertmanager.password", "ALERTMANAGER_PASSWORD", VT_FIELD(Alertmanager.Password), "its password"},
    {"alertmanager.bearer_token", "ALERTMANAGER_BEARER_TOKEN", VT_FIELD(Alertmanager.BearerToken), "or a bearer token"},
    {"alertmanager.tls.ca_file", "", VT_FIELD(Alertmanager.TLSCAFile), "CAs trusted instead of the system's"},
    {"alertmanager.tls.cert_file", "", VT_FIELD(Alertmanager.TLSCertFile), "client certificate"},
    {"alertmanager.tls.key_file", "", VT_FIELD(Alertmanager.TLSKeyFile), "its private key"},
    {"alertmanager.buffer_enabled", "", VT_FIELD(Alertmanager.BufferEnabled), "keep undelivered alerts on disk, per peer"},
    {"alertmanager.buffer_directory", "ALERTMANAGER_BUFFER_DIRECTORY", VT_FIELD(Alertmanager.BufferDirectory), "one directory per peer below it", 0, "<state_directory>/alertmanager_buffer"},
    {"alertmanager.buffer_flush_seconds", "", VT_FIELD(Alertmanager.BufferFlushSeconds), "the longest an undelivered alert stays in memory only"},
    {"alertmanager.flush_interval", "", VT_FIELD(Alertmanager.FlushInterval), "longest pause between tries while a peer fails"},
    {"alertmanager.max_in_flight", "", VT_FIELD(Alertmanager.MaxInFlight), "posts at once per peer"},
    {"alertmanager.queue_size", "", VT_FIELD(Alertmanager.QueueSize), "alerts held in memory per peer"},
    {"alertmanager.queue_max_bytes", "", VT_FIELD(Alertmanager.QueueMaxBytes), "the same bound in bytes"},

    {"metrics.basic_auth.username", "METRICS_BASIC_AUTH_USERNAME", VT_FIELD(Metrics.BasicAuthUsername), "the one user the metrics port answers"},
    {"metrics.basic_auth.password_hash", "METRICS_BASIC_AUTH_PASSWORD_HASH", VT_FIELD(Metrics.BasicAuthPasswordHash), "its password as a crypt(3) hash"},
    {"metrics.enabled", "METRICS_ENABLED", VT_FIELD(Metrics.Enabled), "serve /metrics, /health, /ready", kInitFile},
    {"metrics.listen_address", "METRICS_LISTEN_ADDRESS", VT_FIELD(Metrics.ListenAddress), "address of the metrics port; empty: every address"},
    {"metrics.port", "METRICS_PORT", VT_FIELD(Metrics.Port), "HTTP port", kInitFile},
    {"metrics.path", "METRICS_PATH", VT_FIELD(Metrics.Path), "path of the metrics page", kInitFile},
    {"metrics.profiling_listen", "METRICS_PROFILING_LISTEN", VT_FIELD(Metrics.ProfilingListen), "host:port of the CPU-profiling endpoint; empty: off"},
    {"metrics.basic_auth_metrics", "METRICS_BASIC_AUTH_METRICS", VT_FIELD(Metrics.BasicAuthMetrics), "false leaves /metrics open"},
    {"metrics.status_page", "METRICS_STATUS_PAGE", VT_FIELD(Metrics.StatusPage), "serve the status page and its API"},

    {"logging.level", "LOG_LEVEL", VT_FIELD(Logging.Level), "trace, debug, info, warn, error", kInitFile},
    {"logging.format", "LOG_FORMAT", VT_FIELD(Logging.Format), "text or json", kInitFile},
    {"logging.output", "LOG_OUTPUT", VT_FIELD(Logging.Output), "stdout, stderr or file", kInitFile},
    {"logging.file_path", "LOG_FILE_PATH", VT_FIELD(Logging.FilePath), "log file for output: file", kInitFile, "", "/var/log/vantrel/vantrel.log"},
    {"logging.component_levels", "LOG_COMPONENT_LEVELS", VT_FIELD(Logging.ComponentLevels), "per-component levels", kInitFile},

    {"plugins", "", VT_OWN_READER(Plugins), "plugin entries {id, type, enabled, config}", kInitFile},
    // Files written by --init-config before the buffer keys moved under
    // `rocketchat` have a `buffer` section: known, so that no warning names it.
    {"buffer", "", VT_OWN_READER(Buffer), "", kRetired},
};
// clang-format on

#undef VT_FIELD
#undef VT_OWN_READER

}  // namespace

// The span refers to the static array itself, so it stays valid while the program runs and nothing
// is copied. Rows come in table order; the default file does not depend on that order, because its
// writer sorts keys through nested maps.
std::span<const Key> Keys() { return kKeys; }

// Tries the row's own shown text first, then the field's value in a default Config. The row's
// `init_value` plays no part: for "rocketchat.enabled" the result is "false", the built-in
// default, although the default file is written with true.
std::string DefaultText(const Key& key) {
  // Needed for paths that are derived from the state directory: their fields are empty by default,
  // so reading "control_socket" from a Config would give an empty text instead of
  // "<state_directory>/control.sock".
  if (!key.shown_default.empty()) return std::string(key.shown_default);
  // A fresh object carries just the member initialisers of config.h, so a default changed there
  // shows up here without touching the table, and loaded settings cannot leak in. It is not const
  // because the accessors take a mutable Config&.
  Config defaults;
  // The lambda is instantiated once for each kind of accessor the field can hold. Its explicit
  // return type lets branches that yield literals and strings agree, and it makes the result a
  // copy that outlives `defaults`.
  return std::visit(
      [&defaults](auto at) -> std::string {
        using At = decltype(at);
        // Rows made with VT_OWN_READER land here, for example "plugins" and "silences". The test
        // has to be `if constexpr`: an empty accessor cannot be called, so the other branch would
        // not compile for it.
        if constexpr (std::is_same_v<At, std::monostate>) {
          return "none";
        } else {
          // Binds to the field inside `defaults` without copying it. decay_t then strips the const
          // and the reference, without which none of the type comparisons below would match.
          const auto& value = at(defaults);
          using T = std::decay_t<decltype(value)>;
          // An empty string is returned as it is, not as "none", so "rocketchat.url" gives an
          // empty text. The type tests have no final else: a field type new to the accessors needs
          // its own branch here, because the lambda must return a string on each path.
          if constexpr (std::is_same_v<T, std::string>) return value;
          // Plain decimal digits without a unit or grouping: the 16 MiB default of
          // "rocketchat.queue_max_bytes" comes out as "16777216".
          if constexpr (std::is_same_v<T, int64_t>) return std::to_string(value);
          // Spelled as words, the same way the default file writes a boolean.
          if constexpr (std::is_same_v<T, bool>) return value ? "true" : "false";
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            std::string text;
            // The separator goes in front of an item once there is text before it, so {"a", "b"}
            // becomes "a, b" with no trailing comma. The parentheses matter: without them the item
            // would be joined to the ", " alternative alone and the first one would be lost.
            for (const auto& item : value) text += (text.empty() ? "" : ", ") + item;
            // Tests the list and not the joined text, so "none" means that there are no items; a
            // list holding one empty string would give an empty text.
            return value.empty() ? "none" : text;
          }
          if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            std::string text;
            // std::map iterates in name order, so the text is the same on each call: {"b": "2",
            // "a": "1"} gives "a: 1, b: 2".
            for (const auto& [name, item] : value) text += (text.empty() ? "" : ", ") + name + ": " + item;
            // This is the case for "logging.component_levels", whose map is empty by default; the
            // components seen in the default file come from the example there, not from Config.
            return value.empty() ? "none" : text;
          }
        }
      },
      key.field.at);
}

// Drops the section from the member's spelling: "Server.TLS.Port" becomes "TLS.Port", and a
// top-level member such as "StateDirectory" stays whole. The result does not identify a row by
// itself, since "Server.Port" and "Metrics.Port" both give "Port". It is a view into the row's
// text, not a copy.
std::string_view EnvFieldName(const Key& key) {
  // Finds the first dot, not the last, so nested groups survive: "RocketChat.Aggregation.Enabled"
  // has it at index 10, and the text from index 11 is "Aggregation.Enabled".
  const size_t dot = key.field.member.find('.');
  return dot == std::string_view::npos ? key.field.member : key.field.member.substr(dot + 1);
}

}  // namespace vantrel::config_internal
