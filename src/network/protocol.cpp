#include "network/protocol.hpp"

#include <lz4.h>

#include <cstring>
#include <type_traits>

#include "json/writer.hpp"

namespace murvex::network {
namespace {

// The byte arrays of file chunks are digits and commas full of short matches; at the default
// effort LZ4 spends most of its time on them (about 70 MB/s of file bytes for incompressible
// files). This effort keeps text files compressing well and lets incompressible ones through
// at several times that speed.
constexpr int kAcceleration = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const char* name(FrameFormat f) {
  switch (f) {
    case FrameFormat::Rgb:
      return "Rgb";
    case FrameFormat::Rgba:
      return "Rgba";
    case FrameFormat::H264:
      return "H264";
    case FrameFormat::Vp8:
      return "Vp8";
    case FrameFormat::Vp9:
      return "Vp9";
  }
  return "Rgb";
}

const char* name(ClipboardContentType t) {
  switch (t) {
    case ClipboardContentType::Text:
      return "Text";
    case ClipboardContentType::Html:
      return "Html";
    case ClipboardContentType::Image:
      return "Image";
    case ClipboardContentType::Files:
      return "Files";
  }
  return "Text";
}

void write_modifiers(json::Writer& w, const KeyModifiers& m) {
  w.begin_object();
  w.key("ctrl").boolean(m.ctrl);
  w.key("alt").boolean(m.alt);
  w.key("shift").boolean(m.shift);
  w.key("meta").boolean(m.meta);
  w.end_object();
}

// {"Name":{fields...}}: `fields` writes the members of the inner object.
template <class F>
void tagged(json::Writer& w, const char* tag, F&& fields) {
  w.begin_object().key(tag).begin_object();
  fields();
  w.end_object().end_object();
}

void write_event(json::Writer& w, const InputEvent& event) {
  std::visit(Overloaded{
                 [&](const MouseMove& e) {
                   tagged(w, "MouseMove", [&] {
                     w.key("x").int_(e.x);
                     w.key("y").int_(e.y);
                   });
                 },
                 [&](const MouseButton& e) {
                   tagged(w, "MouseButton", [&] {
                     w.key("button").uint(e.button);
                     w.key("pressed").boolean(e.pressed);
                   });
                 },
                 [&](const MouseScroll& e) {
                   tagged(w, "MouseScroll", [&] {
                     w.key("delta_x").int_(e.delta_x);
                     w.key("delta_y").int_(e.delta_y);
                   });
                 },
                 [&](const Key& e) {
                   tagged(w, "Key", [&] {
                     w.key("key").string(e.key);
                     w.key("code").string(e.code);
                     w.key("pressed").boolean(e.pressed);
                     w.key("modifiers");
                     write_modifiers(w, e.modifiers);
                   });
                 },
             },
             event);
}

void write_message(json::Writer& w, const ProtocolMessage& message) {
  std::visit(Overloaded{
                 [&](const ScreenFrame& m) {
                   tagged(w, "ScreenFrame", [&] {
                     w.key("width").uint(m.width);
                     w.key("height").uint(m.height);
                     w.key("format").string(name(m.format));
                     w.key("data").bytes(m.data);
                     w.key("timestamp").uint(m.timestamp);
                     w.key("is_keyframe").boolean(m.is_keyframe);
                   });
                 },
                 [&](const Input& m) {
                   w.begin_object().key("Input");
                   write_event(w, m.event);
                   w.end_object();
                 },
                 [&](const Clipboard& m) {
                   tagged(w, "Clipboard", [&] {
                     w.key("content_type").string(name(m.content_type));
                     w.key("data").bytes(m.data);
                   });
                 },
                 [&](const FileChunk& m) {
                   tagged(w, "FileChunk", [&] {
                     w.key("id").string(m.id);
                     w.key("offset").uint(m.offset);
                     w.key("data").bytes(m.data);
                   });
                 },
                 [&](const FileStart& m) {
                   tagged(w, "FileStart", [&] {
                     w.key("id").string(m.id);
                     w.key("name").string(m.name);
                     w.key("size").uint(m.size);
                     w.key("mime_type");
                     if (m.mime_type) {
                       w.string(*m.mime_type);
                     } else {
                       w.null();
                     }
                   });
                 },
                 [&](const FileEnd& m) {
                   tagged(w, "FileEnd", [&] {
                     w.key("id").string(m.id);
                     w.key("checksum").string(m.checksum);
                   });
                 },
                 [&](const RefreshRequest&) { w.string("RefreshRequest"); },
                 [&](const Ping&) { w.string("Ping"); },
                 [&](const Pong&) { w.string("Pong"); },
             },
             message);
}

}  // namespace

Result<std::string> to_json(const ProtocolMessage& message) {
  json::Writer w(128);
  write_message(w, message);
  return w.take();
}

Result<Bytes> encode_message(const ProtocolMessage& message) {
  auto text = to_json(message);
  if (!text) return Error{text.error()};
  const std::string& json = text.value();
  // The compressor takes an int length; the 32-bit length field could state more, but
  // nothing we build comes near either limit.
  if (json.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return error("message of " + std::to_string(json.size()) + " bytes is too long to encode");
  }
  const int n = static_cast<int>(json.size());
  Bytes out;
  out.resize(4 + static_cast<size_t>(LZ4_compressBound(n)));
  const auto len = static_cast<uint32_t>(n);
  out[0] = static_cast<uint8_t>(len);
  out[1] = static_cast<uint8_t>(len >> 8);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 24);
  const int block = LZ4_compress_fast(json.data(), reinterpret_cast<char*>(out.data() + 4), n,
                                      LZ4_compressBound(n), kAcceleration);
  out.resize(4 + static_cast<size_t>(block));
  return out;
}

Result<KeyModifiers> read_key_modifiers(const json::Value& v) {
  KeyModifiers m;
  if (v.is_object()) {
    bool seen[4] = {};
    static constexpr const char* kNames[4] = {"ctrl", "alt", "shift", "meta"};
    bool* fields[4] = {&m.ctrl, &m.alt, &m.shift, &m.meta};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (int i = 0; i < 4; ++i) {
        if (it.key() != kNames[i]) continue;
        auto b = json::read_bool(it.value());
        if (!b) return Error{b.error()};
        *fields[i] = b.value();
        seen[i] = true;
      }
    }
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return error(std::string("missing field `") + kNames[i] + "`");
    }
    return m;
  }
  if (v.is_array()) {
    bool* fields[4] = {&m.ctrl, &m.alt, &m.shift, &m.meta};
    for (size_t i = 0; i < 4; ++i) {
      if (i >= v.size()) {
        return error("invalid length " + std::to_string(v.size()) +
                     ", expected struct KeyModifiers with 4 elements");
      }
      auto b = json::read_bool(v[i]);
      if (!b) return Error{b.error()};
      *fields[i] = b.value();
    }
    if (v.size() > 4) {
      return error("invalid length " + std::to_string(v.size()) +
                   ", expected fewer elements in array");
    }
    return m;
  }
  return json::invalid_type(v, "struct KeyModifiers");
}

}  // namespace murvex::network
