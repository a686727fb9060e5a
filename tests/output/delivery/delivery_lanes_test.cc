#include "output/delivery/delivery_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

DeliveryItem Item(const std::string& channel, const std::string& text, int accepted_ms = 0) {
  DeliveryItem item;
  item.channel = channel;
  item.notification = NewNotification(channel, text);
  item.accepted = DeliveryItem::Clock::time_point{} + std::chrono::milliseconds(accepted_ms);
  return item;
}

std::string Text(const std::optional<DeliveryItem>& item) { return item ? item->notification->Text : "(none)"; }

// One post at a time per channel, in order; channels take turns in the order
// their work arrived; a retried item goes back to the head of its lane.
TEST(DeliveryLanes, OrderWithinAChannelAndTurnsAcrossChannels) {
  DeliveryLanes lanes;
  lanes.Push(Item("#a", "a1", 30));
  lanes.Push(Item("#a", "a2", 10));
  lanes.Push(Item("#b", "b1", 20));
  EXPECT_EQ(lanes.Waiting(), 3u);
  EXPECT_EQ(lanes.OldestWaiting()->time_since_epoch(), std::chrono::milliseconds(20));  // heads only: a1 and b1

  auto a1 = lanes.TakeReady();
  EXPECT_EQ(Text(a1), "a1");
  EXPECT_EQ(Text(lanes.TakeReady()), "b1");  // #a is busy with a1
  EXPECT_FALSE(lanes.TakeReady().has_value());
  EXPECT_EQ(lanes.Busy(), 2u);

  lanes.Retry(*a1);  // a1 failed: it goes first again
  EXPECT_EQ(Text(lanes.TakeReady()), "a1");
  lanes.Done("#a");
  EXPECT_EQ(Text(lanes.TakeReady()), "a2");
  lanes.Done("#a");
  lanes.Done("#b");
  EXPECT_EQ(lanes.Waiting(), 0u);
  EXPECT_EQ(lanes.Busy(), 0u);
  EXPECT_FALSE(lanes.OldestWaiting().has_value());
}

// What is left goes out in arrival order across channels (for the disk
// buffer at shutdown), retried items in their original place.
TEST(DeliveryLanes, TakeAllKeepsArrivalOrder) {
  DeliveryLanes lanes;
  for (const char* t : {"a1", "b1", "a2", "c1", "b2"}) lanes.Push(Item(std::string("#") + t[0], t));
  auto first = lanes.TakeReady();  // a1, under way
  lanes.Retry(*first);
  std::vector<std::string> texts;
  for (const auto& item : lanes.TakeAll()) texts.push_back(item.notification->Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "b1", "a2", "c1", "b2"}));
  EXPECT_EQ(lanes.Waiting(), 0u);
  EXPECT_FALSE(lanes.HasReady());
  lanes.Push(Item("#a", "later"));
  EXPECT_EQ(Text(lanes.TakeReady()), "later");
}

}  // namespace
}  // namespace vantrel
