// The rule plugin (type "rule-based"): turns operator-written rules into
// notifications. Initialize reads and compiles the settings once (host filter,
// ignore expressions, hosts for direct relay, severity thresholds, the rules);
// ProcessMessage filters each message and runs its text through the rules in
// configuration order, returning the notifications it found.
//
// Created by the plugin factory (descriptor.h), initialised once, then called
// from many connection threads at once. Locking: mutex_ is held for writing by
// Initialize and Shutdown and for reading by ProcessMessage while it matches;
// a waiting writer goes before new readers, so a Shutdown under constant
// traffic waits only for the matching under way. It comes after the
// registry's locks and before the alert book's in the lock order; it is
// released before ProcessMessage returns, so the registry hands the
// notifications on with no lock of the plugin held. The plugin owns its
// compiled expressions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "core/activity.h"
#include "core/rw_mutex.h"
#include "plugins/alert_book.h"
#include "plugins/plugin.h"
#include "plugins/rule/regex_list.h"
#include "plugins/rule/severity.h"

namespace vantrel {

// One compiled rule. Its Regex is entry i of the plugin's RegexList of rule
// expressions (i = the rule's position), searched together with the others.
struct Pattern {
  // The "name" setting, or the rule's position counted from 1; what metrics,
  // error texts and the replay tool call the rule.
  std::string Name;
  std::string RegexString;
  std::string Format = "Matched: {original}";
  std::string Severity = "info";
  int SeverityLevel = 1;
  std::vector<std::string> Channels;
  // Null: no extraction. Checked at load, compiled when the rule first notifies.
  std::unique_ptr<LazyRegex> MatchPattern;
  std::string MatchString;
  bool Drop = false;
  std::string MessageMinSeverity;
  int MessageMinSeverityNum = 0;
  bool HasMessageMinSeverity = false;

  // Template variables of MatchPattern, one per distinct name: the placeholder
  // text ("{user}", "{1}") and the group whose text fills it. Where a name is
  // given twice (a repeated group name, or a group named "2"), the later
  // assignment wins: named groups first, then the group numbers.
  struct Variable {
    std::string name;
    std::string placeholder;
    int group = 0;
  };
  std::vector<Variable> Variables;
  int GroupCount = 0;

  // The alert lifecycle: with a Resolve expression, each notification of the
  // rule opens an alert under "<plugin id>/<rule name>/<key>", where <key> is
  // KeyTemplate filled like Format ("" fills in "{host}"); a message matching
  // Resolve whose key (filled from Resolve's groups) has an open alert of the
  // rule answers it with ResolveFormat. Null Resolve: notifications stand alone.
  std::string KeyTemplate;
  std::unique_ptr<RE2> Resolve;
  std::string ResolveString;
  std::string ResolveFormat = "Resolved after {duration}: {original}";
  std::vector<Variable> ResolveVariables;
  int ResolveGroupCount = 0;
};

class RulePlugin : public Plugin {
 public:
  // A plugin in its state at creation: no rules, minimum severity "info",
  // service "rc", channel "#system-log-alerts".
  // `activity` (may be null) hears of every rule match and notification.
  // Where alerts of rules with `resolve` stay open (null: none is kept), and
  // the clock for messages without a time stamp (null: the system clock).
  struct Lifecycle {
    std::shared_ptr<AlertBook> alerts;
    std::function<int64_t()> clock;
  };
  explicit RulePlugin(std::string id, std::shared_ptr<Activity> activity = nullptr, Lifecycle lifecycle = {});

  std::string ID() const override { return id_; }
  // Reads every setting of `config.Config` and compiles every expression. The
  // first bad item ends it with an error ("pattern 2: invalid regex: ...");
  // the plugin then stays uninitialised.
  Error Initialize(const CallContext& ctx, PluginConfig config, std::shared_ptr<Logger> logger) override;
  // Handled when the message was suppressed, relayed, consumed or notified;
  // the notifications of relays, rules and resolutions, in that order.
  // Errors only when not initialised.
  ProcessResult ProcessMessage(const CallContext& ctx, MessageMap& message) override;
  // Drops the compiled expressions; later messages fail with "plugin not initialized".
  Error Shutdown(const CallContext& ctx) override;
  // The rules, relayed hosts, minimum severity and channel, in one line.
  PluginStatus Status(int64_t now) const override;

  // Reads and compiles `settings` as Initialize would, on a scratch plugin,
  // and returns the error Initialize would return. No side effects, no log
  // records: the check a reload runs before it touches a running plugin.
  static Error CheckSettings(const ValueMap& settings);

  // Read-only views of the settings, for tests and diagnostics.
  std::string MinSeverity() const;
  int MinSeverityNum() const;
  std::optional<rule::ParsedSeverity> MessageMinSeverity() const;
  bool FirstMatchOnly() const;
  std::string NotificationService() const;
  std::string NotificationChannel() const;
  std::vector<std::string> MatchHosts() const;
  size_t PatternCount() const;
  // Calls `fn` with the rules under the read lock.
  template <typename Fn>
  void WithPatterns(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    fn(static_cast<const std::vector<std::unique_ptr<Pattern>>&>(patterns_));
  }

  // The template filling: each variable's placeholder, then "{original}", then
  // "{host}", every occurrence, literally, over the whole text each time.
  static std::string formatMessage(const std::string& format,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& variables,
                                   std::string_view original, std::string_view hostname);

 private:
  Error loadSettings(const ValueMap& settings);  // caller holds mutex_ for writing
  Error loadPatterns(const ValueMap& settings);
  bool isDirectMatchHost(std::string_view hostname) const;
  // The notifications found for one message.
  using Outbox = std::vector<PluginNotification>;
  // The matching, under the read lock: fills `outbox`.
  ProcessResult evaluate(MessageMap& message, Outbox& outbox) const;
  // Runs rule `p` on a message whose Regex matched; true when the rule
  // consumed or notified (the handled flag).
  bool applyRule(const Pattern& p, std::string_view text, std::string_view rawText, std::string_view hostname,
                 const std::optional<int>& messageLevel, int64_t at, Outbox& outbox) const;
  // Answers the open alerts that `text` resolves; true when one was answered.
  bool applyResolves(std::string_view text, std::string_view rawText, std::string_view hostname, int64_t at,
                     Outbox& outbox) const;
  std::string alertKey(const Pattern& p, const std::string& keyText) const;
  // The message's own time (Unix ns), else the clock's.
  int64_t messageTime(const MessageMap& message) const;

  const std::string id_;
  std::shared_ptr<Logger> logger_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
  std::vector<std::string> matchHosts_;
  rule::RegexList ignorePatterns_;    // sources kept in the list (ignoreStrings)
  rule::RegexList hostnamePatterns_;  // sources kept in the list (hostnameStrings)
  rule::RegexList ruleRegexes_;       // the Regex of every rule, for one-pass search
  rule::RegexList resolveRegexes_;    // the Resolve of the rules that have one, in rule order
  std::vector<size_t> resolveOwners_;  // entry i of resolveRegexes_ belongs to rule resolveOwners_[i]
  std::string minSeverity_ = "info";
  int minSeverityNum_ = 1;
  std::string msgMinSeverity_;
  int msgMinSeverityNum_ = 0;
  bool hasMsgMinSeverity_ = false;
  bool firstMatchOnly_ = false;
  std::shared_ptr<Activity> activity_;  // set at construction; may be null
  const Lifecycle lifecycle_;           // set at construction
  // Guards every field above except id_, activity_ and lifecycle_; see the class comment for the order.
  mutable WriterPreferringSharedMutex mutex_;
  bool initialized_ = false;
  std::string notificationService_ = "rc";
  std::string notificationChannel_ = "#system-log-alerts";
};

}  // namespace vantrel
