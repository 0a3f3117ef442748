// How CDW_TRY and CDW_ASSIGN_OR_RETURN carry a failure out of a function:
// unchanged between functions of the same error type, and an I/O failure
// leaving a Result<T> function as an `Io` error.
#include <gtest/gtest.h>

#include <type_traits>

#include "core/error.h"

namespace {

using cdw_core::EngineError;
using cdw_core::ErrorKind;
using cdw_core::ErrorPropagation;
using cdw_core::IoError;
using cdw_core::IoResult;
using cdw_core::Result;

// The impossible direction does not compile: an EngineError cannot leave a
// function returning IoResult<T>.
static_assert(std::is_convertible_v<ErrorPropagation<IoError>, Result<int>>);
// An I/O failure may leave either kind of function, whatever the value type, while an engine
// failure may leave only a Result function; the assertions check each direction.
static_assert(std::is_convertible_v<ErrorPropagation<IoError>, IoResult<int>>);
static_assert(std::is_convertible_v<ErrorPropagation<EngineError>, Result<void>>);
static_assert(!std::is_convertible_v<ErrorPropagation<EngineError>, IoResult<int>>);
static_assert(!std::is_convertible_v<ErrorPropagation<EngineError>, IoResult<void>>);

// Fails with errno 2 when ok is false. The tests build a fresh IoError::from_errno(2) to compare
// against, so both sides must yield the same message.
IoResult<int> io_value(bool ok) {
  if (!ok) return cdw_core::fail_io(IoError::from_errno(2));
  return 7;
}
IoResult<void> io_step(bool ok) {
  if (!ok) return cdw_core::fail_io(IoError::unexpected_eof());
  return {};
}
// The detail "bad digest" is what EngineErrorPassesUnchanged expects to find after the
// snapshot-integrity prefix.
Result<int> engine_value(bool ok) {
  if (!ok) return cdw_core::fail(EngineError::snapshot_integrity("bad digest"));
  return 9;
}

// On success the macro binds 7 to v and the function yields 8. On failure it returns early, and
// the I/O error leaves as an engine error of kind Io.
Result<int> io_assign_into_result(bool ok) {
  CDW_ASSIGN_OR_RETURN(const int v, io_value(ok));
  return v + 1;
}
Result<void> io_try_into_result(bool ok) {
  CDW_TRY(io_step(ok));
  return {};
}
// Both macros see the same call. On failure the first one has already returned, so the CDW_TRY
// line runs only when ok is true, and the result is 9.
Result<int> result_into_result(bool ok) {
  CDW_ASSIGN_OR_RETURN(const int v, engine_value(ok));
  CDW_TRY(engine_value(ok));
  return v;
}
// The first step always succeeds, so only io_value decides the outcome. The error stays an IoError
// and keeps its os_code of 2.
IoResult<int> io_into_io(bool ok) {
  CDW_TRY(io_step(true));
  CDW_ASSIGN_OR_RETURN(const int v, io_value(ok));
  return v;
}

TEST(ErrorPropagation, IoFailureLeavesResultFunctionAsIoKind) {
  const auto assigned = io_assign_into_result(false);
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().kind(), ErrorKind::Io);
  // text() holds the wrapped I/O message alone, while message() puts the storage I/O prefix in
  // front of it.
  EXPECT_EQ(assigned.error().text(), IoError::from_errno(2).message());
  EXPECT_EQ(assigned.error().message(), "storage I/O error: No such file or directory (os error 2)");

  const auto tried = io_try_into_result(false);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind(), ErrorKind::Io);
  EXPECT_EQ(tried.error().message(), "storage I/O error: failed to fill whole buffer");

  EXPECT_EQ(io_assign_into_result(true), 8);
  EXPECT_TRUE(io_try_into_result(true));
}

TEST(ErrorPropagation, EngineErrorPassesUnchanged) {
  const auto r = result_into_result(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SnapshotIntegrity);
  EXPECT_EQ(r.error().message(), "snapshot integrity check failed: bad digest");
  EXPECT_EQ(result_into_result(true), 9);
}

TEST(ErrorPropagation, IoErrorPassesThroughIoFunction) {
  const auto r = io_into_io(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), 2);
  EXPECT_EQ(r.error().message(), IoError::from_errno(2).message());
  EXPECT_EQ(io_into_io(true), 7);
}

// lift_io converts a failed IoResult held as a value, with no macro involved, and must give the
// same Io kind and text as CDW_ASSIGN_OR_RETURN.
TEST(ErrorPropagation, LiftIoAsValueUsesTheSameRule) {
  const Result<int> lifted = cdw_core::lift_io(io_value(false));
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().kind(), ErrorKind::Io);
  EXPECT_EQ(lifted.error().text(), IoError::from_errno(2).message());
}

}  // namespace
