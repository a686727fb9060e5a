// The configuration file of a system test: the knobs the tests turn, rendered
// as YAML by Render(). The service always listens on 127.0.0.1. A section is
// written only when one of its knobs is set, and a key only when its knob is
// (0 and "" leave it out); the metrics section is always written. What the
// knobs do not cover goes into the raw fields: each `*_extra` holds further
// keys of its section, indented by four spaces (the chat output's delivery
// and buffer settings, say); `extra` is appended as it is (whole sections, or
// deliberate mistakes). Header-only.
#pragma once

#include <string>

namespace vantrel::systest {

struct ConfigText {
  // The syslog TCP port and the metrics port, the knobs every test turns.
  explicit ConfigText(int tcp_port = 0, int metrics_port = 0) : tcp_port(tcp_port), metrics_port(metrics_port) {}

  // server:
  int tcp_port = 0;            // port
  int udp_port = 0;            // udp_port
  int tls_port = 0;            // tls.port, with the certificates of tls_dir
  std::string tls_dir;         // holds server.pem, server.key and ca.pem (the client CA)
  std::string syslog_format;   // "auto", "rfc5424", ...
  std::string framing;         // "auto", "octet-counted", ...
  std::string server_extra;

  // metrics: enabled on metrics_port; 0 writes "enabled: false".
  int metrics_port = 0;
  std::string metrics_extra;

  // logging: level, format and output; each "" is left out.
  struct Logging {
    std::string level, format, output;
  } logging;

  // rocketchat:
  std::string chat_webhook;      // enabled: true, webhook_url
  std::string chat_buffer_dir;   // buffer_directory
  bool storms = false;           // aggregation.enabled: true
  int storm_threshold = 0;       // aggregation.threshold
  int storm_window_seconds = 0;  // aggregation.window_seconds
  std::string chat_extra;

  // plugins: the entries, as RulePlugin and LinkStatesPlugin write them.
  std::string plugins;

  std::string extra;

  std::string Render() const {
    std::string server = Text("listen_address", "127.0.0.1") + Number("port", tcp_port) +
                         Number("udp_port", udp_port) + Text("syslog_format", syslog_format) +
                         Text("framing", framing);
    if (tls_port > 0) {
      server += "    tls:\n"
                "        port: " + std::to_string(tls_port) + "\n"
                "        cert_file: \"" + tls_dir + "/server.pem\"\n"
                "        key_file: \"" + tls_dir + "/server.key\"\n"
                "        client_ca_file: \"" + tls_dir + "/ca.pem\"\n";
    }
    server += server_extra;
    const std::string metrics =
        (metrics_port > 0 ? Flag("enabled", true) + Number("port", metrics_port) : Flag("enabled", false)) +
        metrics_extra;
    const std::string log =
        Text("level", logging.level) + Text("format", logging.format) + Text("output", logging.output);
    std::string chat = (chat_webhook.empty() ? "" : Flag("enabled", true) + Text("webhook_url", chat_webhook)) +
                       Text("buffer_directory", chat_buffer_dir) + chat_extra;
    if (storms) {
      chat += "    aggregation:\n"
              "        enabled: true\n";
      if (storm_threshold > 0) chat += "        threshold: " + std::to_string(storm_threshold) + "\n";
      if (storm_window_seconds > 0) chat += "        window_seconds: " + std::to_string(storm_window_seconds) + "\n";
    }
    return Section("server", server) + Section("metrics", metrics) + Section("logging", log) +
           Section("rocketchat", chat) + Section("plugins", plugins) + extra;
  }

 private:
  // One key of a section, or "" when the knob is not set.
  static std::string Text(const char* key, const std::string& value) {
    return value.empty() ? "" : std::string("    ") + key + ": \"" + value + "\"\n";
  }
  static std::string Number(const char* key, int value) {
    return value > 0 ? std::string("    ") + key + ": " + std::to_string(value) + "\n" : "";
  }
  static std::string Flag(const char* key, bool value) {
    return std::string("    ") + key + (value ? ": true\n" : ": false\n");
  }
  static std::string Section(const char* name, const std::string& body) {
    return body.empty() ? "" : std::string(name) + ":\n" + body;
  }
};

// An entry of ConfigText::plugins: the rule-based plugin `id`, enabled, with
// `patterns`, the items of its patterns list ("- " at fourteen spaces).
inline std::string RulePlugin(const std::string& id, const std::string& patterns) {
  return "    - id: \"" + id + "\"\n"
         "      type: \"rule-based\"\n"
         "      enabled: true\n"
         "      config:\n"
         "          patterns:\n" + patterns;
}

// An entry of ConfigText::plugins: the linkstates plugin `id`, enabled, its
// state in `state_file`, with `settings`, further keys of its config at ten
// spaces.
inline std::string LinkStatesPlugin(const std::string& id, const std::string& state_file,
                                    const std::string& settings = "") {
  return "    - id: \"" + id + "\"\n"
         "      type: \"linkstates\"\n"
         "      enabled: true\n"
         "      config:\n"
         "          state_file: \"" + state_file + "\"\n" + settings;
}

// The SSH rule of several tests: "Failed password" is a warning for #security.
inline const std::string kSshRule =
    "              - regex: \"Failed password\"\n"
    "                severity: \"warning\"\n"
    "                channels: [\"#security\"]\n";

}  // namespace vantrel::systest
