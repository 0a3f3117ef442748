// The text helpers and the pretty writer of json.h.
#include "format/json.h"

#include <charconv>
#include <cmath>
#include <string>

namespace cdw_format::json {

namespace {

// Shortest round-trip digits and the decimal exponent of the last digit:
// value = digits x 10^exponent.
template <typename F>
void shortest_digits(F value, std::string& digits, int& exponent) {
  // With scientific format and no precision, to_chars writes the shortest digits that round-trip.
  // 64 bytes is enough for any float or double in that form.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));  // "d.ddde+XX"
  const size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is kept so that negative
  // exponents parse.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);
  // Example: 1234.5 prints as "1.2345e+03", giving digits "12345" and exp10 3. The exponent is
  // then 3 - 5 + 1 = -1, since 12345 × 10^-1 = 1234.5.
  exponent = exp10 - static_cast<int>(digits.size()) + 1;
}

// The layout of the shortest digits: plain digits for whole values up to
// `max_whole` digits, a plain fraction while the magnitude stays above
// 10^min_fraction_kk, else the exponent form.
template <typename F>
std::string format_shortest(F value, int max_whole, int min_fraction_kk) {
  std::string out;
  // Uses signbit rather than a comparison, so -0.0 keeps its sign and prints "-0.0".
  if (std::signbit(value)) out += '-';
  std::string digits;
  int k = 0;
  shortest_digits(std::fabs(value), digits, k);
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  // kk is the number of digits before the decimal point; for 1234.5 it is 5 + (-1) = 4.
  const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
  // A whole value is padded with zeros. For example, 1500 gives digits "15" with k 2 and kk 4,
  // which prints "1500.0".
  if (k >= 0 && kk <= max_whole) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_whole) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > min_fraction_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form. For 1.25e20 the digits are "125" with kk 21, which prints "1.25e20"; a single
    // digit drops the point, so 1e20 prints "1e20".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// ---- Text helpers -------------------------------------------------------------

std::string quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Reading each char as unsigned keeps bytes at 0x80 and above out of the control branch, so
    // they are copied through unchanged.
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0x0f];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// float keeps plain form for up to 13 whole digits and down to 1e-6, so 1e-6 prints "0.000001" and
// 1e-7 prints "1e-7". double allows 16 whole digits and goes down to 1e-5.
std::string format_f32(float value) { return format_shortest(value, 13, -6); }
std::string format_f64(double value) { return format_shortest(value, 16, -5); }

std::string format_u128(U128 value) {
  // Zero is handled first because the loop below would produce no digits at all.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits are produced least significant first and reversed on return.
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// ---- Writer -------------------------------------------------------------------

void JsonPrettyWriter::newline_and_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value right after key() stays on the key's line, because key() already wrote the separator and
// counted the member. The top-level value gets no separator at all. Inside a container, every
// value but the first is preceded by a comma, and each starts a new line indented to the current
// depth.
void JsonPrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;  // the document's own value
  Level& level = stack_.back();
  if (level.count > 0) out_ += ',';
  newline_and_indent(stack_.size());
  ++level.count;
}

void JsonPrettyWriter::key(std::string_view name) {
  // Requires an open container, since it works on the innermost level.
  Level& level = stack_.back();
  if (level.count > 0) out_ += ',';
  newline_and_indent(stack_.size());
  ++level.count;
  out_ += quote(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonPrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  // The level is pushed only after before_value, so the separator is taken from the enclosing
  // container. Each new level starts with a count of 0.
  stack_.push_back({true, 0});
}

void JsonPrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonPrettyWriter::close(char bracket) {
  // The level is popped before indenting, so the bracket lines up with its parent's depth. An
  // empty container closes on the same line, as {} or [].
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline_and_indent(stack_.size());
  out_ += bracket;
}

void JsonPrettyWriter::end_object() { close('}'); }
void JsonPrettyWriter::end_array() { close(']'); }

void JsonPrettyWriter::value_string(std::string_view text) {
  before_value();
  out_ += quote(text);
}

void JsonPrettyWriter::value_u64(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonPrettyWriter::value_u128(U128 value) {
  before_value();
  out_ += format_u128(value);
}

void JsonPrettyWriter::value_f32(float value) {
  before_value();
  // NaN is written as null. Infinities are written as F32_INFINITY_TEXT, preceded by '-' when
  // negative.
  if (std::isnan(value)) {
    out_ += "null";
  } else if (std::isinf(value)) {
    if (value < 0) out_ += '-';
    out_ += F32_INFINITY_TEXT;
  } else {
    out_ += format_f32(value);
  }
}

}  // namespace cdw_format::json
