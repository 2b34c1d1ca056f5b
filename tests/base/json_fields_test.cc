/*
 * Pins down how JSON values become integers, using tables of documents and expected results in
 * which an empty optional means that the value is refused. The exact signed reader accepts only
 * whole numbers in range, the positive one truncates and clamps, and the unsigned one takes a
 * value directly instead of an object and a key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/json_fields.h"

namespace {

TEST(ExactInteger, OnlyWholeNumbersCount) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {R"({"n":64})", 64},
      {R"({"n":64.0})", 64},
      {R"({"n":-3})", -3},
      {R"({"n":0})", 0},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":-9223372036854775808})", INT64_MIN},
      {R"({"n":64.5})", std::nullopt},
      {R"({"n":18446744073709551615})", std::nullopt},
      {R"({"n":1e300})", std::nullopt},
      {R"({"n":"64"})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({"n":[64]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::exactInteger(Json::parse(c.json), "n"), c.value) << c.json;
}

TEST(JsonFields, PositiveIntegerTruncates) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  // Truncation decides what counts as positive: 3.9 gives 3, but 0.9 gives 0 and is refused.
  // Values beyond the range clamp to INT64_MAX, and true counts as 1.
  const Case cases[] = {
      {R"({"n":3})", 3},          {R"({"n":3.9})", 3},       {R"({"n":true})", 1},
      {R"({"n":false})", std::nullopt}, {R"({"n":0.9})", std::nullopt}, {R"({"n":-2})", std::nullopt},
      {R"({"n":1e300})", INT64_MAX}, {R"({"n":18446744073709551615})", INT64_MAX}, {R"({"n":"3"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::positiveInteger(Json::parse(c.json), "n"), c.value) << c.json;
}

TEST(JsonFields, ExactUnsignedUpToTheExactDoubles) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> value;
  };
  // 2^53 = 9007199254740992 is accepted when written as a floating-point number, the next double
  // is not; an integer literal may go up to UINT64_MAX.
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"9007199254740992.0", 9007199254740992u},
      {"9007199254740994.0", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(base::exactUnsigned(&value), c.value) << c.json;
  }
}

}  // namespace
