#pragma once
// The answer of one page call, and the builders the commands and the shell's plug-ins share.

#include <functional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace murvex {

// ok: `body` is the value's JSON text. Not ok: `body` is the error text (the page receives it
// as a JSON string).
struct Answer {
  bool ok = true;
  std::string body;
};

// Called exactly once, from whichever thread finishes the call.
using Reply = std::function<void(Answer)>;

inline Answer json_answer(std::string json) { return Answer{true, std::move(json)}; }
inline Answer null_answer() { return Answer{true, "null"}; }
inline Answer failure(std::string text) { return Answer{false, std::move(text)}; }
inline Answer answer_from(const Result<void>& r) { return r ? null_answer() : failure(r.error()); }

}  // namespace murvex
