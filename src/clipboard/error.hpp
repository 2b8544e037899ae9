#pragma once
// The clipboard module's error. Every failure of the platform's clipboard becomes
// AccessFailed; the other two variants keep their texts but nothing builds them.

#include <string>

namespace murvex::clipboard {

struct ClipboardError {
  enum class Kind { AccessFailed, Empty, UnsupportedContentType };
  Kind kind = Kind::AccessFailed;
  std::string detail;  // AccessFailed: the library's display text

  std::string to_string() const;
};

}  // namespace murvex::clipboard
