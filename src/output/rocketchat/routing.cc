/*
 * Turns the configured mappings into a compiled list and picks a notification's channel from it.
 * New does the work that can fail, so Resolve only reads and returns a channel without an error
 * path.
 */
#include "output/rocketchat/routing.h"

#include <re2/re2.h>

#include "core/quote.h"
#include "core/regex.h"
#include "core/text.h"

namespace vantrel {

namespace {
constexpr char kDefaultChannel[] = "#vantrel-alerts";
}  // namespace

Result<ChannelRouter> ChannelRouter::New(const std::vector<ChannelMappingConfig>& mappings, std::string defaultChannel,
                                         const Logger& logger) {
  ChannelRouter router;
  router.defaultChannel_ = defaultChannel.empty() ? kDefaultChannel : std::move(defaultChannel);
  for (const auto& m : mappings) {
    if (m.Channel.empty()) {
      logger.Warn("Skipping channel mapping with empty channel");
      continue;
    }
    compiledChannelMapping cm;
    cm.plugin = m.Plugin;
    cm.severity = AsciiLower(m.Severity);
    cm.channel = m.Channel;
    if (!m.Pattern.empty()) {
      // Held by shared pointer because an RE2 object cannot be copied or moved, while the mapping
      // around it is.
      auto re = std::make_shared<const re2::RE2>(RewriteNamedGroups(m.Pattern), RegexOptions());
      // One bad pattern fails the whole router, whereas a mapping without a channel is merely
      // skipped.
      if (!re->ok()) {
        return Error::Wrap("failed to compile channel mapping pattern " + Quoted(m.Pattern),
                           Error::New("error parsing regexp: " + re->error()));
      }
      cm.pattern = std::move(re);
    }
    router.mappings_.push_back(std::move(cm));
  }
  return router;
}

std::string ChannelRouter::Resolve(const Notification& n) const {
  const std::string& base = n.OwnChannel();
  if (!mappings_.empty()) {
    const std::string severity = AsciiLower(n.Severity);
    // Separate loops let a later severity beat an earlier pattern: with pattern "disk" to #a, then
    // severity "error" to #b, an error saying "disk full" goes to #b. A mapping with several
    // criteria needs just one to match.
    for (const auto& m : mappings_) {
      if (!m.severity.empty() && m.severity == severity) return m.channel;
    }
    for (const auto& m : mappings_) {
      if (m.pattern && RE2::PartialMatch(n.Text, *m.pattern)) return m.channel;
    }
    for (const auto& m : mappings_) {
      if (!m.plugin.empty() && m.plugin == n.PluginID) return m.channel;
    }
  }
  if (!base.empty()) return base;
  return defaultChannel_;
}

}  // namespace vantrel
