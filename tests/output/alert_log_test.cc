#include "output/alert_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel {
namespace {

std::shared_ptr<const Notification> Note(const std::string& text) {
  auto n = std::make_shared<Notification>();
  n->Channel = "#ops";
  n->Text = text;
  n->PluginID = "p";
  n->WithMetadata("rule", "r");
  return n;
}

std::vector<std::string> Texts(const std::vector<AlertLog::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

// The ring keeps the newest `capacity`, answers newest first and a limit
// below what it holds; an outcome reported later lands on its own entry
// even after the ring wrapped, and not at all once the entry is gone.
TEST(AlertLogTest, KeepsTheNewestAndUpdatesByIdentity) {
  AlertLog log(3, [](const Notification& n) { return n.Channel + "-routed"; });
  std::vector<std::shared_ptr<const Notification>> notes;
  for (const char* t : {"a", "b", "c", "d", "e"}) {
    notes.push_back(Note(t));
    log.Record(notes.back(), AlertLog::Outcome::kQueued);
  }
  EXPECT_EQ(Texts(log.Recent(10)), (std::vector<std::string>{"e", "d", "c"}));
  EXPECT_EQ(Texts(log.Recent(2)), (std::vector<std::string>{"e", "d"}));

  log.Update(notes[2].get(), AlertLog::Outcome::kPosted);
  log.Update(notes[0].get(), AlertLog::Outcome::kRejected);  // gone: no effect
  const auto entries = log.Recent(3);
  EXPECT_EQ(entries[0].outcome, AlertLog::Outcome::kQueued);
  EXPECT_EQ(entries[2].outcome, AlertLog::Outcome::kPosted);
  EXPECT_EQ(entries[0].channel, "#ops-routed");
  EXPECT_EQ(entries[0].rule, "r");
  EXPECT_NE(entries[0].time, 0);
}

TEST(AlertLogTest, OutcomeNamesAreTheDocumentedOnes) {
  const std::pair<AlertLog::Outcome, const char*> cases[] = {
      {AlertLog::Outcome::kQueued, "queued"},     {AlertLog::Outcome::kPosted, "posted"},
      {AlertLog::Outcome::kBuffered, "buffered"}, {AlertLog::Outcome::kRejected, "rejected"},
      {AlertLog::Outcome::kSilenced, "silenced"}, {AlertLog::Outcome::kStorm, "storm"},
      {AlertLog::Outcome::kDropped, "dropped"},
  };
  for (const auto& [outcome, name] : cases) EXPECT_EQ(AlertLog::OutcomeName(outcome), name);
}

}  // namespace
}  // namespace vantrel
