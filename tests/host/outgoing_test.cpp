// What the Touch Portal client keeps of what it sends, without a socket: the outbox's one write
// at a time and its cap, and the values last sent, which only a change puts on the wire again.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "host/outbox.hpp"
#include "host/sent_values.hpp"

namespace {

using host::Outbox;
using host::SentValues;

TEST(Outbox, OneWriteAtATimeAndWhatComesMeanwhileGoesOutNextTogether) {
  Outbox outbox;
  EXPECT_FALSE(outbox.writing());
  EXPECT_TRUE(outbox.queue("a\n")) << "nothing in flight: the caller starts the write";
  EXPECT_TRUE(outbox.writing());
  std::string in_flight;
  ASSERT_TRUE(outbox.take(in_flight));
  EXPECT_EQ(in_flight, "a\n");

  EXPECT_FALSE(outbox.queue("b\n")) << "a write is in flight: it goes out next";
  EXPECT_FALSE(outbox.queue("c\n"));
  EXPECT_TRUE(outbox.written(in_flight)) << "more is queued";
  EXPECT_TRUE(in_flight.empty());
  ASSERT_TRUE(outbox.take(in_flight));
  EXPECT_EQ(in_flight, "b\nc\n");
  EXPECT_FALSE(outbox.written(in_flight)) << "nothing left: writing ends";
  EXPECT_FALSE(outbox.writing());
  EXPECT_TRUE(outbox.queue("d\n")) << "and the next queue starts a write again";
}

TEST(Outbox, MoreThanTheCapWaitingIsRefusedWholeAndTheRestStays) {
  Outbox outbox;
  const std::string half(Outbox::MAX_PENDING_BYTES / 2, 'x');
  EXPECT_TRUE(outbox.queue(half));
  std::string in_flight;
  ASSERT_TRUE(outbox.take(in_flight));  // in flight still counts: the socket has not taken it
  EXPECT_FALSE(outbox.queue(half));
  EXPECT_THROW(outbox.queue("y"), std::runtime_error);
  EXPECT_TRUE(outbox.written(in_flight));
  ASSERT_TRUE(outbox.take(in_flight));
  EXPECT_EQ(in_flight, half) << "the refused message left nothing behind";
  EXPECT_FALSE(outbox.written(in_flight));
  EXPECT_TRUE(outbox.queue("y")) << "room again once written";
}

TEST(SentValues, OnlyAChangeOfAValueGoesOutAgainAndStatesAndSettingsAreApart) {
  using Kind = SentValues::Kind;
  SentValues sent;
  struct Step {
    Kind kind;
    const char* key;
    const char* value;
    bool changes;
  };
  const Step steps[] = {
      {Kind::state, "quellbox.state.mute", "disconnected", true},
      {Kind::state, "quellbox.state.mute", "disconnected", false},
      {Kind::state, "quellbox.state.mute", "active", true},
      {Kind::state, "quellbox.state.call", "active", true},    // another key
      {Kind::setting, "quellbox.state.mute", "active", true},  // a setting of that name is apart
      {Kind::setting, "Connection status", "Disconnected", true},
      {Kind::setting, "Connection status", "Disconnected", false},
      {Kind::state, "quellbox.state.mute", "", true},  // the empty value is a value too
      {Kind::state, "quellbox.state.mute", "", false},
  };
  for (const auto& step : steps) {
    const SentValues::Update update{step.kind, step.key, step.value};
    EXPECT_EQ(sent.changes(update), step.changes) << step.key << " = " << step.value;
    if (sent.changes(update)) sent.remember(update);
  }
}

}  // namespace
