#pragma once
// Answers the page's requests for the application's own origin from the asset table.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.hpp"

namespace murvex::shell {

// The origin the page is served from.
inline constexpr std::string_view kOrigin = "murvex://localhost";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::vector<uint8_t> body;
};

// `url` is the whole request URL, e.g. "murvex://localhost/assets/index-abc.js?v=1".
AssetResponse serve_asset(const config::AssetTable& assets, std::string_view url);

// The look-up key of a request path: "/" and "\" separate parts, empty and "." parts drop out.
std::string asset_key(std::string_view path);

// Content type by signature (not for ".svg"), else by the path's extension.
std::string content_type_for(std::string_view path, const std::vector<uint8_t>& bytes);

}  // namespace murvex::shell
