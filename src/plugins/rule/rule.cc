/*
 * Turns a settings map into rule tables and runs each message through them. Loading validates
 * everything under the exclusive lock and raises the initialized flag last, so matching, which
 * holds the shared lock, depends on tables whose indices agree: a hit in a combined expression
 * list leads straight to its rule. A message passes the host filter, the ignore list and the
 * direct relay before open alerts are answered and the rules run. Notifications gather in an
 * outbox that is handed over only after the lock is released. Alert keys tie both halves of the
 * lifecycle together, so raising and resolving must build them identically.
 */
#include "plugins/rule/rule.h"

#include <mutex>
#include <unordered_map>

#include "core/duration.h"
#include "core/quote.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "plugins/settings.h"

namespace vantrel {

using rule::ParsedSeverity;
using rule::parseSeverity;

namespace {

constexpr std::string_view kDefaultFormat = "Matched: {original}";
constexpr std::string_view kDefaultService = "rc";
constexpr std::string_view kDefaultChannel = "#system-log-alerts";

// Compiles every item of the list setting `key` into `out`. Items must be
// strings that compile. A setting that is not a list leaves `out` empty.
Error LoadRegexList(const ValueMap& settings, std::string_view key, rule::RegexList& out) {
  // Built in a local list, so a bad item leaves `out` as it was. Items are numbered from 0 in
  // errors: the third ignore expression is reported as "ignore_patterns[2]: ...".
  rule::RegexList list;
  const DynamicValue* v = settings.Find(key);
  if (v != nullptr && v->is_list()) {
    const auto& items = *v->AsList();
    for (size_t i = 0; i < items.size(); ++i) {
      auto s = items[i].AsString();
      const std::string prefix = std::string(key) + "[" + std::to_string(i) + "]: ";
      if (!s) return Error::New(prefix + "not a string");
      if (Error err = list.Add(*s)) return Error::Wrap(prefix + "invalid regex", err);
    }
  }
  // Finish runs for an absent or empty setting too; callers then test empty() to tell "no filter"
  // from a filter that matched nothing.
  list.Finish();
  out = std::move(list);
  return Error::Ok();
}

// The template variables of `re`: named groups first, then the group numbers;
// a name given twice keeps its later group.
std::vector<Pattern::Variable> TemplateVariables(const RE2& re) {
  // For `(?P<user>\w+) (\d+)` the assignments are user=1, 1=1, 2=2, so {user} and {1} both give
  // the first group and {2} the second. A reassigned name keeps its place in the list and changes
  // only its group, which keeps the filling order steady.
  std::vector<Pattern::Variable> vars;
  std::vector<std::pair<std::string, int>> assignments;
  for (const auto& [group, name] : re.CapturingGroupNames()) assignments.emplace_back(name, group);
  for (int k = 1; k <= re.NumberOfCapturingGroups(); ++k) assignments.emplace_back(std::to_string(k), k);
  for (auto& [name, group] : assignments) {
    bool replaced = false;
    for (auto& var : vars) {
      if (var.name == name) {
        var.group = group;
        replaced = true;
      }
    }
    if (!replaced) vars.push_back({name, "{" + name + "}", group});
  }
  return vars;
}

// Reads `key`, `resolve` and `resolve_format` of one rule into `p`.
Error LoadLifecycle(const SettingsReader& fields, const std::string& index, Pattern& p) {
  // Needs p.Variables already filled from `match`, because the key check below compares against
  // it. Null values count as absent and leave the defaults of Pattern in place.
  if (const DynamicValue* key = fields.Find("key"); key != nullptr && !key->is_null()) {
    if (!key->is_string()) return Error::New("pattern " + index + ": 'key' must be a string");
    p.KeyTemplate = std::string(*key->AsString());
  }
  if (const DynamicValue* f = fields.Find("resolve_format"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return Error::New("pattern " + index + ": 'resolve_format' must be a string");
    p.ResolveFormat = std::string(*f->AsString());
  }
  const DynamicValue* resolve = fields.Find("resolve");
  // Without `resolve` no alert is opened, so the key is stored but its placeholders go unchecked.
  if (resolve == nullptr || resolve->is_null()) return Error::Ok();
  if (!resolve->is_string() || resolve->AsString()->empty()) {
    return Error::New("pattern " + index + ": 'resolve' must be a non-empty string");
  }
  auto compiled = CompileRegex(*resolve->AsString());
  if (!compiled.ok()) return Error::Wrap("pattern " + index + ": invalid resolve regex", compiled.error());
  p.Resolve = std::move(compiled).value();
  p.ResolveString = std::string(*resolve->AsString());
  p.ResolveGroupCount = p.Resolve->NumberOfCapturingGroups();
  p.ResolveVariables = TemplateVariables(*p.Resolve);
  // The alert and its resolution must fill the key alike: every placeholder
  // of the key is a group of both expressions (or {host}).
  const std::string& key = p.KeyTemplate;
  // For the key "{host}/{user}" the scan skips {host} and then requires {user} in both variable
  // lists. {original} gets no exemption, since the alert line and the resolving line have
  // different texts and would give different keys. An opening brace with no closing one after it
  // is literal text and ends the scan.
  for (size_t open = key.find('{'); open != std::string::npos; open = key.find('{', open + 1)) {
    const size_t close = key.find('}', open);
    if (close == std::string::npos) break;
    const std::string placeholder = key.substr(open, close - open + 1);
    if (placeholder == "{host}") continue;
    auto has = [&](const std::vector<Pattern::Variable>& vars) {
      for (const auto& v : vars) {
        if (v.placeholder == placeholder) return true;
      }
      return false;
    };
    // A rule without `match` has no variables, so its key may use {host} only.
    if (!has(p.Variables)) {
      return Error::New("pattern " + index + ": key placeholder " + placeholder + " is not a group of 'match'");
    }
    if (!has(p.ResolveVariables)) {
      return Error::New("pattern " + index + ": key placeholder " + placeholder + " is not a group of 'resolve'");
    }
  }
  return Error::Ok();
}

}  // namespace

RulePlugin::RulePlugin(std::string id, std::shared_ptr<Activity> activity, Lifecycle lifecycle)
    : id_(std::move(id)), activity_(std::move(activity)), lifecycle_(std::move(lifecycle)) {}

Error RulePlugin::Initialize(const CallContext& /*ctx*/, PluginConfig config, std::shared_ptr<Logger> logger) {
  std::unique_lock lock(mutex_);
  // Set before anything can fail, and never left null: evaluate and applyRule call the logger
  // without checking it.
  logger_ = logger ? std::move(logger) : Logger::Discard();
  logger_->Info("Initializing rule-based plugin", {{"plugin_id", id_}});
  if (Error err = loadSettings(config.Config)) return err;

  // Raised only once every setting has loaded. ProcessMessage reads it under the same mutex, so a
  // first load that fails leaves messages refused.
  initialized_ = true;
  logger_->Info("Rule-based plugin initialized", {{"plugin_id", id_},
                                                  {"pattern_count", patterns_.size()},
                                                  {"ignore_count", ignorePatterns_.size()},
                                                  {"hostname_count", hostnamePatterns_.size()},
                                                  {"min_severity", minSeverity_},
                                                  {"service", notificationService_},
                                                  {"channel", notificationChannel_}});
  return Error::Ok();
}

Error RulePlugin::CheckSettings(const ValueMap& settings) {
  RulePlugin scratch("");
  // Nobody else can see the scratch plugin; the lock is taken to meet loadSettings' precondition.
  // loadSettings must stay free of logging, as logger_ is still null here.
  std::unique_lock lock(scratch.mutex_);
  return scratch.loadSettings(settings);
}

// Writes directly into the members, so an error can leave the earlier settings already applied.
// The order matters at both ends: match_hosts is read first because loadPatterns, called last,
// accepts missing rules only when there are hosts to relay.
Error RulePlugin::loadSettings(const ValueMap& settingsMap) {
  const SettingsReader settings(settingsMap);

  if (auto hosts = settings.StringList("match_hosts")) matchHosts_ = std::move(*hosts);
  if (Error err = LoadRegexList(settingsMap, "hostname_patterns", hostnamePatterns_)) return err;
  if (Error err = LoadRegexList(settingsMap, "ignore_patterns", ignorePatterns_)) return err;

  // Comparisons use only minSeverityNum_; minSeverity_ is for display in logs and Status. A string
  // is shown as written, another type by the label it parsed to.
  if (const DynamicValue* v = settings.Find("min_severity")) {
    if (auto s = v->AsString()) minSeverity_ = std::string(*s);
    if (auto parsed = parseSeverity(*v)) {
      minSeverityNum_ = parsed->level;
      if (!v->is_string()) minSeverity_ = parsed->label;
    }
  }
  // The flag, not the number, says whether a gate exists. A value that does not parse sets no
  // gate.
  if (const DynamicValue* v = settings.Find("message_min_severity")) {
    if (auto parsed = parseSeverity(*v)) {
      msgMinSeverity_ = parsed->label;
      msgMinSeverityNum_ = parsed->level;
      hasMsgMinSeverity_ = true;
    }
  }
  if (auto b = settings.Boolean("first_match_only")) firstMatchOnly_ = *b;
  notificationService_ = settings.String("notification_service").value_or(std::string(kDefaultService));
  notificationChannel_ = settings.String("notification_channel").value_or(std::string(kDefaultChannel));

  return loadPatterns(settingsMap);
}

Error RulePlugin::loadPatterns(const ValueMap& settings) {
  const DynamicValue* v = settings.Find("patterns");
  // A plugin may consist of relayed hosts alone, and then every rule table is emptied together. An
  // empty list is not the same as a missing one: it goes through the loop below and loads zero
  // rules.
  if (v == nullptr || !v->is_list()) {
    if (matchHosts_.empty()) return Error::New("no patterns defined");
    patterns_.clear();
    ruleRegexes_ = rule::RegexList();
    resolveRegexes_ = rule::RegexList();
    resolveOwners_.clear();
    return Error::Ok();
  }

  // Collected in locals and installed at the end, so an error in a later rule leaves the previous
  // tables intact and consistent with one another.
  std::vector<std::unique_ptr<Pattern>> patterns;
  rule::RegexList ruleRegexes;
  const auto& items = *v->AsList();
  // Names must be unique because they form part of the alert key. Default names take part in the
  // check: if the first rule is named "2" and the second has no name, the second also becomes "2"
  // and is refused as pattern 1, already used by pattern 0.
  std::unordered_map<std::string, size_t> names;  // name -> index
  for (size_t i = 0; i < items.size(); ++i) {
    std::string index = std::to_string(i);
    const ValueMap* item = items[i].AsMap();
    if (item == nullptr) return Error::New("invalid pattern configuration at index " + index);
    auto p = std::make_unique<Pattern>();
    const SettingsReader fields(*item);

    // A named rule is named in every error about it: "pattern 2 (ssh-failed): ...".
    if (const DynamicValue* name = fields.Find("name"); name != nullptr && !name->is_null()) {
      const std::optional<std::string_view> text = name->AsString();
      if (!text || text->empty()) return Error::New("pattern " + index + ": 'name' must be a non-empty string");
      p->Name = std::string(*text);
      index += " (" + p->Name + ")";
    } else {
      // Default names count from 1, while the index in error texts counts from 0.
      p->Name = std::to_string(i + 1);
    }
    if (auto [it, added] = names.emplace(p->Name, i); !added) {
      return Error::New("pattern " + index + ": name " + Quoted(p->Name) + " is already used by pattern " +
                        std::to_string(it->second));
    }

    auto regexText = fields.String("regex");
    if (!regexText) return Error::New("pattern " + index + ": missing or invalid regex");
    // One Add for each rule, and any failure leaves the function, so entry i of this list is the
    // expression of patterns[i]. evaluate uses hits as rule indices on that basis; skipping a rule
    // here without skipping its entry would send hits to the wrong rule.
    if (Error err = ruleRegexes.Add(*regexText)) {
      return Error::Wrap("pattern " + index + ": invalid regex", err);
    }
    p->RegexString = *regexText;

    // `regex` decides whether the rule applies; `match` is optional and only extracts the values
    // for the templates. It is compiled here so that a bad expression fails the load and its
    // groups are known for the key check.
    if (auto match = fields.NonEmptyString("match")) {
      auto compiledMatch = CompileRegex(*match);
      if (!compiledMatch.ok()) {
        return Error::Wrap("pattern " + index + ": invalid match pattern", compiledMatch.error());
      }
      // The groups are read now; the compiled form itself is dropped until used.
      const RE2& re = **compiledMatch;
      p->GroupCount = re.NumberOfCapturingGroups();
      p->Variables = TemplateVariables(re);
      p->MatchPattern = std::make_unique<LazyRegex>(re);
      p->MatchString = std::move(*match);
    }
    p->Format = fields.String("format").value_or(std::string(kDefaultFormat));
    // A string that does not parse keeps its text but ranks as level 1, which passes the default
    // minimum of 1. Another type that does not parse becomes "info" at the same level.
    if (const DynamicValue* s = fields.Find("severity")) {
      p->Severity = s->is_string() ? std::string(*s->AsString()) : "info";
      if (auto parsed = parseSeverity(*s)) {
        p->SeverityLevel = parsed->level;
        if (!s->is_string()) p->Severity = parsed->label;
      } else {
        p->SeverityLevel = 1;
      }
    }
    if (auto channels = fields.StringList("channels")) p->Channels = std::move(*channels);
    if (auto drop = fields.Boolean("drop")) p->Drop = *drop;
    if (const DynamicValue* g = fields.Find("message_min_severity")) {
      if (auto parsed = parseSeverity(*g)) {
        p->MessageMinSeverity = parsed->label;
        p->MessageMinSeverityNum = parsed->level;
        p->HasMessageMinSeverity = true;
      }
    }

    // Must follow the `match` block above, which fills the variables that the key is checked
    // against.
    if (Error err = LoadLifecycle(fields, index, *p)) return err;
    patterns.push_back(std::move(p));
  }
  ruleRegexes.Finish();
  // Every message is searched for all resolve expressions in one pass.
  rule::RegexList resolveRegexes;
  // Maps the shorter resolve list back to the rules. With `resolve` on rules 0 and 2 of three,
  // this holds {0, 2}, so hit 1 in the resolve list means rule 2.
  std::vector<size_t> resolveOwners;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i]->Resolve) continue;
    if (Error err = resolveRegexes.Add(patterns[i]->ResolveString)) {
      return Error::Wrap("pattern " + std::to_string(i) + ": invalid resolve regex", err);
    }
    resolveOwners.push_back(i);
  }
  resolveRegexes.Finish();
  // Nothing below can return an error, so the rules, both lists and the owner map change together.
  // Their indices refer to one another and must never come from different loads.
  patterns_ = std::move(patterns);
  resolveRegexes_ = std::move(resolveRegexes);
  resolveOwners_ = std::move(resolveOwners);
  ruleRegexes_ = std::move(ruleRegexes);
  return Error::Ok();
}

// The entries are case-sensitive prefixes, not whole names: "web" covers "web01" and
// "web.example". An empty entry covers every host.
bool RulePlugin::isDirectMatchHost(std::string_view hostname) const {
  for (const auto& prefix : matchHosts_) {
    if (hostname.starts_with(prefix)) return true;
  }
  return false;
}

std::string RulePlugin::formatMessage(const std::string& format,
                                      const std::vector<std::pair<std::string_view, std::string_view>>& variables,
                                      std::string_view original, std::string_view hostname) {
  // Values come from the message: a mention in them must not notify anyone.
  // The operator's own template text is left as written.
  auto fromMessage = [](std::string_view v) { return NeutralizeMentions(v); };
  // Each pass works on the result of the one before, so the order is part of the result. Variables
  // go first: a group named "original" or "host" therefore takes that placeholder, and the
  // built-in value finds nothing left to fill.
  std::string out = format;
  for (const auto& [placeholder, value] : variables) ReplaceAll(out, placeholder, fromMessage(value));
  ReplaceAll(out, "{original}", fromMessage(original));
  ReplaceAll(out, "{host}", fromMessage(hostname));
  return out;
}

ProcessResult RulePlugin::ProcessMessage(const CallContext& /*ctx*/, MessageMap& message) {
  // Most messages raise nothing: the outbox allocates only when one does.
  Outbox outbox;
  ProcessResult result;
  {
    // The block limits the lock to the matching. The outbox is attached after it closes, and since
    // evaluate returns results without notifications, the assignment below cannot come before that
    // call.
    std::shared_lock lock(mutex_);
    if (!initialized_) return {false, Error::New("plugin not initialized")};
    result = evaluate(message, outbox);
  }
  result.notifications = std::move(outbox);
  return result;
}

// Each stage may end the message early, and the first field of the result tells whether it was
// handled. The hostname and raw text are views into `message`, which must not change until the
// function returns; what goes into a notification is copied out.
ProcessResult RulePlugin::evaluate(MessageMap& message, Outbox& outbox) const {

  const std::string_view hostname = message.StringAt("hostname");
  const std::string_view rawText = message.StringAt("message");
  const bool debug = logger_->Enabled(LogLevel::kDebug);

  // With no host expressions every host passes. A host that fails the filter is reported as not
  // handled, unlike an ignored message, which counts as handled.
  if (!hostnamePatterns_.empty() && !hostnamePatterns_.Any(MatchText(hostname).view())) return {false, Error()};

  // Kept in a named variable because its view is passed to every search that follows and must stay
  // valid until the last one.
  const MatchText text(rawText);
  if (!ignorePatterns_.empty()) {
    const int hit = ignorePatterns_.First(text.view());
    if (hit >= 0) {
      if (debug) {
        logger_->Debug("Message suppressed by ignore pattern", {{"plugin_id", id_},
                                                                {"pattern", ignorePatterns_.source(hit)},
                                                                {"hostname", hostname},
                                                                {"message", rawText}});
      }
      return {true, Error()};
    }
  }

  // Comes before the rules, so a relayed host's messages neither trigger rules nor resolve alerts,
  // and the severity thresholds do not apply to them. Ignore expressions have already had their
  // say.
  if (isDirectMatchHost(hostname)) {
    if (debug) logger_->Debug("Host matched for direct relay", {{"plugin_id", id_}, {"hostname", hostname}});
    auto n = NewNotification(notificationChannel_, NeutralizeMentions(rawText));
    n->WithSeverity("info").WithHostname(std::string(hostname)).WithPluginID(id_);
    outbox.push_back({std::move(n), "Failed to send direct match notification", {}});
    return {true, Error()};
  }

  if (patterns_.empty()) return {false, Error()};

  // Taken once, so an alert answered and another raised by the same message share one time even
  // when it comes from the clock.
  const int64_t at = messageTime(message);
  // Resolves run before rules. A message matching both the `regex` and the `resolve` of a rule
  // answers the old alert and then opens a new one; in the reverse order it would answer the alert
  // it had just raised. The test of lifecycle_.alerts is required, as applyResolves dereferences
  // it.
  const bool resolved =
      !resolveRegexes_.empty() && lifecycle_.alerts && applyResolves(text.view(), rawText, hostname, at, outbox);

  // One buffer per thread: matching runs concurrently under the shared lock, and reuse avoids an
  // allocation for each message. MatchAll clears what the last message left.
  thread_local std::vector<int> hits;
  ruleRegexes_.MatchAll(text.view(), hits);
  if (hits.empty()) return {resolved, Error()};

  std::optional<int> messageLevel;
  if (const DynamicValue* sev = message.Find("severity")) messageLevel = rule::messageSeverityLevel(*sev);

  // Nothing is sent before the loop ends, so the thread-local hits stay ours.
  bool result = resolved;
  // Hits are ascending, which is configuration order. With first_match_only the loop stops after
  // the first rule whose `regex` matched, even if that rule was gated or its `match` found
  // nothing; later rules are not tried in its place.
  for (int index : hits) {
    const Pattern& p = *patterns_[index];
    if (applyRule(p, text.view(), rawText, hostname, messageLevel, at, outbox)) result = true;
    if (firstMatchOnly_) break;
  }
  return {result, Error()};
}

int64_t RulePlugin::messageTime(const MessageMap& message) const {
  if (const DynamicValue* ts = message.Find("timestamp")) {
    // A zero time stamp counts as missing, since otherwise alert durations would be measured from
    // the epoch.
    if (auto given = ts->AsTimestamp(); given && !given->IsZero()) return given->unix_nanos;
  }
  if (lifecycle_.clock) return lifecycle_.clock();
  return Timestamp::Now().unix_nanos;
}

// For plugin "rules", rule "ssh-failed" and key text "web01" this gives "rules/ssh-failed/web01".
// The first two parts keep rules that share a host from answering each other's alerts.
std::string RulePlugin::alertKey(const Pattern& p, const std::string& keyText) const {
  return id_ + "/" + p.Name + "/" + keyText;
}

bool RulePlugin::applyResolves(std::string_view text, std::string_view rawText, std::string_view hostname, int64_t at,
                               Outbox& outbox) const {
  bool answered = false;
  thread_local std::vector<int> hits;
  resolveRegexes_.MatchAll(text, hits);
  for (int hit : hits) {
    const Pattern& p = *patterns_[resolveOwners_[static_cast<size_t>(hit)]];
    // Slot 0 receives the whole match, so an expression with two groups needs three slots and a
    // variable's group number indexes the array directly.
    std::vector<re2::StringPiece> groups(static_cast<size_t>(p.ResolveGroupCount) + 1);
    // The combined search reports only which expressions matched, so the expression runs again
    // alone to obtain its groups.
    if (!p.Resolve->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(),
                          static_cast<int>(groups.size()))) {
      continue;
    }
    std::vector<std::pair<std::string_view, std::string_view>> variables;
    for (const auto& var : p.ResolveVariables) {
      const auto& g = groups[static_cast<size_t>(var.group)];
      // A group that took no part in the match has null data; it becomes an empty string, so its
      // placeholder disappears instead of showing up in the text.
      variables.emplace_back(var.placeholder, std::string_view(g.data() ? g.data() : "", g.size()));
    }
    // Must mirror the key built in applyRule, including the "{host}" default and the treatment of
    // mentions inside formatMessage. Any difference yields another key, and the alert would never
    // be found.
    const std::string key =
        alertKey(p, formatMessage(p.KeyTemplate.empty() ? "{host}" : p.KeyTemplate, variables, rawText, hostname));
    std::optional<AlertBook::Answered> alert = lifecycle_.alerts->Resolve(key);
    if (!alert) continue;  // nothing open: a resolve alone says nothing
    // Message time stamps can run backwards: an alert opened at 100 s and resolved by a line
    // stamped 95 s gives 0, not -5 s. Fractions are cut off below, so 89.9 s is shown as 89 s.
    const auto open = std::chrono::nanoseconds(std::max<int64_t>(0, at - alert->openedNanos));
    // The resolve's groups, {duration}, {host}, {message} (the resolving
    // line); {original}, the alert's text, last so that it is not rescanned.
    std::string out = p.ResolveFormat;
    for (const auto& [placeholder, value] : variables) ReplaceAll(out, placeholder, NeutralizeMentions(value));
    ReplaceAll(out, "{duration}", FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(open)));
    ReplaceAll(out, "{host}", NeutralizeMentions(hostname));
    ReplaceAll(out, "{message}", NeutralizeMentions(rawText));
    // Inserted as it is: the text handed to Raise came from formatMessage, which had already
    // neutralized the values in it.
    ReplaceAll(out, "{original}", alert->summary);
    const std::string& channel = p.Channels.empty() ? notificationChannel_ : p.Channels.front();
    auto n = NewNotification(channel, std::move(out));
    n->WithSeverity("info").WithHostname(std::string(hostname)).WithPluginID(id_).WithMetadata("rule", p.Name);
    n->WithMetadata("resolves", "true").WithAlertKey(key, /*resolves=*/true);
    if (activity_) activity_->RuleNotified(id_, p.Name);
    outbox.push_back({std::move(n), "Failed to send resolution", {}});
    answered = true;
  }
  return answered;
}

// The checks run in a fixed order: message gate, drop, rule severity, extraction. The first three
// return true, because a matching rule that stays silent by configuration has still consumed the
// message.
bool RulePlugin::applyRule(const Pattern& p, std::string_view text, std::string_view rawText, std::string_view hostname,
                           const std::optional<int>& messageLevel, int64_t at, Outbox& outbox) const {
  const bool debug = logger_->Enabled(LogLevel::kDebug);
  if (debug) {
    logger_->Debug("Pattern matched",
                   {{"plugin_id", id_}, {"rule", p.Name}, {"pattern", p.RegexString}, {"message", rawText}});
  }
  // Counted before the gates, so the match count includes matches that send nothing; RuleNotified
  // counts only those that get through.
  if (activity_) activity_->RuleMatched(id_, p.Name);

  // A rule's own gate replaces the plugin's, even when it is lower. With a plugin gate of 3 and a
  // rule gate of 1, a message of level 2 passes, though the plugin gate alone would stop it. A
  // message without a usable severity is not gated.
  const int threshold = p.HasMessageMinSeverity ? p.MessageMinSeverityNum : msgMinSeverityNum_;
  if ((p.HasMessageMinSeverity || hasMsgMinSeverity_) && messageLevel && *messageLevel < threshold) {
    if (debug) {
      logger_->Debug("Skipping notification due to message severity gate", {{"plugin_id", id_}, {"message", rawText}});
    }
    return true;
  }
  if (p.Drop) {
    if (debug) {
      logger_->Debug("Message dropped by pattern",
                     {{"plugin_id", id_}, {"pattern", p.RegexString}, {"message", rawText}});
    }
    return true;
  }
  // Compares the rule's configured severity, not the message's. Equality passes, so a level 1 rule
  // notifies at a minimum of 1.
  if (p.SeverityLevel < minSeverityNum_) {
    if (debug) {
      logger_->Debug("Skipping notification due to severity threshold", {{"plugin_id", id_},
                                                                          {"message", rawText},
                                                                          {"severity", p.Severity},
                                                                          {"min_severity", minSeverity_}});
    }
    return true;
  }

  std::vector<std::pair<std::string_view, std::string_view>> variables;
  // If `match` finds nothing, the rule returns false and does not mark the message as handled,
  // although its `regex` matched. Without `match` only {original} and {host} are filled.
  if (p.MatchPattern) {
    std::vector<re2::StringPiece> groups(static_cast<size_t>(p.GroupCount) + 1);
    if (!p.MatchPattern->get().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                                     groups.data(), static_cast<int>(groups.size()))) {
      return false;  // the rule sends nothing
    }
    variables.reserve(p.Variables.size());
    for (const auto& var : p.Variables) {
      const auto& g = groups[static_cast<size_t>(var.group)];
      variables.emplace_back(var.placeholder, std::string_view(g.data() ? g.data() : "", g.size()));
    }
  }

  std::string formatted = formatMessage(p.Format, variables, rawText, hostname);
  if (debug) {
    DynamicValue namedVars;
    if (p.MatchPattern) {
      ValueMap vars;
      // Entry i of `variables` was appended for p.Variables[i], so names and values pair up by
      // position.
      for (size_t i = 0; i < variables.size(); ++i) vars.Set(p.Variables[i].name, variables[i].second);
      namedVars = DynamicValue(std::move(vars));
    }
    logger_->Debug("Formatted message", {{"plugin_id", id_},
                                         {"original", rawText},
                                         {"formatted", formatted},
                                         {"named_vars", std::move(namedVars)}});
  }

  const std::string& channel = p.Channels.empty() ? notificationChannel_ : p.Channels.front();
  // `formatted` is moved from here, so the alert below takes its text from the notification.
  auto n = NewNotification(channel, std::move(formatted));
  for (size_t i = 1; i < p.Channels.size(); ++i) n->AddChannel(p.Channels[i]);
  n->WithSeverity(p.Severity).WithHostname(std::string(hostname)).WithPluginID(id_).WithMetadata("rule", p.Name);
  // Reached only after every check, so a gated or dropped match opens no alert. Without a resolve
  // expression nothing could answer one, so the notification carries no alert key.
  if (p.Resolve && lifecycle_.alerts) {
    const std::string key =
        alertKey(p, formatMessage(p.KeyTemplate.empty() ? "{host}" : p.KeyTemplate, variables, rawText, hostname));
    lifecycle_.alerts->Raise(key, at, n->Text);
    n->WithAlertKey(key);
  }
  if (activity_) activity_->RuleNotified(id_, p.Name);
  outbox.push_back({std::move(n), "Failed to send notification", {}});
  return true;
}

Error RulePlugin::Shutdown(const CallContext& /*ctx*/) {
  // Waits for matching already under way, since those calls hold references into the tables
  // cleared below.
  std::unique_lock lock(mutex_);
  // Shutdown may come without an Initialize before it, when no logger has been set.
  if (!logger_) logger_ = Logger::Discard();
  logger_->Info("Shutting down rule-based plugin", {{"plugin_id", id_}});
  // Hosts, thresholds, service and channel are kept, so Status and the getters still report them
  // afterwards, with a rule count of zero.
  patterns_.clear();
  ruleRegexes_ = rule::RegexList();
  resolveRegexes_ = rule::RegexList();
  resolveOwners_.clear();
  ignorePatterns_ = rule::RegexList();
  hostnamePatterns_ = rule::RegexList();
  initialized_ = false;
  return Error::Ok();
}

PluginStatus RulePlugin::Status(int64_t /*now*/) const {
  std::shared_lock lock(mutex_);
  // With rules "ssh-failed" and "2" and otherwise default settings the line reads "2 rules
  // (ssh-failed, 2), 0 relayed hosts, minimum severity info, channel #system-log-alerts".
  std::string names, resolved;
  for (const auto& p : patterns_) {
    names += (names.empty() ? "" : ", ") + p->Name;
    if (p->Resolve) resolved += (resolved.empty() ? "" : ", ") + p->Name;
  }
  std::string line = std::to_string(patterns_.size()) + (patterns_.size() == 1 ? " rule" : " rules");
  if (!names.empty()) line += " (" + names + ")";
  line += ", " + std::to_string(matchHosts_.size()) + " relayed hosts, minimum severity " + minSeverity_ +
          ", channel " + notificationChannel_;
  if (firstMatchOnly_) line += ", first match only";
  if (!resolved.empty()) line += "; alerts answered by resolve: " + resolved;
  return PluginStatus{std::move(line), {}, {}};
}

// This getter and those below return copies, not references, because Initialize may rewrite the
// fields once the lock is released.
std::string RulePlugin::MinSeverity() const {
  std::shared_lock lock(mutex_);
  return minSeverity_;
}

int RulePlugin::MinSeverityNum() const {
  std::shared_lock lock(mutex_);
  return minSeverityNum_;
}

// The flag and both fields are read under one lock, so the label and level belong to the same
// load. Empty means that the plugin has no gate of its own; single rules may still have one.
std::optional<ParsedSeverity> RulePlugin::MessageMinSeverity() const {
  std::shared_lock lock(mutex_);
  if (!hasMsgMinSeverity_) return std::nullopt;
  return ParsedSeverity{msgMinSeverityNum_, msgMinSeverity_};
}

bool RulePlugin::FirstMatchOnly() const {
  std::shared_lock lock(mutex_);
  return firstMatchOnly_;
}

std::string RulePlugin::NotificationService() const {
  std::shared_lock lock(mutex_);
  return notificationService_;
}

std::string RulePlugin::NotificationChannel() const {
  std::shared_lock lock(mutex_);
  return notificationChannel_;
}

std::vector<std::string> RulePlugin::MatchHosts() const {
  std::shared_lock lock(mutex_);
  return matchHosts_;
}

size_t RulePlugin::PatternCount() const {
  std::shared_lock lock(mutex_);
  return patterns_.size();
}

}  // namespace vantrel
