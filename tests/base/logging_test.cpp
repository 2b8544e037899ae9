/*
 * Tests the log filter's directive parsing, then `configure()`. `Filter::parse` turns a
 * comma-separated directive string into per-target levels, and `level_for` answers for one target.
 * `configure()` is driven with a captured ostream sink and captured stderr, so both the log lines
 * and any notice about the filter text can be compared exactly.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>

#include "base/log_filter.hpp"

namespace murvex::logging {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

// As the cases show, the more specific directive wins, a bare target means trace, level names
// ignore case, spaces around parts are trimmed, and a filter with no plain level leaves other
// targets off.
TEST(LogFilter, DirectivesDecidePerTarget) {
  const struct {
    const char* filter;
    const char* target;
    level_enum level;
  } cases[] = {
      {"info", "murvex::network", lv::info},
      {"debug", "anything", lv::debug},
      {"murvex::network=debug", "murvex::network", lv::debug},
      {"murvex::network=debug", "murvex::transfer", lv::off},  // no default named
      {"warn,murvex::network=debug", "murvex::transfer", lv::warn},
      {"warn,murvex::network=debug", "murvex::network::sub", lv::debug},
      {"murvex=error", "murvex::network", lv::err},
      {"murvex=error", "murvexx", lv::off},  // a prefix only at a module boundary
      {"murvex=error,murvex::network=trace", "murvex::network", lv::trace},
      {"murvex::network", "murvex::network", lv::trace},
      {"OFF", "murvex::network", lv::off},
      {" info , murvex::transfer = debug ", "murvex::transfer", lv::debug},
      {"", "murvex::network", lv::off},
  };
  // ASSERT stops at the first filter that fails to parse and prints its error, so a later
  // `level_for` never runs on an empty result.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter << ": " << f.error();
    EXPECT_EQ(f.value().level_for(c.target), c.level) << c.filter << " / " << c.target;
  }
}

// Covers an unknown level, an empty target, a space inside a directive, a second '=' and bare
// punctuation.
TEST(LogFilter, RejectsWhatIsNoDirective) {
  for (const char* bad :
       {"murvex::network=loud", "=info", "a b", "murvex::network=debug=x", "!!"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, DefaultIsInfoEverywhere) {
  EXPECT_EQ(Filter::defaults().level_for("murvex::network"), lv::info);
  EXPECT_EQ(Filter::off().level_for("murvex::network"), lv::off);
}

// The filter variable's three cases, through configure() with a captured sink.
class LoggingConfigure : public ::testing::Test {
 protected:
  // Stderr is captured only around `configure()`, so `err_` holds just its notices. The pattern
  // gives lines like "info murvex::network: info line". "murvex::fresh" is first fetched after
  // `configure()`, so it shows whether new targets also get the filter.
  void run(std::optional<std::string> filter) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %n: %v");
    ::testing::internal::CaptureStderr();
    configure(Settings{std::move(filter), false}, sink);
    err_ = ::testing::internal::GetCapturedStderr();
    get("murvex::network")->info("info line");
    get("murvex::network")->debug("debug line");
    get("murvex::fresh")->info("fresh target");
  }
  // Resets to default settings so the next test does not inherit this test's sink or filter.
  void TearDown() override { configure(Settings{}); }

  std::ostringstream out_;
  std::string err_;
};

TEST_F(LoggingConfigure, AbsentGivesInfo) {
  run(std::nullopt);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_.str(), "info murvex::network: info line\ninfo murvex::fresh: fresh target\n");
}

TEST_F(LoggingConfigure, ValidDirectivesDecide) {
  run("murvex::network=debug");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_.str(), "info murvex::network: info line\ndebug murvex::network: debug line\n");
}

// An unparsable filter gives exactly one stderr line naming the variable, the bad text and the
// reason, and no log output at all.
TEST_F(LoggingConfigure, InvalidTurnsLoggingOffWithOneNotice) {
  run("murvex::network=loud");
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_NE(err_.find("MURVEX_LOG"), std::string::npos) << err_;
  EXPECT_NE(err_.find("murvex::network=loud"), std::string::npos) << err_;
  EXPECT_NE(err_.find("invalid level"), std::string::npos) << err_;
  EXPECT_EQ(out_.str(), "");
}

// Bytes that are not UTF-8 get the same single notice but fall back to info defaults rather than
// turning logging off.
TEST_F(LoggingConfigure, NotUtf8FallsBackToInfo) {
  run(std::string("murvex=debug\xff"));
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_NE(err_.find("MURVEX_LOG"), std::string::npos) << err_;
  EXPECT_EQ(out_.str(), "info murvex::network: info line\ninfo murvex::fresh: fresh target\n");
}

}  // namespace
}  // namespace murvex::logging
