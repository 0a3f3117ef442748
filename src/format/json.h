// The JSON reader and writer of the engine's own documents (the snapshot
// manifest and the schedule file).
//
// The reader is a pull reader: a document's decoder walks the input with the
// typed read_* calls below, so each record is checked as it is read and every
// error names the byte where reading stopped. The acceptance rules are the
// same for every record:
//   - a record is an object (keys in any order, unknown keys skipped with
//     their value, a repeated field an error at its second key, a missing
//     field an error at the closing brace) or an array of its field values in
//     declaration order;
//   - strings are strict JSON (escapes, UTF-8, no raw control characters);
//   - unsigned integer fields take plain JSON integers in range; float fields
//     take any JSON number.
// Nesting is bounded (JSON_MAX_DEPTH) for records and sequences; values skipped
// under unknown keys are skipped iteratively, whatever their depth. The reader
// never allocates more than the input's own size.
//
// The writer renders pretty JSON: two-space indentation, one member or element
// per line, "{}" and "[]" for empty containers, no final line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cdw_format::json {

__extension__ typedef unsigned __int128 U128;

// Nesting budget of records and sequences.
inline constexpr size_t JSON_MAX_DEPTH = 128;

// Expected-texts of the plain value kinds.
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
inline constexpr std::string_view EXPECTED_U8 = "u8";
inline constexpr std::string_view EXPECTED_U64 = "u64";
inline constexpr std::string_view EXPECTED_U128 = "u128";
inline constexpr std::string_view EXPECTED_F32 = "f32";

// Where and why a document was refused. Line and column are 1-based; the
// column counts bytes, and is 0 for an empty input.
struct JsonError {
  std::string message;
  uint64_t line = 1;
  uint64_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// The fields of one record, in declaration order, with the texts its errors
// name: `expected` for the object form ("struct SnapshotStats"),
// `expected_array` for the array form ("struct SnapshotStats with 2 elements").
struct RecordShape {
  std::string_view expected;
  std::string_view expected_array;
  std::span<const std::string_view> fields;
};

class JsonReader {
 public:
  // Borrows the input, which must outlive the reader.
  explicit JsonReader(std::string_view input) : input_(input) {}

  // Reads one record in object or array form, calling read_field(i) exactly
  // once per field i to read its value (which the callback does with the
  // read_* calls).
  JsonResult<void> read_record(const RecordShape& shape, const std::function<JsonResult<void>(size_t)>& read_field);

  // Reads a JSON array, calling read_element() once per element.
  JsonResult<void> read_sequence(std::string_view expected, const std::function<JsonResult<void>()>& read_element);

  // Reads an externally tagged enum whose variants all carry a record: an
  // object with exactly one key, the variant's name, whose value the callback
  // reads (with read_record); `variants` are the names. A bare string naming
  // a variant is refused: a unit variant is not a struct variant.
  JsonResult<void> read_struct_variant_enum(std::span<const std::string_view> variants,
                                            const std::function<JsonResult<void>(size_t)>& read_variant);

  JsonResult<std::string> read_string(std::string_view expected = EXPECTED_STRING);
  // A JSON integer from 0 to max.
  JsonResult<uint64_t> read_unsigned(uint64_t max, std::string_view expected);
  // A u64 field's value (a JSON integer from 0 to 2^64 - 1) into `out`, which
  // a failure leaves unchanged.
  JsonResult<void> read_u64_into(uint64_t& out);
  // Any JSON number, rounded to the nearest float (beyond its range: an
  // infinity).
  JsonResult<float> read_f32(std::string_view expected = EXPECTED_F32);
  // Only a plain decimal integer (no sign, no fraction, no exponent: the byte
  // after the digits is left for the enclosing container).
  JsonResult<U128> read_plain_u128(std::string_view expected = EXPECTED_U128);
  // Skips any one value, checking its syntax.
  JsonResult<void> skip_value();

  // After the document's value: only blanks may follow.
  JsonResult<void> finish();

 private:
  struct Number {
    enum Kind { Unsigned, Negative, Float } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
  };

  // Skips blanks; the next byte, or -1 at the end.
  int peek();
  void bump() { ++index_; }
  // An error at the byte just consumed (or at the end of the input).
  JsonError error_consumed(std::string message) const;
  // An error at the byte not yet consumed.
  JsonError error_peeked(std::string message) const;
  JsonError error_at(size_t position, std::string message) const;

  JsonResult<std::string> parse_string_body();  // after the opening quote
  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<Number> parse_number();
  JsonResult<uint16_t> parse_hex4();
  JsonResult<void> parse_colon();
  // Reads the value in front of the reader to describe it, then fails with
  // "invalid type: {found}, expected {expected}".
  JsonError invalid_type(std::string_view expected);
  JsonResult<void> read_object_key_and_colon(std::string& key);
  JsonResult<void> enter();
  void leave() { --depth_; }

  std::string_view input_;
  size_t index_ = 0;
  size_t depth_ = 0;
};

// The bytes of a document as read from a file, as the text the reader takes
// (no copy, no check: the reader checks the UTF-8).
inline std::string_view document_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs `read` over the whole input as one document: the value, then only
// blanks.
template <typename T>
JsonResult<T> read_document(std::string_view input, const std::function<JsonResult<T>(JsonReader&)>& read) {
  JsonReader reader(input);
  auto value = read(reader);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// A JSON string literal of `text`: quotes, the escapes \" \\ \b \f \n \r \t
// and \u00XX for other control characters; every other byte as it is.
std::string quote(std::string_view text);

// The shortest decimal text that reads back as the same float: digits with a
// ".0" for whole values up to 13 digits, a plain fraction down to 1e-6, else
// the exponent form ("1e-7", "1.5e20"). Negative zero is "-0.0". Finite
// values only.
std::string format_f32(float value);
// The same for doubles (whole values up to 16 digits, fractions down to 1e-5).
std::string format_f64(double value);

std::string format_u128(U128 value);

// How a float infinity is written: JSON has no infinity, but every number
// past the float range reads back as one (read_f32), so the smallest power
// of ten beyond it stands for it.
inline constexpr std::string_view F32_INFINITY_TEXT = "1e39";

class JsonPrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value, inside an object.
  void key(std::string_view name);
  void value_string(std::string_view text);
  void value_u64(uint64_t value);
  void value_u128(U128 value);
  // An infinity as F32_INFINITY_TEXT (with a "-" when negative). NaN has no
  // form that reads back and is written as null; the documents never hold
  // one.
  void value_f32(float value);

  // The document; the writer is spent afterwards.
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool is_object = false;
    size_t count = 0;
  };
  void before_value();
  void close(char bracket);
  void newline_and_indent(size_t depth);

  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace cdw_format::json
