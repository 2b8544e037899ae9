/*
 * Tests serve_asset and asset_key against asset tables built from Brotli-compressed texts. Table
 * compresses the files and hands its rows to config::AssetTable; each test serves a URL and checks
 * the status, body, content type, headers, or the debug lines that LogCapture collects. A missing
 * path is tried as given, then with ".html", then with "/index.html", and finally as the root
 * index.html. When even the root page cannot be read, the answer is 500.
 */
#include "shell/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <sstream>
#include <string>

#include "base/logging.hpp"

namespace murvex::shell {
namespace {

std::vector<uint8_t> compress(std::string_view text) {
  // The buffer is sized to Brotli's worst-case bound plus 16 spare bytes, so quality 5 always
  // fits. BrotliEncoderCompress then writes the used length into size, and the resize keeps only
  // that many bytes.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

const std::string kPage = "<!doctype html><html>page</html>";
const std::string kDocs = "<!doctype html><html>docs</html>";
const std::string kScript = "console.log('bundle');";
const std::string kStyle = "body{margin:0}";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// A table like the generated one, plus a nested page; rows can be damaged on purpose.
class Table {
 public:
  // rows_ is filled in the map's key order, not the order given to the constructor, so
  // "/assets/index-abc.css" comes first in standard().
  explicit Table(std::map<std::string, std::vector<uint8_t>> files) : files_(std::move(files)) {
    for (const auto& [key, bytes] : files_) rows_.push_back({key, bytes});
  }
  static Table standard() {
    return Table({{"/vite.svg", compress(kIcon)},
                  {"/assets/index-abc.js", compress(kScript)},
                  {"/index.html", compress(kPage)},
                  {"/assets/index-abc.css", compress(kStyle)},
                  {"/docs/index.html", compress(kDocs)}});
  }
  config::AssetTable assets() const { return config::AssetTable(rows_, "'sha256-x'"); }

 private:
  std::map<std::string, std::vector<uint8_t>> files_;
  std::vector<config::AssetRow> rows_;
};

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class LogCapture {
 public:
  // Sends debug-level logs for murvex::shell into out_. The destructor runs the second configure
  // before out_ is destroyed.
  LogCapture() {
    logging::configure({std::string("murvex::shell=debug"), false},
                       std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() { logging::configure({std::nullopt, false}); }
  std::string lines() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

struct ServeCase {
  const char* name;
  const char* url;
  std::string body;
  const char* content_type;
};

class ServeTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTest, AnswersTheFile) {
  const auto table = Table::standard();
  const auto r = serve_asset(table.assets(), GetParam().url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), GetParam().body);
  EXPECT_EQ(r.content_type, GetParam().content_type);
}

// The third field is the expected body. LetterCase, DotDotStays, OtherOrigin and OtherHost all
// expect kPage, because their keys miss and the fallback chain ends at the root page. Keys are
// case-sensitive and ".." stays a part, so "/assets/../index.html" is no key.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeTest,
    ::testing::Values(
        ServeCase{"Root", "murvex://localhost/", kPage, "text/html"},
        ServeCase{"NoPath", "murvex://localhost", kPage, "text/html"},
        ServeCase{"IndexHtml", "murvex://localhost/index.html", kPage, "text/html"},
        ServeCase{"HtmlFallback", "murvex://localhost/index", kPage, "text/html"},
        ServeCase{"FinalFallback", "murvex://localhost/nothing/here", kPage, "text/html"},
        ServeCase{"DirectoryIndex", "murvex://localhost/docs", kDocs, "text/html"},
        ServeCase{"Bundle", "murvex://localhost/assets/index-abc.js", kScript, "text/javascript"},
        ServeCase{"Backslash", "murvex://localhost/assets\\index-abc.js", kScript,
                  "text/javascript"},
        ServeCase{"DoubleSlashes", "murvex://localhost//assets//index-abc.js", kScript,
                  "text/javascript"},
        ServeCase{"DotParts", "murvex://localhost/./assets/./index-abc.js", kScript,
                  "text/javascript"},
        ServeCase{"TrailingSlash", "murvex://localhost/assets/index-abc.js/", kScript,
                  "text/javascript"},
        ServeCase{"QueryAndFragment", "murvex://localhost/assets/index-abc.js?v=2#top", kScript,
                  "text/javascript"},
        ServeCase{"PercentEncoded", "murvex://localhost/assets/%69ndex-abc.js", kScript,
                  "text/javascript"},
        ServeCase{"LetterCase", "murvex://localhost/ASSETS/index-abc.js", kPage, "text/html"},
        ServeCase{"DotDotStays", "murvex://localhost/assets/../index.html", kPage, "text/html"},
        ServeCase{"OtherOrigin", "https://example.invalid/assets/index-abc.js", kPage, "text/html"},
        ServeCase{"OtherHost", "murvex://localhostx/assets/index-abc.js", kPage, "text/html"},
        ServeCase{"StyleSheet", "murvex://localhost/assets/index-abc.css", kStyle, "text/css"},
        ServeCase{"PageIcon", "murvex://localhost/vite.svg", kIcon, "image/svg+xml"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a page and a script carry the same origin header. Content-Type mirrors r.content_type.
TEST(Serve, HeadersCarryTheOriginAndTypeButNoPolicy) {
  const auto table = Table::standard();
  for (const char* url : {"murvex://localhost/", "murvex://localhost/assets/index-abc.js"}) {
    const auto r = serve_asset(table.assets(), url);
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Access-Control-Allow-Origin"], "murvex://localhost") << url;
    EXPECT_EQ(headers["Content-Type"], r.content_type) << url;
    EXPECT_EQ(headers.count("Content-Security-Policy"), 0u) << url;
  }
}

// "nothing/here" misses all three tries. find gives the first position of each line, so a < b < c
// proves the order .html, then /index.html, then the root.
TEST(Serve, FallbacksWriteTheirDebugLinesInOrder) {
  const auto table = Table::standard();
  LogCapture log;
  serve_asset(table.assets(), "murvex://localhost/nothing/here");
  const std::string lines = log.lines();
  const auto a = lines.find("Asset `nothing/here` not found; fallback to nothing/here.html");
  const auto b = lines.find("Asset `nothing/here` not found; fallback to nothing/here/index.html");
  const auto c = lines.find("Asset `nothing/here` not found; fallback to index.html");
  ASSERT_NE(a, std::string::npos) << lines;
  ASSERT_NE(b, std::string::npos) << lines;
  ASSERT_NE(c, std::string::npos) << lines;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// The first try, "index.html", hits. That try is still logged, but the "/index.html" try is never
// reached.
TEST(Serve, AHitNeedsNoFallbackLine) {
  const auto table = Table::standard();
  LogCapture log;
  serve_asset(table.assets(), "murvex://localhost/index");  // the ".html" try hits
  EXPECT_NE(log.lines().find("fallback to index.html"), std::string::npos);
  EXPECT_EQ(log.lines().find("fallback to index/index.html"), std::string::npos);
}

// The lone 0xFF byte is invalid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
TEST(Serve, HtmlIsMadeValidUtf8) {
  const Table table({{"/index.html", compress("<!doctype html>\xff!")}});
  const auto r = serve_asset(table.assets(), "murvex://localhost/");
  EXPECT_EQ(text(r.body), "<!doctype html>\xEF\xBF\xBD!");
}

TEST(Serve, OtherFilesKeepTheirBytes) {
  // The explicit length of 10 keeps the embedded \x00 and the trailing \xff. Without it the string
  // would stop at the NUL.
  const std::string bytes("\x89PNG\r\n\x1a\n\xff\x00", 10);
  const Table table({{"/index.html", compress(kPage)}, {"/pic.bin", compress(bytes)}});
  const auto r = serve_asset(table.assets(), "murvex://localhost/pic.bin");
  EXPECT_EQ(text(r.body), bytes);
  EXPECT_EQ(r.content_type, "image/png");  // by signature, not by extension
}

TEST(Serve, InvalidPercentBytesBecomeReplacementCharacters) {
  const auto table = Table::standard();
  LogCapture log;
  const auto r = serve_asset(table.assets(), "murvex://localhost/%FFx");
  EXPECT_EQ(text(r.body), kPage);
  EXPECT_NE(log.lines().find("Asset `\xEF\xBF\xBDx` not found"), std::string::npos);
}

// Cutting the stream in half makes decompression fail. The script row counts as missing, and the
// chain serves the root page with status 200.
TEST(Serve, ADamagedRowCountsAsMissing) {
  auto damaged = compress(kScript);
  damaged.resize(damaged.size() / 2);
  const Table table({{"/index.html", compress(kPage)}, {"/assets/index-abc.js", damaged}});
  const auto r = serve_asset(table.assets(), "murvex://localhost/assets/index-abc.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), kPage);
}

TEST(Serve, NoPageAtAllAnswers500) {
  auto damaged = compress(kPage);
  // Flipping a middle byte and dropping the last one leaves index.html unreadable, so no fallback
  // can succeed.
  damaged[damaged.size() / 2] ^= 0x5a;
  damaged.resize(damaged.size() - 1);
  const Table table({{"/index.html", damaged}});
  LogCapture log;
  const auto r = serve_asset(table.assets(), "murvex://localhost/nothing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  // Even the 500 answer carries the origin header. Its text/plain body names the decoded path
  // without the leading slash.
  EXPECT_EQ(text(r.body), "asset not found: nothing");
  std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
  EXPECT_EQ(headers["Access-Control-Allow-Origin"], "murvex://localhost");
  EXPECT_NE(log.lines().find("asset not found"), std::string::npos);
}

TEST(AssetKey, SeparatorsAndParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"}, {"a\\b/c", "/a/b/c"},  {"//a//b//", "/a/b"},
      {"./a/./b", "/a/b"},           {"a/../b", "/a/../b"}, {"", "/"},
  };
  // Backslashes become slashes, and empty or "." parts are dropped, while ".." is kept. The empty
  // path maps to "/".
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

}  // namespace
}  // namespace murvex::shell
