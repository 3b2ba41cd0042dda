// The simulators' text helpers: number parsing, which reads floating point with strtod (Apple's
// libc++ has no floating-point from_chars) and gives the same answers as from_chars, where the
// library has it; the quoted lists and the string members of their transcripts.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text.hpp"

namespace {

struct Case {
  std::string_view text;
  std::optional<double> seconds;
};

TEST(SimText, ParseSecondsReadsWhatFromCharsReads) {
  const Case cases[] = {
      {"0", 0.0},         {"2", 2.0},  {"0.25", 0.25}, {".5", 0.5},   {"1e2", 100.0},
      {"86400", 86400.0}, {"-0", 0.0}, {"", {}},       {" 1", {}},    {"1 ", {}},
      {"+1", {}},         {"-1", {}},  {"0x10", {}},   {"0X1p3", {}}, {"1e400", {}},
      {"1e-400", {}},     {"inf", {}}, {"nan", {}},    {"86401", {}}, {"1s", {}},
      {"1,5", {}},        {"\t2", {}}, {"2\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sims::parse_seconds(c.text), c.seconds);
#if defined(__cpp_lib_to_chars)
    double value = 0;
    const auto [end, error] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), value);
    const bool accepted = error == std::errc() && end == c.text.data() + c.text.size() &&
                          std::isfinite(value) && value >= 0 && value <= 86400;
    EXPECT_EQ(accepted, c.seconds.has_value());
#endif
  }
}

TEST(SimText, QuoteListQuotesEachItemInBrackets) {
  EXPECT_EQ(sims::quote_list({}), "[]");
  EXPECT_EQ(sims::quote_list({"raise-hand"}), R"(["raise-hand"])");
  EXPECT_EQ(sims::quote_list({"a b", "say \"hi\"", ""}), R"(["a b", "say \"hi\"", ""])");
}

TEST(SimText, TextMemberIsTheStringOrNothing) {
  const auto message = nlohmann::json::parse(R"({"id":"x","n":5,"none":null,"list":["y"]})");
  const auto* id = sims::text_member(message, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "x");
  for (const char* key : {"n", "none", "list", "missing"})
    EXPECT_EQ(sims::text_member(message, key), nullptr) << key;
}

}  // namespace
