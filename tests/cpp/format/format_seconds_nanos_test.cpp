// Seconds and nanoseconds: from and to seconds as floats and nanosecond
// counts, and whether a time has come at a wall-clock reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/wall_clock.h"
#include "format/seconds_nanos.h"

namespace cdw_format {
namespace {

using cdw_core::ErrorKind;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

TEST(SecondsNanosTest, FromSecondsRoundsToTheNearestNanosecond) {
  struct Case {
    double seconds;
    SecondsNanos want;
  };
  const Case cases[] = {
      {0.0, {0, 0}},
      {-0.0, {0, 0}},
      {1.5, {1, 500'000'000}},
      {0.1, {0, 100'000'000}},
      {1e-9, {0, 1}},
      {4e-10, {0, 0}},
      {6e-10, {0, 1}},
      {0.9999999999, {1, 0}},  // rounds up into the next second
      {1700000000.25, {1'700'000'000, 250'000'000}},
      {5e-324, {0, 0}},
      // The largest double below 2^64 seconds is a whole number.
      {18446744073709549568.0, {18446744073709549568ull, 0}},
  };
  for (const Case& c : cases) {
    auto got = seconds_nanos_from_f64(c.seconds);
    ASSERT_TRUE(got.has_value()) << c.seconds;
    EXPECT_EQ(*got, c.want) << c.seconds;
  }
}

TEST(SecondsNanosTest, FromSecondsRefusesNegativeNanAndTooBig) {
  struct Case {
    double seconds;
    const char* message;
  };
  const char* negative = "value is negative";
  const char* too_big = "value is either too big or NaN";
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-1e-9, negative},
      {-infinity, negative},
      {std::nan(""), too_big},
      {infinity, too_big},
      {18446744073709551616.0, too_big},
  };
  for (const Case& c : cases) {
    auto got = seconds_nanos_from_f64(c.seconds);
    ASSERT_FALSE(got.has_value()) << c.seconds;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(got.error().message(),
              std::string("invalid argument: cannot convert float seconds to a duration: ") + c.message)
        << c.seconds;
  }
}

TEST(SecondsNanosTest, NanosecondCountsRoundTripAndSaturate) {
  const SecondsNanos far{U64_MAX, 999'999'999};
  EXPECT_EQ(from_nanos(to_nanos(far)), far);
  EXPECT_EQ(from_nanos(to_nanos({12, 34})), (SecondsNanos{12, 34}));
  // Beyond 2^64 - 1 seconds: the latest time there is, never an early one.
  EXPECT_EQ(from_nanos(to_nanos(far) + 1), far);
  EXPECT_EQ(from_nanos(~static_cast<cdw_format::json::U128>(0)), far);
  EXPECT_DOUBLE_EQ(to_f64_seconds({3, 250'000'000}), 3.25);
}

TEST(WallTimeTest, ReadingsFromYearOneToBeyondTheNanosecondRange) {
  // What the stored forms make of a clock reading, and whether fire times at
  // the epoch, in 2286 and at the schedule's far end have come by then.
  const SecondsNanos at_epoch{0, 0};
  const SecondsNanos in_2286{10'000'000'000, 0};
  const SecondsNanos far{U64_MAX, 999'999'999};
  struct Case {
    const char* when;
    cdw_core::WallTime now;
    uint64_t nanos;
    uint64_t secs;
    bool epoch_due;
    bool in_2286_due;
  } cases[] = {
      {"0001-01-01", {-62'135'596'800, 0}, 0, 0, false, false},
      {"1969-07-20", {-14'256'000, 500}, 0, 0, false, false},
      {"1969-12-31T23:59:59.999999999", {-1, 999'999'999}, 0, 0, false, false},
      {"1970-01-01", {0, 0}, 0, 0, true, false},
      {"2038-01-19T03:14:08", {2'147'483'648, 7}, 2'147'483'648'000'000'007ull, 2'147'483'648, true, false},
      // Past a signed 64-bit count of nanoseconds, which wrapped here.
      {"2262-04-12", {9'223'372'800, 0}, 9'223'372'800'000'000'000ull, 9'223'372'800, true, false},
      {"2286-11-20T17:46:39.999999999",
       {9'999'999'999, 999'999'999},
       9'999'999'999'999'999'999ull,
       9'999'999'999,
       true,
       false},
      {"2300-01-01", {10'413'792'000, 0}, 10'413'792'000'000'000'000ull, 10'413'792'000, true, true},
      // The unsigned nanosecond count ends in 2554 and saturates there.
      {"2554-07-21T23:34:33.709551615", {18'446'744'073, 709'551'615}, U64_MAX, 18'446'744'073, true, true},
      {"2554-07-21T23:34:33.709551616", {18'446'744'073, 709'551'616}, U64_MAX, 18'446'744'073, true, true},
      {"2600-01-01", {19'880'899'200, 0}, U64_MAX, 19'880'899'200, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(cdw_core::epoch_nanos(c.now), c.nanos);
    EXPECT_EQ(cdw_core::epoch_secs(c.now), c.secs);
    EXPECT_EQ(has_come(at_epoch, c.now), c.epoch_due);
    EXPECT_EQ(has_come(in_2286, c.now), c.in_2286_due);
    EXPECT_FALSE(has_come(far, c.now));
  }
  // The latest reading a clock can give still precedes the schedule's end.
  EXPECT_TRUE(has_come({static_cast<uint64_t>(INT64_MAX), 0}, {INT64_MAX, 0}));
}

}  // namespace
}  // namespace cdw_format
