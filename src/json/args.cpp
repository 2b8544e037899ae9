/*
 * Turns JSON argument values into typed results. Failures read "invalid type: …, expected …" or
 * "invalid value: …". The integer readers share read_integer for range checks, and describe
 * renders the unexpected value in the message.
 */
#include "json/args.hpp"

#include <charconv>
#include <limits>

namespace murvex::json {
namespace {

// to_chars gives the shortest text that reads back the same; 3.0 prints "3" and becomes "3.0",
// while "1e+21", "inf" and "nan" (caught by 'n') stay as they are.
std::string float_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// is_number_integer also holds for unsigned values, so the unsigned branch must come first. A
// parsed 300 read as u8 fails with "invalid value: integer `300`, expected u8".
template <class T>
Result<T> read_integer(const Value& v, std::string_view type) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return error("invalid value: integer `" + std::to_string(u) + "`, expected " +
                   std::string(type));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // The upper test goes through uint64_t to avoid mixed-sign comparison; -1 read as u8 gives
    // "invalid value: integer `-1`, expected u8", and 1.5 falls through to invalid_type.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 &&
         static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return error("invalid value: integer `" + std::to_string(i) + "`, expected " +
                   std::string(type));
    }
    return static_cast<T>(i);
  }
  return invalid_type(v, type);
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Value::value_t::string:
      // dump() quotes and escapes the text, so "x" reads as string "x".
      return "string " + v.dump();
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<uint8_t> read_u8(const Value& v) { return read_integer<uint8_t>(v, "u8"); }
Result<int32_t> read_i32(const Value& v) { return read_integer<int32_t>(v, "i32"); }
Result<uint64_t> read_u64(const Value& v) { return read_integer<uint64_t>(v, "u64"); }

// Integers are accepted and converted; strings and other types are invalid.
Result<double> read_f64(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return invalid_type(v, "f64");
}

}  // namespace murvex::json
