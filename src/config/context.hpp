#pragma once
// The application context: everything the program is configured with, compiled in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "config/permissions.hpp"

namespace murvex::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros; nullopt when it does not parse.
std::optional<SemVer> parse_semver(std::string_view text);

struct Url {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
};
// scheme://host[:port][/path]; nullopt when it does not parse.
std::optional<Url> parse_url(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create = true;
  bool resizable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct TrayConfig {
  std::optional<std::string> id;
  std::string icon_path;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  bool show_menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool global_api = false;
  bool isolation = false;
};

struct BuildConfig {
  std::string frontend_dist;
  Url dev_url;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<TrayConfig> tray;
  BuildConfig build;
  BundleConfig bundle;
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA, row by row from the top.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

struct AppContext {
  Config config;
  Image window_icon;
  Image tray_icon;
  PackageInfo package;
  const Permissions* permissions = nullptr;
  const AssetTable* assets = nullptr;
};

// Builds the one context; an unparsable built-in constant is a fatal stop.
AppContext build_context();

}  // namespace murvex::config
