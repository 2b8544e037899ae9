/*
 * Builds the compiled-in application context and the small parsers it needs. build_context fills
 * Config with constants, parses the dev server address and the version, and goes to fatal_stop if
 * either fails. Icons and the permission and asset tables are attached from their own accessors.
 */
#include "config/context.hpp"

#include <charconv>

#include "base/fatal.hpp"
#include "config/icons.hpp"

namespace murvex::config {
namespace {

// Rejects empty text and any multi-digit number starting with '0'; from_chars into an unsigned
// type refuses a sign, and the end check refuses trailing text: "0" gives 0, while "07" and "1a"
// give nothing.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks dot-separated identifiers of letters, digits and '-'; the loop runs one past the end to
// close the last one, so "rc.1" passes and "rc..1" or "rc." fail.
bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut first so a '-' inside it is not read as a pre-release: "1.0.0+a-b" has
  // build "a-b" and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first '-' splits, so "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto a = parse_number(text.substr(0, d1));
  const auto b = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto c = parse_number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::optional<Url> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char ch : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = parse_number(authority.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(*port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

AppContext build_context() {
  AppContext ctx;
  Config& c = ctx.config;
  c.product_name = "Murvex";
  c.version = "0.2.0";
  c.identifier = "com.murvex.app";

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Murvex";
  w.width = 1200;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  c.windows.push_back(w);

  TrayConfig tray;
  tray.icon_path = "icons/icon.png";
  tray.icon_as_template = true;
  tray.menu_on_left_click = true;
  tray.show_menu_on_left_click = true;
  c.tray = tray;

  c.build.frontend_dist = "../dist";
  auto dev = parse_url("http://localhost:1420/");
  if (!dev) fatal_stop("the development server address does not parse");
  c.build.dev_url = *dev;

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // Each span is paired with the size icons.hpp gives it; at four bytes per pixel the window icon
  // is 4096 bytes.
  ctx.window_icon = {32, 32, window_icon_rgba()};
  ctx.tray_icon = {512, 512, tray_icon_rgba()};

  auto version = parse_semver(c.version);
  if (!version) fatal_stop("the package version does not parse");
  ctx.package = {"Murvex", *version, "The Murvex developers",
                 "Remote desktop application with screen sharing, input control, file "
                 "transfer, and clipboard sharing",
                 "murvex"};

  // The tables are pointed to, not copied; permissions() returns a function-local static.
  ctx.permissions = &permissions();
  ctx.assets = &embedded_assets();
  return ctx;
}

}  // namespace murvex::config
