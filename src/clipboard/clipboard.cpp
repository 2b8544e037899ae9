#include "clipboard/clipboard.hpp"

#include "clipboard/error.hpp"

namespace murvex::clipboard {

std::string ClipboardError::to_string() const {
  switch (kind) {
    case Kind::AccessFailed:
      return "Clipboard access failed: " + detail;
    case Kind::Empty:
      return "Clipboard is empty";
    case Kind::UnsupportedContentType:
      return "Unsupported content type";
  }
  return {};
}

namespace {
Error access_failed(const std::string& library_text) {
  return error(ClipboardError{ClipboardError::Kind::AccessFailed, library_text}.to_string());
}
}  // namespace

Result<std::string> get_clipboard_text(Backend& backend) {
  auto text = backend.read_text();
  if (!text) return access_failed(text.error());
  return text;
}

Result<void> set_clipboard_text(Backend& backend, std::string_view text) {
  auto placed = backend.write_text(text);
  if (!placed) return access_failed(placed.error());
  return {};
}

}  // namespace murvex::clipboard
