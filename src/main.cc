// The composition root of vantrel, read as a list: parse the command line;
// dispatch --check-config, --test and --init-config to their tools; otherwise
// load the configuration, start the service, wait for a termination signal or
// a server failure, and shut down. Runs on the main thread. The start-up and
// shutdown steps and every background thread belong to the Service
// (runtime/service.h), which stops and joins them in Shutdown.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "runtime/service.h"
#include "runtime/signals.h"
#include "tools/check_config.h"
#include "tools/replay.h"
#include "tools/silence_command.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION ""
#endif

namespace vantrel {
namespace {

constexpr char kLongDescription[] =
    "A syslog alerting service: receives syslog messages (RFC 5424 and BSD syslog) over TCP, UDP and TLS, runs "
    "them through rule and link-state plugins, and posts alerts to Rocket.Chat and Prometheus Alertmanager, with "
    "storm folding, silences, a disk buffer, metrics and a status page.";

struct Options {
  std::string config_path;
  bool init_config = false;
  std::string log_level;
  bool check_config = false;
  std::string test_input;  // --test FILE ("-": standard input)
  std::string test_format = "text";
  bool silence = false;  // `vantrel silence add|list|expire`
  SilenceCommand silence_command;
};

// `silence add|list|expire`, talking to the running service.
void AddSilenceCommands(CLI::App& app, Options& opts) {
  CLI::App* silence = app.add_subcommand("silence", "Add, list or expire silences of the running service");
  silence->require_subcommand(1);
  silence->add_option("--socket", opts.silence_command.socketPath,
                      "Control socket (default: control_socket of the configuration)");
  silence->final_callback([&opts] { opts.silence = true; });
  SilenceCommand& c = opts.silence_command;
  CLI::App* add = silence->add_subcommand("add", "Hold back matching notifications for a while");
  add->add_option("--host", c.silence.Host, "Regex on the host name");
  add->add_option("--plugin", c.silence.Plugin, "Plugin id");
  add->add_option("--rule", c.silence.Rule, "Rule name");
  add->add_option("--channel", c.silence.Channel, "Channel");
  add->add_option("--text", c.silence.Text, "Regex on the notification text");
  auto* forOpt = add->add_option("--for", c.forText, "How long, e.g. 30m, 2h, 1d");
  auto* untilOpt = add->add_option("--until", c.untilText, "Until when, RFC 3339");
  forOpt->excludes(untilOpt);
  add->add_option("--comment", c.silence.Comment, "Why (shown in the summary when it ends)")->required();
  add->final_callback([&c] { c.kind = SilenceCommand::Kind::kAdd; });
  silence->add_subcommand("list", "List the silences")->final_callback([&c] { c.kind = SilenceCommand::Kind::kList; });
  CLI::App* expire = silence->add_subcommand("expire", "End a run-time silence now");
  expire->add_option("id", c.id, "Silence id (from list)")->required();
  expire->final_callback([&c] { c.kind = SilenceCommand::Kind::kExpire; });
}

// Parses the command line. Returns the exit status when the process should end
// here (help, version, parser error), or -1 to go on.
int ParseCommandLine(int argc, char** argv, const std::string& version, Options& opts) {
  CLI::App app{kLongDescription, "vantrel"};
  app.set_help_flag("-h,--help", "help for vantrel");
  app.set_version_flag("-v,--version", "vantrel version " + version, "version for vantrel");
  app.add_option("-c,--config", opts.config_path, "Path to config file");
  app.add_flag("--init-config", opts.init_config, "Create default config file");
  app.add_option("-l,--log-level", opts.log_level, "Set log level (debug, info, warn, error)");
  app.add_flag("--check-config", opts.check_config,
               "Check the configuration as start-up would, print a summary and exit (0: it would start)");
  app.add_option("--test", opts.test_input,
                 "Replay captured syslog (one message per line or octet-counted; - for standard input) through "
                 "the configured plugins and print what would be posted, without posting");
  app.add_option("--format", opts.test_format, "Output of --test: text or json")
      ->check(CLI::IsMember({"text", "json"}));
  app.fallthrough();  // -c also after `silence add`; set before the subcommands, which inherit it
  AddSilenceCommands(app, opts);
  // Positional arguments are accepted and ignored.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser's error and the usage on standard error, then the error's
    // text on a line of its own on standard output.
    const std::string help = app.help();
    const size_t usage = help.find("Usage:");
    std::cerr << "Error: " << e.what() << "\n" << (usage == std::string::npos ? help : help.substr(usage));
    std::cerr.flush();
    std::cout << e.what() << std::endl;
    return 1;
  }
  return -1;
}

int RunReplayTool(const Options& opts) {
  ReplayOptions replay;
  replay.input = opts.test_input;
  replay.configPath = opts.config_path;
  replay.json = opts.test_format == "json";
  return RunReplay(replay, std::cout, std::cerr);
}

int RunInitConfig(const Options& opts) {
  const std::string path = opts.config_path.empty() ? "config.yaml" : opts.config_path;
  if (Error e = CreateDefaultConfig(path)) {
    std::cout << "Error creating default config: " << e.message() << std::endl;
    return 1;
  }
  std::cout << "Default config created at " << path << std::endl;
  return 0;
}

// Loads the configuration, starts the service, waits for a termination signal
// or a server failure, and shuts down. Returns the exit status.
int RunService(const Options& opts, const std::string& version) {
  ServiceSettings settings;
  auto loaded = LoadConfig(opts.config_path, &settings.warnings);
  if (!loaded.ok()) {
    std::cout << "Error loading config: " << loaded.error().message() << std::endl;
    return 1;
  }
  settings.config = std::move(loaded).value();
  if (!opts.log_level.empty()) settings.config.Logging.Level = opts.log_level;
  settings.configPath = opts.config_path;
  settings.version = version;
  std::unique_ptr<Service> service = Service::Start(std::move(settings));
  return service->Shutdown(service->Wait());
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the blocked mask, and only
  // the signal thread receives SIGINT, SIGTERM and SIGHUP.
  vantrel::BlockServiceSignals();

  std::string version = VANTREL_VERSION;
  if (version.empty()) version = "dev";

  vantrel::Options opts;
  if (int status = vantrel::ParseCommandLine(argc, argv, version, opts); status >= 0) return status;

  if (opts.silence) {
    opts.silence_command.configPath = opts.config_path;
    return vantrel::RunSilenceCommand(opts.silence_command, std::cout, std::cerr);
  }
  if (opts.check_config) return vantrel::RunCheckConfig(opts.config_path, std::cout, std::cerr);
  if (!opts.test_input.empty()) return vantrel::RunReplayTool(opts);
  if (opts.init_config) return vantrel::RunInitConfig(opts);
  return vantrel::RunService(opts, version);
}
