/*
 * Swaps in a sink that turns each event into one line of name, target and payload, then compares
 * those lines with exact text. The fixture puts the earlier sink back after each test, so the
 * tests share no recorded events.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "events/events.h"
#include "json/json.h"

namespace kes::events {
namespace {

// Declared order differs from byte order, so the two roads can be told apart.
struct Sample {
  std::string zeta;
  std::string alpha;

  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{json::field("zeta", &Sample::zeta), json::field("alpha", &Sample::alpha)};
  }
};

// Stray is left out of the variants table below on purpose, so a value exists that has no text to
// be written as.
enum class Unwritable { Known, Stray };

}  // namespace
}  // namespace kes::events

template <>
inline constexpr auto kes::json::enum_variants<kes::events::Unwritable> =
    std::to_array<kes::json::Variant<kes::events::Unwritable>>({{kes::events::Unwritable::Known,
                                                                 "known"}});

namespace kes::events {
namespace {

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds this, so it must not stay installed once the fixture is gone; the sink it
    // replaces is kept for TearDown.
    previous_ = set_sink([this](std::string_view name, const Target& target,
                                std::string_view payload_json) {
      seen_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload_json));
    });
  }
  void TearDown() override { set_sink(std::move(previous_)); }

  Sink previous_;
  std::vector<std::string> seen_;
};

TEST_F(EventsTest, RecordsKeepTheirDeclaredOrderAndValuesAreSorted) {
  // The same sample goes out as a record and as a json::Value; only the latter comes back with
  // alpha before zeta.
  const Sample sample{"z", "a"};
  ASSERT_TRUE(emit_record_all("x://direct", sample));
  emit("x://value", Target::window("win-1"), json::to_value(sample));
  ASSERT_TRUE(emit_record("x://list", Target::window("win-2"), std::vector<Sample>{sample}));
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       R"(x://direct * {"zeta":"z","alpha":"a"})",
                       R"(x://value win-1 {"alpha":"a","zeta":"z"})",
                       R"(x://list win-2 [{"zeta":"z","alpha":"a"}])",
                   }));
}

TEST_F(EventsTest, ARecordThatCannotBeWrittenIsNotSent) {
  // The bad value sits inside a vector, so the error has to travel up from an element, and the
  // sink must not have been called.
  auto sent = emit_record_all("x://bad", std::vector<Unwritable>{Unwritable::Stray});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "enum value without a text form");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace kes::events
