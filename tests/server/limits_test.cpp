// The request buckets and the bounded id history, on a clock the test moves.

#include "server/limits.hpp"

#include <gtest/gtest.h>

namespace murvex::signal {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, AllowsTheBurstThenTheRate) {
  const Rate r{2, 3};
  const Clock::time_point t0{};
  TokenBucket b(r, t0);
  struct Step {
    Clock::duration at;
    bool taken;
  };
  // Three at once, then one per half second; a clock that goes back gives nothing extra.
  for (const Step& s :
       {Step{0ms, true}, Step{0ms, true}, Step{0ms, true}, Step{0ms, false}, Step{499ms, false},
        Step{500ms, true}, Step{400ms, false}, Step{1000ms, true}, Step{10s, true}, Step{10s, true},
        Step{10s, true}, Step{10s, false}}) {
    EXPECT_EQ(b.take(r, t0 + s.at), s.taken) << std::chrono::duration<double>(s.at).count();
  }
  EXPECT_FALSE(b.full(r, t0 + 10s));
  EXPECT_TRUE(b.full(r, t0 + 12s));
}

// A reserved token is owed: the bucket tells how long until the next one, and nothing is
// taken before the debt is paid back.
TEST(TokenBucket, OwesWhatItReserves) {
  const Rate r{2, 1};
  const Clock::time_point t0{};
  TokenBucket b(r, t0);
  struct Step {
    Clock::duration at;
    bool reserve;  // else take
    Clock::duration wait_before;
    bool taken;
  };
  for (const Step& s : {Step{0ms, false, 0ms, true}, Step{0ms, true, 500ms, false},
                        Step{0ms, true, 1000ms, false}, Step{1000ms, false, 500ms, false},
                        Step{1500ms, false, 0ms, true}, Step{1500ms, false, 500ms, false}}) {
    const Clock::time_point now = t0 + s.at;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(b.wait(r, now)), s.wait_before)
        << std::chrono::duration<double>(s.at).count();
    if (s.reserve)
      b.reserve(r, now);
    else
      EXPECT_EQ(b.take(r, now), s.taken) << std::chrono::duration<double>(s.at).count();
  }
}

TEST(Buckets, KeepsKeysApartAndForgetsRefilledOnes) {
  const Rate r{1, 1};
  const Clock::time_point t0{};
  Buckets b(r);
  EXPECT_TRUE(b.take("a", t0));
  EXPECT_FALSE(b.take("a", t0));
  EXPECT_TRUE(b.take("b", t0));
  // Many keys that asked long ago go once the table grows; one that asked just now stays.
  EXPECT_TRUE(b.take("fresh", t0 + 10s));
  for (int i = 0; i < 3000; ++i) b.take(std::to_string(i), i < 2000 ? t0 : t0 + 10s);
  EXPECT_FALSE(b.take("fresh", t0 + 10s));
  EXPECT_LT(b.size(), 1100u);
}

TEST(Buckets, KeepsWhatAKeyOwesThroughAPrune) {
  const Rate r{1, 1};
  const Clock::time_point t0{};
  Buckets b(r);
  EXPECT_EQ(b.wait("owing", t0), Clock::duration::zero());  // a key never seen has its burst
  for (int i = 0; i < 4; ++i) b.reserve("owing", t0);
  for (int i = 0; i < 3000; ++i) b.take(std::to_string(i), i < 2000 ? t0 : t0 + 2s);
  EXPECT_LT(b.size(), 1100u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(b.wait("owing", t0 + 2s)),
            2000ms);
}

TEST(KnownIds, ForgetsTheLeastRecentlyRegistered) {
  KnownIds ids(3);
  for (const char* id : {"1", "2", "3", "1", "4"}) ids.add(id);  // "1" again: now the newest
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& [id, known] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"2", false}, {"3", true}, {"4", true}})
    EXPECT_EQ(ids.contains(id), known) << id;
  KnownIds none(0);
  none.add("1");
  EXPECT_FALSE(none.contains("1"));
}

}  // namespace
}  // namespace murvex::signal
