#pragma once
// Bounds on what one client may make the server do or keep: request rates and the ids it
// remembers. Plain data, no locking: the hub calls these under its own lock.

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace murvex::signal {

using Clock = std::chrono::steady_clock;

struct Rate {
  double per_second;
  double burst;
};

// A token bucket: `burst` requests at once, then `per_second` on average.
class TokenBucket {
 public:
  explicit TokenBucket(Rate r, Clock::time_point now) : tokens_(r.burst), last_(now) {}
  // Takes one token when there is one.
  bool take(Rate r, Clock::time_point now);
  // How long until there is a token: zero when there is one now.
  Clock::duration wait(Rate r, Clock::time_point now) const;
  // Takes one token even when there is none yet: the bucket owes it, and every later request
  // waits until it is paid back.
  void reserve(Rate r, Clock::time_point now);
  // Whether the bucket has refilled, so that a fresh one would behave the same.
  bool full(Rate r, Clock::time_point now) const;

 private:
  double tokens_;
  Clock::time_point last_;
};

// Token buckets by key (an address, an address and a target). Buckets that have refilled are
// dropped when the table grows, so it holds only keys that asked recently.
class Buckets {
 public:
  explicit Buckets(Rate r) : rate_(r) {}
  bool take(const std::string& key, Clock::time_point now);
  Clock::duration wait(const std::string& key, Clock::time_point now) const;
  void reserve(const std::string& key, Clock::time_point now);
  size_t size() const { return buckets_.size(); }

 private:
  TokenBucket& bucket(const std::string& key, Clock::time_point now);

  Rate rate_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  size_t prune_at_ = kMinPruneAt;
  static constexpr size_t kMinPruneAt = 1024;
};

// The ids registered lately, at most `capacity`, the least recently registered forgotten
// first.
class KnownIds {
 public:
  explicit KnownIds(size_t capacity) : capacity_(capacity) {}
  void add(const std::string& id);
  bool contains(std::string_view id) const { return index_.contains(id); }
  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

}  // namespace murvex::signal
