/*
 * Checks how a misspelt configuration key gets its suggestion and what the resulting warnings
 * contain. The first test calls the matcher directly with a small list of known keys. The second
 * goes through the warning builders, which run the same kind of match and put the enclosing path
 * in front of both the key and the suggestion.
 */
#include "config/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(ClosestKeyTest, WithinTwoEditsClosestFirstThenEarliest) {
  const std::vector<std::string_view> known = {"port", "path", "enabled", "profiling_listen"};
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"prot", "port"},           // two edits (a swap)
      {"pat", "path"},            // one insertion beats "port" at two
      {"enable", "enabled"},
      {"enabledd", "enabled"},
      {"profilng_listen", "profiling_listen"},
      {"pxrt", "port"},           // one substitution
      {"ptah", "path"},
      {"pa", "path"},             // two insertions
      {"p", ""},                  // three edits from every key
      {"enabledxyz", ""},
      {"metrics", ""},
      {"", ""},
  };
  for (const auto& [key, want] : cases) {
    // An empty result means no suggestion: "enabledxyz" is three deletions away from "enabled",
    // one more than the limit of two.
    EXPECT_EQ(ClosestKey(key, known), want) << key;
  }
  // A tie goes to the key listed first.
  EXPECT_EQ(ClosestKey("ab", {"b", "a"}), "b");
  EXPECT_EQ(ClosestKey("ab", {"a", "b"}), "a");
}

TEST(ConfigWarningTest, PathsAndMessages) {
  const ConfigWarning top = UnknownKeyWarning("", "rocketchta", {"server", "rocketchat"});
  EXPECT_EQ(top.key, "rocketchta");
  EXPECT_EQ(top.did_you_mean, "rocketchat");
  EXPECT_EQ(top.Message(), "Unknown configuration key");

  // The suggestion carries the same "plugins[0].config.patterns[2]." prefix as the key, so it
  // reads as a complete path.
  const ConfigWarning nested =
      UnknownKeyWarning(ItemPath(KeyPath("plugins[0].config", "patterns"), 2), "chanels", {"regex", "channels"});
  EXPECT_EQ(nested.key, "plugins[0].config.patterns[2].chanels");
  EXPECT_EQ(nested.did_you_mean, "plugins[0].config.patterns[2].channels");

  // Without a close key the suggestion stays wholly empty, not a bare "server." prefix.
  const ConfigWarning far = UnknownKeyWarning("server", "bogus", {"port"});
  EXPECT_EQ(far.key, "server.bogus");
  EXPECT_EQ(far.did_you_mean, "");

  const ConfigWarning invalid = InvalidValueWarning("logging.level", "loud", "info");
  EXPECT_EQ(invalid.Message(), "Invalid configuration value");
  EXPECT_EQ(invalid.value, "loud");
  EXPECT_EQ(invalid.using_value, "info");
}

}  // namespace
}  // namespace vantrel
