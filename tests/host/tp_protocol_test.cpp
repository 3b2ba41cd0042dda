// Touch Portal's lines decoded, without a socket: each type to its event, members read as text,
// the settings lists folded with what they pass over, types the plugin does not handle, and lines
// that are no message. tests/host_loopback/tp_client_events_test.cpp sends the same rows
// (event_rows.hpp) through the client.
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>

#include "event_rows.hpp"
#include "host/tp_protocol.hpp"

namespace {

using host::protocol::parse;
using testing_support::EventRow;

void expect_decoded(const std::vector<EventRow>& rows) {
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto incoming = parse(row.line);
    const auto* decoded = std::get_if<host::protocol::Decoded>(&incoming);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(host::event_info(decoded->event.event).name, row.handler);
    EXPECT_TRUE(decoded->event.data == row.data);
    EXPECT_EQ(decoded->passed_over, row.passed_over);
  }
}

TEST(Parse, EachTypeDecodesToItsOwnEvent) {
  const auto& rows = testing_support::event_type_rows();
  ASSERT_EQ(rows.size(), host::TP_EVENTS.size());
  std::set<std::string_view> handlers;
  for (const EventRow& row : rows)
    handlers.insert(row.handler);
  EXPECT_EQ(handlers.size(), host::TP_EVENTS.size()) << "a row for every event";
  expect_decoded(rows);
}

TEST(Parse, MembersAreReadAsTextAndWhatIsNoFieldIsPassedOver) {
  expect_decoded(testing_support::member_rows());
}

TEST(Parse, ASettingsElementKeepsTheMemberThatCameFirstOnTheWire) {
  expect_decoded(testing_support::settings_rows());
}

TEST(Parse, ATypeThePluginDoesNotHandleIsNamed) {
  for (const auto& row : testing_support::unhandled_rows()) {
    SCOPED_TRACE(row.line);
    const auto incoming = parse(row.line);
    const auto* unhandled = std::get_if<host::protocol::Unhandled>(&incoming);
    ASSERT_NE(unhandled, nullptr);
    EXPECT_EQ(unhandled->type, row.type);
  }
}

TEST(Parse, ALineThatIsNoMessageSaysWhy) {
  for (const auto& row : testing_support::malformed_rows()) {
    SCOPED_TRACE(row.line.substr(0, 60));
    const auto incoming = parse(row.line);
    const auto* malformed = std::get_if<host::protocol::Malformed>(&incoming);
    ASSERT_NE(malformed, nullptr);
    EXPECT_THAT(malformed->reason, row.reason);
  }
}

}  // namespace
