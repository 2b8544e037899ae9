/*
 * Checks the application context that build_context assembles: configuration values, the window
 * and tray entries, the decoded icon images, the permission list and the embedded front-end assets
 * with their CSP hashes. It also checks the semver, URL and SHA-256 helpers those rest on. The
 * fixture builds one AppContext for the whole suite in SetUpTestSuite and deletes it in
 * TearDownTestSuite. The TEST_F cases only read that context through context_. The plain TEST
 * cases call free functions and need no context.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/sha256.hpp"

namespace murvex::config {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new AppContext(build_context()); }
  static void TearDownTestSuite() { delete context_; }
  static AppContext* context_;
};
AppContext* ContextTest::context_ = nullptr;

TEST_F(ContextTest, IdentityAndPackage) {
  const auto& c = *context_;
  EXPECT_EQ(c.config.product_name, "Murvex");
  EXPECT_EQ(c.config.version, "0.2.0");
  EXPECT_EQ(c.config.identifier, "com.murvex.app");
  EXPECT_EQ(c.package.name, "Murvex");
  // SemVer holds major, minor, patch, pre-release and build, as the parser test shows; empty
  // strings mean there is no pre-release or build part.
  EXPECT_EQ(c.package.version, (SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(c.package.package_name, "murvex");
  EXPECT_EQ(c.package.description,
            "Remote desktop application with screen sharing, input control, file transfer, and "
            "clipboard sharing");
  EXPECT_FALSE(c.package.authors.empty());
}

TEST_F(ContextTest, TheOneWindow) {
  ASSERT_EQ(context_->config.windows.size(), 1u);
  const auto& w = context_->config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Murvex");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.create && w.resizable && w.visible && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.zoom_hotkeys_enabled);
}

TEST_F(ContextTest, TrayEntry) {
  ASSERT_TRUE(context_->config.tray);
  const auto& t = *context_->config.tray;
  EXPECT_FALSE(t.id);  // the shell names it "main"
  EXPECT_EQ(t.icon_path, "icons/icon.png");
  EXPECT_TRUE(t.icon_as_template && t.menu_on_left_click && t.show_menu_on_left_click);
  EXPECT_FALSE(t.title);
  EXPECT_FALSE(t.tooltip);
}

TEST_F(ContextTest, SecurityBuildBundlePlugins) {
  const auto& c = context_->config;
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype || c.security.global_api || c.security.isolation);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  // plugins must be an object with no entries, not null.
  EXPECT_TRUE(c.plugins.is_object() && c.plugins.empty());
}

// RGBA at (x, y) as a fraction of the size.
std::array<uint8_t, 4> pixel(const Image& img, double fx, double fy) {
  // Fractions are scaled and truncated, so they must stay below 1. For example, 0.35 of 32 is
  // 11.2, giving pixel 11, and 0.73 of 512 is 373.76, giving pixel 373.
  const auto x = static_cast<uint32_t>(fx * img.width);
  const auto y = static_cast<uint32_t>(fy * img.height);
  const auto* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(ContextTest, IconsAreTheMonitorPicture) {
  const Image* images[] = {&context_->window_icon, &context_->tray_icon};
  // 4096 bytes is 32 * 32 * 4, so the window icon is 32x32; 1048576 is 512 * 512 * 4, so the tray
  // icon is 512x512.
  EXPECT_EQ(context_->window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context_->window_icon.width, 32u);
  EXPECT_EQ(context_->tray_icon.rgba.size(), 1048576u);
  EXPECT_EQ(context_->tray_icon.width, 512u);
  const std::array<uint8_t, 4> screen{0x0d, 0x11, 0x17, 255}, blue{0x58, 0xa6, 0xff, 255};
  // Both sizes are sampled at the same fractions, so both must show the same picture at whatever
  // resolution.
  for (const Image* img : images) {
    EXPECT_EQ(pixel(*img, 0.02, 0.02)[3], 0) << img->width;  // transparent background
    EXPECT_EQ(pixel(*img, 0.02, 0.95)[3], 0) << img->width;
    EXPECT_EQ(pixel(*img, 0.5, 0.35), screen) << img->width;
    EXPECT_EQ(pixel(*img, 0.5, 0.65), blue) << img->width;   // neck
    EXPECT_EQ(pixel(*img, 0.35, 0.73), blue) << img->width;  // foot, wider than the neck
  }
}

TEST(SemVer, Parses) {
  EXPECT_EQ(parse_semver("0.2.0"), (SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(parse_semver("1.22.333-rc.1+build.5"), (SemVer{1, 22, 333, "rc.1", "build.5"}));
  // Rejected inputs: empty, two or four parts, a leading zero, letters, an empty pre-release or
  // build after '-' or '+', and an empty part.
  for (const char* bad : {"", "0.2", "0.2.0.1", "01.2.0", "a.b.c", "0.2.0-", "0.2.0+", "1..2"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Url, Parses) {
  const auto u = parse_url("http://localhost:1420/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "localhost");
  // Rejected inputs: empty, no scheme, no host, a port above 65535, and an empty scheme.
  for (const char* bad : {"", "localhost:1420", "http://", "http://host:99999/", "://x/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// The allowed commands by plug-in; the app module's own-version command is ours to name.
const std::map<std::string, std::vector<std::string>> kAllowed{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"dialog", {"ask", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"read", "write"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
};

TEST(Permissions, TheResolvedListIsSortedAndComplete) {
  // Each plug-in's commands become "plugin:NAME|COMMAND" entries, which are then sorted, because
  // the table's own command order isn't alphabetical: app lists version before shell_version.
  std::vector<std::string> expected;
  for (const auto& [plugin, commands] : kAllowed) {
    for (const auto& command : commands) expected.push_back("plugin:" + plugin + "|" + command);
  }
  std::sort(expected.begin(), expected.end());
  // 112 is the table's sum: 7 + 2 + 4 + 4 + 2 + 5 + 22 + 16 + 8 + 1 + 11 + 4 + 26.
  ASSERT_EQ(expected.size(), 112u);

  const auto list = Permissions::allowed();
  std::vector<std::string> names;
  for (const auto& e : list) {
    names.emplace_back(e.name);
    // Every entry is granted for the window named main, with local_origin set.
    EXPECT_EQ(e.grant.window, "main") << e.name;
    EXPECT_TRUE(e.grant.local_origin) << e.name;
  }
  // Kept in key order, so the whole list compares with the sorted table.
  EXPECT_EQ(names, expected);
  // confirm isn't among dialog's four allowed commands, and the refusal names the command in full.
  EXPECT_EQ(Permissions::refusal_text("plugin:dialog|confirm"),
            "Command plugin:dialog|confirm not allowed by ACL");
}

TEST_F(ContextTest, TheEmbeddedFrontEnd) {
  const AssetTable& assets = *context_->assets;
  std::vector<std::string_view> keys;
  // There are exactly four assets: the page, the icon, and one hashed script bundle and one hashed
  // style bundle.
  for (const auto& row : assets.iter()) keys.push_back(row.key);
  ASSERT_EQ(keys.size(), 4u);
  const auto find = [&](auto pred) { return std::find_if(keys.begin(), keys.end(), pred); };
  ASSERT_NE(find([](auto k) { return k == "/index.html"; }), keys.end());
  ASSERT_NE(find([](auto k) { return k == "/vite.svg"; }), keys.end());
  const auto js =
      find([](auto k) { return k.starts_with("/assets/index-") && k.ends_with(".js"); });
  ASSERT_NE(js, keys.end());
  ASSERT_NE(find([](auto k) { return k.starts_with("/assets/index-") && k.ends_with(".css"); }),
            keys.end());

  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  // The page must name the hashed script file, so the page and the bundle come from the same
  // build.
  EXPECT_NE(std::string(page->begin(), page->end()).find(std::string(*js)), std::string::npos);
  const auto bundle = assets.get(*js);
  ASSERT_TRUE(bundle);
  const auto hashes = assets.csp_hashes("/index.html");
  // The hash is 53 characters: "'sha256-" is 8, a 32-byte digest in base64 is 44, and the closing
  // quote is 1. The one value is the bundle's own script hash, and there is no page-only hash.
  EXPECT_EQ(hashes.all_pages.size(), 53u);
  EXPECT_EQ(hashes.all_pages, script_hash(*bundle));
  EXPECT_TRUE(hashes.page.empty());
  // Lookups are exact: a different case, or a key without the leading slash, finds nothing.
  EXPECT_FALSE(assets.get("/INDEX.HTML"));
  EXPECT_FALSE(assets.get("index.html"));
}

TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  // The SHA-256 of "abc", encoded in base64, is compared with its known digest; script_hash wraps
  // such a digest as a quoted "sha256-" source.
  EXPECT_EQ(base64(sha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()})),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(script_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace murvex::config
