/*
 * Answers in-app asset requests from an embedded asset table. serve_asset cuts the url down to the
 * path after kOrigin, percent-decodes it, normalizes it with asset_key and looks it up. It then
 * falls back step by step to the page's .html file, its index.html and finally the root
 * index.html. content_type_for picks the type from the file's leading bytes before its extension,
 * except for .svg names.
 */
#include "shell/asset_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/utf8.hpp"
#include "shell/log.hpp"

namespace murvex::shell {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that are not UTF-8 after decoding become the replacement character.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the percent sign; a short or non-hex escape such as "%4" or "%zz"
    // is copied as it is, while "a%20b" becomes "a b".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return lossy_utf8(out);
}

std::string request_path(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  // A url of another origin gives an empty path, which serve_asset then answers with index.html.
  if (!url.starts_with(kOrigin)) return {};
  std::string_view path = url.substr(kOrigin.size());
  if (!path.empty() && path[0] != '/') return {};  // "murvex://localhostX/..." is another host
  return std::string(path);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts(const std::vector<uint8_t>& b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() &&
         std::equal(sig.begin(), sig.end(), b.begin() + at,
                    [](char c, uint8_t u) { return static_cast<uint8_t>(c) == u; });
}

}  // namespace

std::string asset_key(std::string_view path) {
  std::string key;
  size_t start = 0;
  // Runs one step past the end so the last part is flushed; both slash kinds split, and empty and
  // "." parts are dropped, so a//b\./c.css becomes /a/b/c.css.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const auto part = path.substr(start, i - start);
      if (!part.empty() && part != ".") {
        key += '/';
        key += part;
      }
      start = i + 1;
    }
  }
  return key.empty() ? "/" : key;
}

std::string content_type_for(std::string_view path, const std::vector<uint8_t>& bytes) {
  const std::string p = lower(path);
  // Signature sniffing comes first, so a PNG saved as .jpg is still sent as image/png; .svg names
  // skip the sniffing and go straight to the table.
  if (!p.ends_with(".svg")) {
    if (starts(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(bytes, "\xff\xd8\xff")) return "image/jpeg";
    if (starts(bytes, "GIF87a") || starts(bytes, "GIF89a")) return "image/gif";
    if (starts(bytes, "RIFF") && starts(bytes, "WEBP", 8)) return "image/webp";
    if (starts(bytes, "wOFF")) return "font/woff";
    if (starts(bytes, "wOF2")) return "font/woff2";
    if (starts(bytes, "%PDF-")) return "application/pdf";
    // Only the first 16 bytes, lowercased, are checked for an HTML start.
    std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 16));
    head = lower(head);
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kByExtension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [ext, type] : kByExtension) {
    if (p.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const config::AssetTable& assets, std::string_view url) {
  std::string path = request_path(url);
  // The trailing slash is cut before decoding, so "/docs/" and "/docs" look up the same keys.
  if (path.ends_with('/')) path.pop_back();
  path = percent_decode(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path[0] == '/') {
    path.erase(0, 1);
  }

  std::string key = asset_key(path);
  auto bytes = assets.get(key);
  // For path docs the lookups are /docs, /docs.html, /docs/index.html and then /index.html,
  // stopping at the first hit.
  if (!bytes) {
    log()->debug("Asset `{}` not found; fallback to {}.html", path, path);
    key = asset_key(path + ".html");
    bytes = assets.get(key);
  }
  if (!bytes) {
    log()->debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    key = asset_key(path + "/index.html");
    bytes = assets.get(key);
  }
  if (!bytes) {
    log()->debug("Asset `{}` not found; fallback to index.html", path);
    key = asset_key("index.html");
    bytes = assets.get(key);
  }

  AssetResponse r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOrigin));
  // Reached only when even the root index.html is absent, so the answer is a 500 with the path as
  // plain text.
  if (!bytes) {
    log()->error("asset not found: {}: index.html is missing or its stream is damaged", path);
    r.status = 500;
    r.content_type = "text/plain";
    const std::string text = "asset not found: " + path;
    r.body.assign(text.begin(), text.end());
  } else {
    // HTML bodies are passed through lossy_utf8, so bytes that are not UTF-8 become the
    // replacement character before sending.
    if (key.ends_with(".html")) {
      const std::string text =
          lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      bytes->assign(text.begin(), text.end());
    }
    r.content_type = content_type_for(key, *bytes);
    r.body = std::move(*bytes);
  }
  r.headers.emplace_back("Content-Type", r.content_type);
  return r;
}

}  // namespace murvex::shell
