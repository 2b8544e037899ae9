#pragma once
// Reading command arguments from the page's JSON object, with the reader's error texts.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace murvex::json {

using Value = nlohmann::json;

// How the reader describes a value it did not expect: `string "x"`, `integer `5``, `map`...
std::string describe(const Value& v);
// "invalid type: <description>, expected <what>"
Error invalid_type(const Value& v, std::string_view expected);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<uint8_t> read_u8(const Value& v);
Result<int32_t> read_i32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<double> read_f64(const Value& v);

// Reads one named argument of a command. Arguments that are not an object count as absent.
// A rejection names the command and the key and carries the reader's text.
template <class Reader>
auto read_arg(std::string_view command, const Value& args, std::string_view key, Reader reader)
    -> decltype(reader(args)) {
  if (!args.is_object()) goto missing;
  {
    auto it = args.find(key);
    if (it == args.end()) goto missing;
    auto r = reader(*it);
    if (!r) {
      return error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                   "`: " + r.error());
    }
    return r;
  }
missing:
  return error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: command " + std::string(command) + " missing required key " + std::string(key));
}

// Reads one optional argument: absent or null gives `fallback`, so do arguments that are not an
// object. A value of another type is rejected as read_arg rejects it.
template <class Reader, class T>
auto read_optional_arg(std::string_view command, const Value& args, std::string_view key,
                       Reader reader, T fallback) -> decltype(reader(args)) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return read_arg(command, args, key, reader);
}

}  // namespace murvex::json
