#pragma once
// Messages towards a peer and their wire form: compact JSON in one LZ4 block behind its
// 4-byte little-endian length.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/args.hpp"

namespace murvex::network {

using Bytes = std::vector<uint8_t>;

struct KeyModifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const KeyModifiers&) const = default;
};

enum class FrameFormat { Rgb, Rgba, H264, Vp8, Vp9 };
enum class ClipboardContentType { Text, Html, Image, Files };

struct MouseMove {
  int32_t x = 0;
  int32_t y = 0;
};
struct MouseButton {
  uint8_t button = 0;
  bool pressed = false;
};
struct MouseScroll {
  int32_t delta_x = 0;
  int32_t delta_y = 0;
};
struct Key {
  std::string key;
  std::string code;
  bool pressed = false;
  KeyModifiers modifiers;
};
using InputEvent = std::variant<MouseMove, MouseButton, MouseScroll, Key>;

struct ScreenFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  FrameFormat format = FrameFormat::Rgb;
  Bytes data;
  uint64_t timestamp = 0;
  bool is_keyframe = false;
};
struct Input {
  InputEvent event;
};
struct Clipboard {
  ClipboardContentType content_type = ClipboardContentType::Text;
  Bytes data;
};
struct FileChunk {
  std::string id;
  uint64_t offset = 0;
  Bytes data;
};
struct FileStart {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> mime_type;
};
struct FileEnd {
  std::string id;
  std::string checksum;
};
struct RefreshRequest {};
struct Ping {};
struct Pong {};

using ProtocolMessage = std::variant<ScreenFrame, Input, Clipboard, FileChunk, FileStart, FileEnd,
                                     RefreshRequest, Ping, Pong>;

// The compact JSON text of a message.
Result<std::string> to_json(const ProtocolMessage& message);
// The length-prefixed LZ4 block of the message's JSON text.
Result<Bytes> encode_message(const ProtocolMessage& message);

// Reads `KeyModifiers` from an object of four booleans or an array of exactly four.
Result<KeyModifiers> read_key_modifiers(const json::Value& v);

}  // namespace murvex::network
