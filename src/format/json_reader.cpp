// The pull reader of json.h: positions and errors, scalars, values, then
// records, sequences and enums.
#include "format/json.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/utf8.h"

namespace cdw_format::json {

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Nesting guard: leaves the level when the scope ends.
class DepthScope {
 public:
  // The constructor does not raise the depth; enter() does, and only on success. So a scope is
  // made right after a successful enter(), and its destructor undoes exactly that step on every
  // return path.
  explicit DepthScope(size_t& depth) : depth_(depth) {}
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  size_t& depth_;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto lead = static_cast<uint8_t>(text[i]);
  // The lead byte only picks how many bytes go to the validator: 0xF0 and up as four, 0xE0 and up
  // as three, anything else as two. Stray continuation bytes also go in as two, and the validity
  // check refuses them.
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the input counts as invalid, so the reader never reads past
  // it.
  if (text.size() - i < len) return 0;
  return cdw_core::is_valid_utf8(text.substr(i, len)) ? len : 0;
}

std::string backquoted(std::string_view text) {
  std::string out(1, '`');
  out.append(text);
  out += '`';
  return out;
}

}  // namespace

// ---- Reader: positions and errors -------------------------------------------

JsonError JsonReader::error_at(size_t position, std::string message) const {
  JsonError error;
  error.message = std::move(message);
  size_t line_start = 0;
  uint64_t line = 1;
  const size_t end = std::min(position, input_.size());
  for (size_t i = 0; i < end; ++i) {
    if (input_[i] == '\n' && i + 1 < end) {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = end - line_start;
  return error;
}

// index_ is already past the consumed byte, so the error names that byte; at the end of the input
// it names the last byte.
JsonError JsonReader::error_consumed(std::string message) const { return error_at(index_, std::move(message)); }

// peek() leaves index_ on the byte it returned, so adding one names that byte.
JsonError JsonReader::error_peeked(std::string message) const { return error_at(index_ + 1, std::move(message)); }

int JsonReader::peek() {
  while (index_ < input_.size() && is_blank(static_cast<uint8_t>(input_[index_]))) ++index_;
  if (index_ >= input_.size()) return -1;
  return static_cast<uint8_t>(input_[index_]);
}

JsonResult<void> JsonReader::enter() {
  // The depth counts open records, sequences and enum objects. At JSON_MAX_DEPTH the error names
  // the opening bracket, which is left unconsumed.
  if (depth_ >= JSON_MAX_DEPTH) return std::unexpected(error_peeked("recursion limit exceeded"));
  ++depth_;
  return {};
}

// ---- Reader: scalars ----------------------------------------------------------

JsonResult<uint16_t> JsonReader::parse_hex4() {
  uint16_t value = 0;
  // Each digit is consumed before it is checked, so the error names a bad digit. Four hex digits
  // fill exactly 16 bits, so the accumulation never loses a bit.
  for (int i = 0; i < 4; ++i) {
    if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const char c = input_[index_++];
    uint16_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint16_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint16_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint16_t>(c - 'A' + 10);
    } else {
      return std::unexpected(error_consumed("invalid escape"));
    }
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

JsonResult<std::string> JsonReader::parse_string_body() {
  // Reads from just after the opening quote up to the closing one, which it consumes. ASCII bytes
  // are copied one by one. A byte of 0x80 or above must start a valid UTF-8 sequence, which is
  // copied whole. A backslash starts an escape. The result is therefore valid UTF-8.
  std::string out;
  for (;;) {
    if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const auto c = static_cast<uint8_t>(input_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c < 0x20) {
      // The byte is consumed first so that the error names the control character itself.
      ++index_;
      return std::unexpected(error_consumed("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80 && c != '\\') {
      out += static_cast<char>(c);
      ++index_;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(input_, index_);
      if (len == 0) {
        ++index_;
        return std::unexpected(error_consumed("invalid unicode code point"));
      }
      out.append(input_.substr(index_, len));
      index_ += len;
      continue;
    }
    // An escape.
    ++index_;
    if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const char e = input_[index_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto first = parse_hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
          if (input_[index_] != '\\') {
            ++index_;
            return std::unexpected(error_consumed("unexpected end of hex escape"));
          }
          ++index_;
          if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
          if (input_[index_] != 'u') {
            ++index_;
            return std::unexpected(error_consumed("unexpected end of hex escape"));
          }
          ++index_;
          auto second = parse_hex4();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_consumed("invalid escape"));
    }
  }
}

JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  // Checks the rest of a literal after its first letter, which the caller has consumed. Each byte
  // is consumed before the comparison, so a mismatch names the wrong byte.
  for (char expected : rest) {
    if (index_ >= input_.size()) return std::unexpected(error_consumed("EOF while parsing a value"));
    if (input_[index_++] != expected) return std::unexpected(error_consumed("expected ident"));
  }
  return {};
}

// Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?. Integers that
// fit u64 (or, negative, i64) stay integers; everything else is a double.
JsonResult<JsonReader::Number> JsonReader::parse_number() {
  // Expects index_ on a '-' or a digit, which every caller first checks with peek(). The first
  // byte is read without a bounds check.
  const size_t start = index_;
  auto digit_here = [&] { return index_ < input_.size() && is_digit(input_[index_]); };
  const bool negative = input_[index_] == '-';
  if (negative) ++index_;
  // A number cut off by the end of the input is an EOF error, a number
  // followed by something that cannot continue it an invalid number.
  auto missing_digits = [&]() -> JsonError {
    if (index_ >= input_.size()) return error_consumed("EOF while parsing a value");
    ++index_;
    return error_consumed("invalid number");
  };
  // A digit must follow the sign, a '.', an 'e' or an exponent sign.
  if (!digit_here()) return std::unexpected(missing_digits());
  bool integer_overflow = false;
  uint64_t magnitude = 0;
  if (input_[index_] == '0') {
    // A leading zero ends the integer part: "0.5" and "0e1" go on, while "01" is refused at its
    // second digit.
    ++index_;
    if (digit_here()) {
      ++index_;
      return std::unexpected(error_consumed("invalid number"));
    }
  } else {
    while (digit_here()) {
      const auto d = static_cast<uint64_t>(input_[index_] - '0');
      // Once magnitude * 10 + d would pass UINT64_MAX, the number is read as a double instead;
      // magnitude keeps wrapping but is no longer used. Example: 18446744073709551615 stays an
      // integer, and 18446744073709551616 becomes a double.
      if (magnitude > (UINT64_MAX - d) / 10) integer_overflow = true;
      magnitude = magnitude * 10 + d;
      ++index_;
    }
  }
  bool is_float = integer_overflow;
  if (index_ < input_.size() && input_[index_] == '.') {
    is_float = true;
    ++index_;
    if (!digit_here()) return std::unexpected(missing_digits());
    while (digit_here()) ++index_;
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    if (!digit_here()) return std::unexpected(missing_digits());
    while (digit_here()) ++index_;
  }
  Number number;
  if (!is_float) {
    if (!negative) {
      number.kind = Number::Unsigned;
      number.u = magnitude;
      return number;
    }
    // Negative integers down to -2^63 stay integers. -2^63 is set directly because its magnitude
    // does not fit a positive int64_t. "-0" becomes a Negative with value 0.
    if (magnitude <= uint64_t{1} << 63) {
      number.kind = Number::Negative;
      number.i = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
      return number;
    }
  }
  // The text was checked above, so from_chars reads all of it.
  const std::string_view text = input_.substr(start, index_ - start);
  double value = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // When from_chars reports the text out of range, the text's order of magnitude decides between
  // zero and a refusal.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is refused. The
    // magnitude is told by the position of the first significant digit.
    const size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      size_t p = e + 1;
      bool neg_exp = false;
      if (text[p] == '+' || text[p] == '-') neg_exp = text[p++] == '-';
      for (; p < text.size(); ++p) {
        // Exponent digits are summed with a cap of 10^9, so an exponent of any length cannot
        // overflow long long.
        exp10 = std::min<long long>(exp10 * 10 + (text[p] - '0'), 1000000000LL);
      }
      if (neg_exp) exp10 = -exp10;
    }
    const size_t dot = mantissa.find('.');
    const size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
    const size_t first_sig = mantissa.find_first_of("123456789");
    // For "0.05", int_end is 1 and the first significant digit is at index 3, so scale is -(3 - 1
    // - 1) = -1, since 0.05 = 5e-2; for "123.4" the scale is 3.
    long long scale;  // decimal exponent of the first significant digit, plus one
    if (first_sig == std::string_view::npos) {
      scale = 0;
    } else if (first_sig < int_end) {
      scale = static_cast<long long>(int_end - first_sig);
    } else {
      scale = -static_cast<long long>(first_sig - int_end - 1);
    }
    // Example: "1e-400" has scale 1 and exp10 -400, a sum of -399, so it reads as zero and keeps
    // its sign. "1e400" sums to 401 and is refused.
    if (first_sig == std::string_view::npos || scale + exp10 <= 0) {
      value = negative ? -0.0 : 0.0;
    } else {
      return std::unexpected(error_consumed("number out of range"));
    }
  }
  number.kind = Number::Float;
  number.f = value;
  return number;
}

JsonResult<void> JsonReader::parse_colon() {
  // Blanks before the colon are skipped, and the colon is consumed on success.
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing an object"));
  if (c != ':') return std::unexpected(error_peeked("expected `:`"));
  bump();
  return {};
}

JsonError JsonReader::invalid_type(std::string_view expected) {
  // Describes the value in front of the reader for the message. A scalar is read through, so the
  // error names its last byte. A '[' or '{' is left unconsumed and named itself. If the scalar is
  // malformed, its own syntax error is returned instead.
  const int c = peek();
  if (c < 0) return error_consumed("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n':
      bump();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      bump();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      bump();
      auto s = parse_string_body();
      if (!s) return s.error();
      found = "string " + quote(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return n.error();
        switch (n->kind) {
          case Number::Unsigned:
            found = "integer `" + std::to_string(n->u) + "`";
            break;
          case Number::Negative:
            found = "integer `" + std::to_string(n->i) + "`";
            break;
          case Number::Float:
            found = "floating point `" + format_f64(n->f) + "`";
            break;
        }
        break;
      }
      return error_peeked("expected value");
  }
  const std::string message = "invalid type: " + found + ", expected " + std::string(expected);
  return (c == '[' || c == '{') ? error_peeked(message) : error_consumed(message);
}

// ---- Reader: values -----------------------------------------------------------

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  // Any other value is refused through invalid_type: for example, 5 gives "invalid type: integer
  // `5`, expected a string".
  if (c != '"') return std::unexpected(invalid_type(expected));
  bump();
  return parse_string_body();
}

JsonResult<uint64_t> JsonReader::read_unsigned(uint64_t max, std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  const std::string tail = ", expected " + std::string(expected);
  // Only a non-negative integer up to max passes. A negative integer, "-0" included, fails as an
  // invalid value. A fraction, an exponent or an integer past u64 (which parse_number makes a
  // double) fails as a floating-point type. For example, "1e2" gives "invalid type: floating point
  // `100.0`, expected ...".
  switch (n->kind) {
    case Number::Unsigned:
      if (n->u > max) {
        return std::unexpected(error_consumed("invalid value: integer `" + std::to_string(n->u) + "`" + tail));
      }
      return n->u;
    case Number::Negative:
      return std::unexpected(error_consumed("invalid value: integer `" + std::to_string(n->i) + "`" + tail));
    case Number::Float:
      break;
  }
  return std::unexpected(error_consumed("invalid type: floating point `" + format_f64(n->f) + "`" + tail));
}

JsonResult<void> JsonReader::read_u64_into(uint64_t& out) {
  auto value = read_unsigned(UINT64_MAX, EXPECTED_U64);
  if (!value) return std::unexpected(std::move(value.error()));
  // `out` is written only after a successful read, so a failure leaves it untouched.
  out = *value;
  return {};
}

JsonResult<float> JsonReader::read_f32(std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Unsigned:
      // Integers are converted straight to float, not through a double.
      return static_cast<float>(n->u);
    case Number::Negative:
      return static_cast<float>(n->i);
    case Number::Float:
      break;
  }
  return static_cast<float>(n->f);
}

JsonResult<U128> JsonReader::read_plain_u128(std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  // A sign is never accepted; the '-' is consumed so that the error names it.
  if (c == '-') {
    bump();
    return std::unexpected(error_consumed("number out of range"));
  }
  // A lone 0 is the only value that may start with 0; "01" is refused at its second digit.
  if (c == '0') {
    bump();
    if (index_ < input_.size() && is_digit(input_[index_])) {
      bump();
      return std::unexpected(error_consumed("invalid number"));
    }
    return U128{0};
  }
  if (!is_digit(c)) return std::unexpected(invalid_type(expected));
  const U128 max = ~U128{0};
  U128 value = 0;
  // Only digits are read and the byte after them is not checked here. So "12.5" yields 12 and
  // leaves ".5" for the enclosing container to refuse.
  while (index_ < input_.size() && is_digit(input_[index_])) {
    const auto d = static_cast<U128>(input_[index_] - '0');
    bump();
    // The check comes before the multiply, so value * 10 + d can never wrap. The overflowing digit
    // is consumed first, so the error names it.
    if (value > (max - d) / 10) return std::unexpected(error_consumed("number out of range"));
    value = value * 10 + d;
  }
  return value;
}

JsonResult<void> JsonReader::skip_value() {
  // Open containers, innermost last: '[' or '{'. Iterative, so any depth is
  // skipped without recursion.
  std::vector<char> open;
  // Each pass reads one value. A container with content pushes its bracket and loops on to its
  // first value instead of completing.
  for (;;) {
    // A value is expected here.
    int c = peek();
    if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
    bool completed = true;
    switch (c) {
      case '"': {
        bump();
        auto s = parse_string_body();
        if (!s) return std::unexpected(std::move(s.error()));
        break;
      }
      case 'n':
        bump();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        bump();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        bump();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '[':
        bump();
        c = peek();
        if (c < 0) return std::unexpected(error_consumed("EOF while parsing a list"));
        if (c == ']') {
          bump();
        } else {
          // Skipped containers never call enter(), so their depth is limited only by this stack,
          // which grows by one byte per open bracket of the input.
          open.push_back('[');
          completed = false;
        }
        break;
      case '{': {
        bump();
        c = peek();
        if (c < 0) return std::unexpected(error_consumed("EOF while parsing an object"));
        if (c == '}') {
          bump();
        } else {
          open.push_back('{');
          std::string key;
          // For a non-empty object, the first key and its colon are read here, so the next pass
          // reads that member's value.
          if (auto r = read_object_key_and_colon(key); !r) return r;
          completed = false;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto n = parse_number();
          if (!n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(error_peeked("expected value"));
    }
    if (!completed) continue;
    // After a complete value: close containers or move to the next member.
    bool next_value = false;
    // After a complete value, closes each container that ends here. A comma stops the closing and,
    // inside an object, reads the next key and colon before the loop reads the next value.
    while (!open.empty() && !next_value) {
      const char top = open.back();
      const char closing = top == '[' ? ']' : '}';
      c = peek();
      if (c < 0) {
        return std::unexpected(error_consumed(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (c == closing) {
        bump();
        open.pop_back();
        continue;
      }
      if (c != ',') return std::unexpected(error_peeked(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      bump();
      c = peek();
      // At the end of the input, peek() gives -1 here, and the key read or the next pass reports
      // the EOF.
      if (c == closing) return std::unexpected(error_peeked("trailing comma"));
      if (top == '{') {
        std::string key;
        if (auto r = read_object_key_and_colon(key); !r) return r;
      }
      next_value = true;
    }
    // With every container closed, the skipped value is complete; a scalar with no open container
    // returns at once.
    if (!next_value) return {};
  }
}

// At a member's key: the key string and the colon after it.
JsonResult<void> JsonReader::read_object_key_and_colon(std::string& key) {
  // Leaves index_ just past the colon, ready for the member's value.
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  if (c != '"') return std::unexpected(error_peeked("key must be a string"));
  bump();
  auto parsed = parse_string_body();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  key = std::move(*parsed);
  return parse_colon();
}

JsonResult<void> JsonReader::finish() {
  // Anything but blanks after the value is refused, and the error names its first byte.
  if (peek() >= 0) return std::unexpected(error_peeked("trailing characters"));
  return {};
}

// ---- Reader: records, sequences, enums --------------------------------------

JsonResult<void> JsonReader::read_record(const RecordShape& shape,
                                         const std::function<JsonResult<void>(size_t)>& read_field) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  if (c == '{') {
    // enter() comes before the scope, because the scope only lowers the depth.
    if (auto r = enter(); !r) return r;
    DepthScope scope(depth_);
    bump();
    // One flag per declared field. A second occurrence of a known key is refused. The closing
    // brace is refused while any field is unseen, and the error names the first missing field in
    // declaration order.
    std::vector<bool> seen(shape.fields.size(), false);
    for (bool first = true;; first = false) {
      int next = peek();
      if (next < 0) return std::unexpected(error_consumed("EOF while parsing an object"));
      if (next == '}') {
        for (size_t i = 0; i < seen.size(); ++i) {
          if (!seen[i]) return std::unexpected(error_peeked("missing field " + backquoted(shape.fields[i])));
        }
        bump();
        return {};
      }
      if (!first) {
        if (next != ',') return std::unexpected(error_peeked("expected `,` or `}`"));
        bump();
        next = peek();
        if (next < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
        if (next == '}') return std::unexpected(error_peeked("trailing comma"));
      }
      if (next != '"') return std::unexpected(error_peeked("key must be a string"));
      bump();
      auto key = parse_string_body();
      if (!key) return std::unexpected(std::move(key.error()));
      // field stays at fields.size() for an unknown key, whose value is skipped below.
      size_t field = shape.fields.size();
      for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i] == *key) field = i;
      }
      if (field < shape.fields.size() && seen[field]) {
        // The key has been consumed, so the error names its closing quote.
        return std::unexpected(error_consumed("duplicate field " + backquoted(*key)));
      }
      if (auto colon = parse_colon(); !colon) return colon;
      if (field == shape.fields.size()) {
        if (auto skipped = skip_value(); !skipped) return skipped;
        continue;
      }
      seen[field] = true;
      // The callback must consume exactly one value; its error ends the record.
      if (auto value = read_field(field); !value) return value;
    }
  }
  if (c == '[') {
    if (auto r = enter(); !r) return r;
    DepthScope scope(depth_);
    bump();
    // The array form takes exactly fields.size() elements in declaration order. With two fields,
    // "[1]" fails at the ']' with "invalid length 1, expected ...", and "[1,2,3]" fails at the '3'
    // with "trailing characters".
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      int next = peek();
      if (next < 0) return std::unexpected(error_consumed("EOF while parsing a list"));
      if (next == ']') {
        return std::unexpected(
            error_peeked("invalid length " + std::to_string(i) + ", expected " + std::string(shape.expected_array)));
      }
      if (i > 0) {
        if (next != ',') return std::unexpected(error_peeked("expected `,` or `]`"));
        bump();
        next = peek();
        if (next < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
        if (next == ']') return std::unexpected(error_peeked("trailing comma"));
      }
      if (auto value = read_field(i); !value) return value;
    }
    const int end = peek();
    if (end < 0) return std::unexpected(error_consumed("EOF while parsing a list"));
    if (end == ']') {
      bump();
      return {};
    }
    if (end == ',') {
      bump();
      if (peek() == ']') return std::unexpected(error_peeked("trailing comma"));
    }
    return std::unexpected(error_peeked("trailing characters"));
  }
  // Neither a brace nor a bracket: invalid_type describes the value with the object-form text.
  return std::unexpected(invalid_type(shape.expected));
}

JsonResult<void> JsonReader::read_sequence(std::string_view expected,
                                           const std::function<JsonResult<void>()>& read_element) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  // Takes any number of elements, including none; read_element is called once per element and must
  // consume exactly one value.
  if (c != '[') return std::unexpected(invalid_type(expected));
  if (auto r = enter(); !r) return r;
  DepthScope scope(depth_);
  bump();
  for (bool first = true;; first = false) {
    int next = peek();
    if (next < 0) return std::unexpected(error_consumed("EOF while parsing a list"));
    if (next == ']') {
      bump();
      return {};
    }
    if (!first) {
      if (next != ',') return std::unexpected(error_peeked("expected `,` or `]`"));
      bump();
      next = peek();
      if (next < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
      if (next == ']') return std::unexpected(error_peeked("trailing comma"));
    }
    if (auto element = read_element(); !element) return element;
  }
}

JsonResult<void> JsonReader::read_struct_variant_enum(std::span<const std::string_view> variants,
                                                      const std::function<JsonResult<void>(size_t)>& read_variant) {
  std::string known;
  for (size_t i = 0; i < variants.size(); ++i) {
    // Builds the name list for the unknown-variant message: two names as "`a` or `b`", more as
    // "one of `a`, `b`, `c`", and one as "`a`".
    if (i > 0) known += i + 1 == variants.size() ? (variants.size() == 2 ? " or " : ", ") : ", ";
    known += backquoted(variants[i]);
  }
  if (variants.size() > 2) known = "one of " + known;
  auto find_variant = [&](const std::string& name) -> JsonResult<size_t> {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return std::unexpected(error_consumed("unknown variant " + backquoted(name) + ", expected " + known));
  };

  const int c = peek();
  if (c < 0) return std::unexpected(error_consumed("EOF while parsing a value"));
  // A bare string is always refused: an unknown name as an unknown variant, and a known one as a
  // unit variant.
  if (c == '"') {
    bump();
    auto name = parse_string_body();
    if (!name) return std::unexpected(std::move(name.error()));
    auto variant = find_variant(*name);
    if (!variant) return std::unexpected(std::move(variant.error()));
    return std::unexpected(error_consumed("invalid type: unit variant, expected struct variant"));
  }
  if (c != '{') return std::unexpected(error_peeked("expected value"));
  if (auto r = enter(); !r) return r;
  DepthScope scope(depth_);
  bump();
  // The object's single key names the variant; a non-string key fails as an invalid type expecting
  // "variant identifier".
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  auto variant = find_variant(*name);
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (auto colon = parse_colon(); !colon) return colon;
  if (auto value = read_variant(*variant); !value) return value;
  const int end = peek();
  if (end < 0) return std::unexpected(error_consumed("EOF while parsing an object"));
  // Only the closing brace may follow the variant's value, so an object with a second key is
  // refused here.
  if (end != '}') return std::unexpected(error_peeked("expected value"));
  bump();
  return {};
}

}  // namespace cdw_format::json
