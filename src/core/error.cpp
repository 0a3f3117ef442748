/*
 * Builds and renders the two error values declared in core/error.h. IoError's message puts an
 * optional path in front and turns a nonzero OS code into strerror text. EngineError's factories
 * each store their arguments in fixed numeric and text slots. message() later reads those slots
 * back and pours them into a per-kind template through fill. A factory and its message case must
 * agree on which slot holds what.
 */
#include "core/error.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/quoted.h"

namespace cdw_core {

// Copies the error and runs the rvalue overload on the copy, so the error it is called on gains no
// path.
IoError IoError::at_path(const std::string& path) const& { return IoError(*this).at_path(path); }

IoError IoError::at_path(const std::string& path) && {
  // Only an error with no path yet takes this one. A path set deeper in the call chain survives
  // every later at_path.
  if (!path_) path_ = path;
  return std::move(*this);
}

std::string IoError::message() const {
  std::string out;
  if (path_) {
    // A path is shown as it is, unless it would hide its own boundaries.
    const bool plain = !path_->empty() && std::none_of(path_->begin(), path_->end(), [](char c) {
      // Any byte below 0x20 or DEL, or an empty path, sends the path through quoted_debug instead.
      // This way a newline or a missing name cannot blur where the path ends and the message
      // begins.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    out = (plain ? *path_ : quoted_debug(*path_)) + ": ";
  }
  // A zero code marks a custom error (custom, invalid_data, unexpected_eof). Its text is the whole
  // message after the path prefix.
  if (os_code_ == 0) return out + text_;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* description = strerror_r(os_code_, buf, sizeof buf);
  // With ENOENT this gives e.g. "data/seg: No such file or directory (os error N)", N being that
  // code's value.
  return out + description + " (os error " + std::to_string(os_code_) + ")";
}

namespace {

// Replaces each "{}" of the template, in order, by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  // Only the exact pair "{}" counts, and only while arguments remain. Example: fill("a {} b {}",
  // {"1"}) gives "a 1 b {}". Arguments beyond the last "{}" are dropped.
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Skips the closing brace, consumed together with the opening one.
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

// Declares the local `e` that each factory fills and returns. Slots a factory leaves alone stay
// zero or empty.
#define CDW_ERR(kind_name) EngineError e(ErrorKind::kind_name)

EngineError EngineError::cell_not_found(uint64_t id) {
  CDW_ERR(CellNotFound);
  e.numbers_[0] = id;
  return e;
}
EngineError EngineError::pack_not_found(uint64_t pack_id) {
  CDW_ERR(PackNotFound);
  e.numbers_[0] = pack_id;
  return e;
}
EngineError EngineError::segment_full(std::string path) {
  CDW_ERR(SegmentFull);
  e.texts_[0] = std::move(path);
  return e;
}
EngineError EngineError::io(const IoError& error) {
  CDW_ERR(Io);
  // number(0) gets the OS code, which is zero for a custom IoError. text(0) gets the already
  // rendered IoError message, path included, which message() then wraps in its own prefix.
  e.numbers_[0] = static_cast<uint64_t>(error.os_code());
  e.texts_[0] = error.message();
  return e;
}
EngineError EngineError::quantization(std::string text) {
  CDW_ERR(Quantization);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::dimension_mismatch(uint64_t expected, uint64_t got, std::string what) {
  CDW_ERR(DimensionMismatch);
  e.numbers_[0] = expected;
  e.numbers_[1] = got;
  e.texts_[0] = std::move(what);
  return e;
}
EngineError EngineError::wal_recovery(std::string text) {
  CDW_ERR(WalRecovery);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::index(std::string text) {
  CDW_ERR(Index);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::governance(std::string text) {
  CDW_ERR(Governance);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::capacity_exceeded(std::string text) {
  CDW_ERR(CapacityExceeded);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::not_a_snapshot(std::string text) {
  CDW_ERR(NotASnapshot);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::unsupported_snapshot_version(uint8_t found, uint8_t supported) {
  CDW_ERR(UnsupportedSnapshotVersion);
  // The uint8_t values are widened here, so message() prints them as decimal numbers rather than
  // characters.
  e.numbers_[0] = found;
  e.numbers_[1] = supported;
  return e;
}
EngineError EngineError::snapshot_codec_mismatch(std::string codec, std::string snapshot, std::string engine) {
  CDW_ERR(SnapshotCodecMismatch);
  e.texts_[0] = std::move(codec);
  e.texts_[1] = std::move(snapshot);
  e.texts_[2] = std::move(engine);
  return e;
}
EngineError EngineError::snapshot_integrity(std::string text) {
  CDW_ERR(SnapshotIntegrity);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::empty_corpus(uint64_t owner) {
  CDW_ERR(EmptyCorpus);
  e.numbers_[0] = owner;
  return e;
}
EngineError EngineError::no_query_key(std::string text) {
  CDW_ERR(NoQueryKey);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::write_buffer_flush(uint64_t offset, std::string error) {
  CDW_ERR(WriteBufferFlush);
  e.numbers_[0] = offset;
  e.texts_[0] = std::move(error);
  return e;
}
EngineError EngineError::malformed_token_matrix(uint64_t n_tokens, uint64_t dim, uint64_t buffer_len) {
  CDW_ERR(MalformedTokenMatrix);
  e.numbers_[0] = n_tokens;
  e.numbers_[1] = dim;
  e.numbers_[2] = buffer_len;
  return e;
}
EngineError EngineError::invalid_argument(std::string text) {
  CDW_ERR(InvalidArgument);
  e.texts_[0] = std::move(text);
  return e;
}
EngineError EngineError::confirmed_read_timeout(uint64_t millis) {
  CDW_ERR(ConfirmedReadTimeout);
  e.numbers_[0] = millis;
  return e;
}
EngineError EngineError::read_only_handle(const std::string& dir) {
  // Goes through io with a custom IoError, so the kind is Io, number(0) is zero and no kind of its
  // own exists for this case.
  return io(
      IoError::custom("engine directory " + dir + " is open for writing by another handle; this handle is read-only"));
}

#undef CDW_ERR

// Each case reads exactly the slots its factory wrote, in template order. Changing a factory's
// slot layout means changing its case here too.
std::string EngineError::message() const {
  const auto& n = numbers_;
  const auto& t = texts_;
  switch (kind_) {
    case ErrorKind::CellNotFound:
      return fill("cell not found: {}", {dec(n[0])});
    case ErrorKind::PackNotFound:
      return fill("pack not found: {}", {dec(n[0])});
    case ErrorKind::SegmentFull:
      return fill("segment full: cannot append to segment at {}", {t[0]});
    case ErrorKind::Io:
      return fill("storage I/O error: {}", {t[0]});
    case ErrorKind::Quantization:
      return fill("quantization error: {}", {t[0]});
    case ErrorKind::DimensionMismatch:
      return fill("dimension mismatch: expected {}, got {} for {}", {dec(n[0]), dec(n[1]), t[0]});
    case ErrorKind::WalRecovery:
      return fill("WAL recovery failed: {}", {t[0]});
    case ErrorKind::Index:
      return fill("index error: {}", {t[0]});
    case ErrorKind::Governance:
      return fill("governance error: {}", {t[0]});
    case ErrorKind::CapacityExceeded:
      return fill("capacity exceeded: {}", {t[0]});
    case ErrorKind::NotASnapshot:
      return fill("not a Calderwisp snapshot: {}", {t[0]});
    case ErrorKind::UnsupportedSnapshotVersion:
      return fill("unsupported snapshot format version {}, supported: {}", {dec(n[0]), dec(n[1])});
    case ErrorKind::SnapshotCodecMismatch:
      return fill("snapshot codec mismatch for {}: snapshot={}, engine={}", {t[0], t[1], t[2]});
    case ErrorKind::SnapshotIntegrity:
      return fill("snapshot integrity check failed: {}", {t[0]});
    case ErrorKind::EmptyCorpus:
      return fill("empty corpus for owner {}: no packs have ever been stored for this owner", {dec(n[0])});
    case ErrorKind::NoQueryKey:
      return fill("no query key produced: {}", {t[0]});
    case ErrorKind::WriteBufferFlush:
      return fill("write buffer flush failed at offset {}: {}", {dec(n[0]), t[0]});
    case ErrorKind::MalformedTokenMatrix:
      return fill("empty or malformed token matrix: n_tokens={}, dim={}, buffer_len={}",
                  {dec(n[0]), dec(n[1]), dec(n[2])});
    case ErrorKind::InvalidArgument:
      return fill("invalid argument: {}", {t[0]});
    case ErrorKind::ConfirmedReadTimeout:
      return fill("confirmed read exceeded its timeout after {} ms", {dec(n[0])});
  }
  // Reached only for an ErrorKind value outside the enumerators, since every enumerator's case
  // returns.
  return "unknown error";
}

}  // namespace cdw_core
