// The one error type of the storage layer and the engine, and the result type
// every fallible operation returns. Errors are values: nothing here throws,
// except AbnormalTermination, which marks a broken internal invariant.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace cdw_core {

// An operating-system error, or an I/O failure the storage layer detects
// itself (a short read, an oversized record, a damaged file).
class IoError {
 public:
  static IoError from_errno(int os_code) { return IoError(os_code, {}); }
  static IoError custom(std::string message) { return IoError(0, std::move(message)); }
  // A read that met the end of the file before its buffer was full.
  static IoError unexpected_eof() { return custom("failed to fill whole buffer"); }
  static IoError invalid_data(std::string message) { return custom(std::move(message)); }

  // The same error, naming the file it concerns; an error that already names
  // one keeps it (the innermost call knows the file best).
  IoError at_path(const std::string& path) const&;
  IoError at_path(const std::string& path) &&;

  int os_code() const { return os_code_; }
  bool is_not_found() const { return os_code_ == ENOENT; }
  // "<strerror> (os error N)" for an OS error, the text itself otherwise;
  // either preceded by "<path>: " when the error names a file (an empty path
  // shown as "").
  std::string message() const;

 private:
  IoError(int os_code, std::string text) : os_code_(os_code), text_(std::move(text)) {}
  int os_code_;
  std::string text_;
  std::optional<std::string> path_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Which failure becomes which kind; a site that detects a failure uses the
// kind this table gives it, whoever the caller is.
//
//   Failure                                                  Kind
//   -------------------------------------------------------  ----------------------------
//   any file-system call (open, read, write, sync, rename,   Io
//   remove, list, stat), a short read, a record or file the
//   storage layer finds damaged (IoError::invalid_data), in
//   every store, the graph index file, archives, checkpoints
//   and the schedule file
//   the trace log as the record of edges: opening it at      WalRecovery
//   open and refresh, replaying it, the sync after a replay,
//   appending an edge
//   the trace log's sync in flush and before a snapshot,     Io
//   where it is one more file being made durable
//   an archive's manifest missing, unreadable, or with       NotASnapshot
//   the wrong magic
//   a manifest of another version / another codec            UnsupportedSnapshotVersion /
//                                                            SnapshotCodecMismatch
//   an archive's digest or entry size wrong, the out path    SnapshotIntegrity
//   inside the engine directory, an unusable checkpoint
//   label or directory, an unparsable schedule file
//   a caller's argument the operation cannot take            InvalidArgument /
//                                                            MalformedTokenMatrix
//   a query of another dimension than the lookaside cache's  DimensionMismatch
//   a cell or pack that is not there                         CellNotFound / PackNotFound
//   no segment left to append to                             SegmentFull
//
// An IoResult failure that CDW_TRY / CDW_ASSIGN_OR_RETURN carry out of a
// function returning Result<T> becomes Io by itself; every other row is
// written out where the failure is detected.
enum class ErrorKind : uint8_t {
  CellNotFound,
  PackNotFound,
  SegmentFull,
  Io,
  Quantization,
  DimensionMismatch,
  WalRecovery,
  Index,
  Governance,
  CapacityExceeded,
  NotASnapshot,
  UnsupportedSnapshotVersion,
  SnapshotCodecMismatch,
  SnapshotIntegrity,
  EmptyCorpus,
  NoQueryKey,
  WriteBufferFlush,
  MalformedTokenMatrix,
  InvalidArgument,
  ConfirmedReadTimeout,
};

class EngineError {
 public:
  static EngineError cell_not_found(uint64_t id);
  static EngineError pack_not_found(uint64_t pack_id);
  static EngineError segment_full(std::string path);
  static EngineError io(const IoError& error);
  static EngineError quantization(std::string text);
  static EngineError dimension_mismatch(uint64_t expected, uint64_t got, std::string what);
  static EngineError wal_recovery(std::string text);
  static EngineError index(std::string text);
  static EngineError governance(std::string text);
  static EngineError capacity_exceeded(std::string text);
  static EngineError not_a_snapshot(std::string text);
  static EngineError unsupported_snapshot_version(uint8_t found, uint8_t supported);
  static EngineError snapshot_codec_mismatch(std::string codec, std::string snapshot, std::string engine);
  static EngineError snapshot_integrity(std::string text);
  static EngineError empty_corpus(uint64_t owner);
  static EngineError no_query_key(std::string text);
  static EngineError write_buffer_flush(uint64_t offset, std::string error);
  static EngineError malformed_token_matrix(uint64_t n_tokens, uint64_t dim, uint64_t buffer_len);
  static EngineError invalid_argument(std::string text);
  static EngineError confirmed_read_timeout(uint64_t millis);
  // An `Io` error: a change asked of a handle that is not the writer of its
  // directory.
  static EngineError read_only_handle(const std::string& dir);

  ErrorKind kind() const { return kind_; }
  // The first numeric field (an id, expected, found, owner, offset, ...).
  uint64_t number(int i = 0) const { return numbers_[i]; }
  // The first text field (a path, an I/O message, a reason, ...).
  const std::string& text(int i = 0) const { return texts_[i]; }
  // The kind's template with its fields filled in, in order.
  std::string message() const;

 private:
  explicit EngineError(ErrorKind kind) : kind_(kind) {}
  ErrorKind kind_;
  uint64_t numbers_[3] = {0, 0, 0};
  std::string texts_[3];
};

template <typename T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(EngineError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> fail_io(IoError error) { return std::unexpected(std::move(error)); }

template <typename From, typename To>
concept PropagatesTo = std::same_as<From, To> ||(std::same_as<From, IoError>&& std::same_as<To, EngineError>);

// What CDW_TRY and CDW_ASSIGN_OR_RETURN return: the failure of the call they
// checked, converted to the error type of the function they leave. An
// IoError leaving a Result<T> function becomes an `Io` error; an EngineError
// cannot leave an IoResult<T> function (that conversion does not exist).
template <typename E>
class [[nodiscard]] ErrorPropagation {
 public:
  explicit ErrorPropagation(E error) : error_(std::move(error)) {}

  template <typename T, typename To>
  requires PropagatesTo<E, To>
  operator std::expected<T, To>() && {
    if constexpr (std::same_as<E, To>) {
      return std::unexpected(std::move(error_));
    } else {
      return std::unexpected(EngineError::io(error_));
    }
  }

 private:
  E error_;
};

template <typename E>
ErrorPropagation<std::remove_cvref_t<E>> propagate(E&& error) {
  return ErrorPropagation<std::remove_cvref_t<E>>(std::forward<E>(error));
}

// The same conversion for an I/O result that is passed on as a value (a
// visitor's argument) rather than returned early; an early return is
// CDW_TRY / CDW_ASSIGN_OR_RETURN.
template <typename T>
Result<T> lift_io(IoResult<T> r) {
  if (!r) return propagate(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A broken internal invariant (a poisoned mutex, an impossible state). Caught
// at the Python boundary and at the top of every thread the system starts;
// nothing ever aborts the host process.
class AbnormalTermination : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cdw_core

// Early-return helpers for Result/IoResult chains: the failure leaves the
// function converted as ErrorPropagation describes.
#define CDW_TRY(expr)                                                                       \
  do {                                                                                      \
    auto&& cdw_try_result_ = (expr);                                                        \
    if (!cdw_try_result_) return ::cdw_core::propagate(std::move(cdw_try_result_.error())); \
  } while (0)

#define CDW_CONCAT_INNER(a, b) a##b
#define CDW_CONCAT(a, b) CDW_CONCAT_INNER(a, b)
#define CDW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                              \
  if (!tmp) return ::cdw_core::propagate(std::move(tmp.error())); \
  lhs = std::move(*tmp)
#define CDW_ASSIGN_OR_RETURN(lhs, expr) CDW_ASSIGN_OR_RETURN_IMPL(CDW_CONCAT(cdw_assign_tmp_, __LINE__), lhs, expr)
