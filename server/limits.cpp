/*
 * Implements the token buckets, the table of them by key, and the list of recently registered ids.
 * No bucket has a timer: every bucket call first refills by the time since its last update, capped
 * at the burst. Buckets starts a key with a full bucket, and drops full ones only when the table
 * reaches a threshold that is then reset from what stays. KnownIds keeps ids in a list by recency,
 * and a map from a view of each id to its list node.
 */
#include "server/limits.hpp"

#include <algorithm>

namespace murvex::signal {

namespace {
double refilled(double tokens, Rate r, Clock::time_point last, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last).count();
  return std::min(r.burst, tokens + std::max(0.0, elapsed) * r.per_second);
}
}  // namespace

bool TokenBucket::take(Rate r, Clock::time_point now) {
  tokens_ = refilled(tokens_, r, last_, now);
  // last_ never moves back, so an earlier `now` cannot make a later refill count the same interval
  // twice.
  last_ = std::max(last_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Clock::duration TokenBucket::wait(Rate r, Clock::time_point now) const {
  const double tokens = refilled(tokens_, r, last_, now);
  if (tokens >= 1) return Clock::duration::zero();
  // With 0.25 tokens at 10 per second the wait is (1 - 0.25) / 10 = 75 ms; after reserve() the
  // tokens may be negative, and the wait then covers that debt too.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((1 - tokens) / r.per_second));
}

void TokenBucket::reserve(Rate r, Clock::time_point now) {
  tokens_ = refilled(tokens_, r, last_, now) - 1;
  last_ = std::max(last_, now);
}

bool TokenBucket::full(Rate r, Clock::time_point now) const {
  return refilled(tokens_, r, last_, now) >= r.burst;
}

TokenBucket& Buckets::bucket(const std::string& key, Clock::time_point now) {
  if (buckets_.size() >= prune_at_) {
    // A bucket that owes tokens is not full, so it stays.
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.full(rate_, now); });
    // Example: pruning at 1024 leaves 700, so the next prune comes at 1400; a table of recent keys
    // is not scanned on every new key.
    prune_at_ = std::max(kMinPruneAt, 2 * buckets_.size());
  }
  return buckets_.try_emplace(key, rate_, now).first->second;
}

bool Buckets::take(const std::string& key, Clock::time_point now) {
  return bucket(key, now).take(rate_, now);
}

Clock::duration Buckets::wait(const std::string& key, Clock::time_point now) const {
  auto it = buckets_.find(key);
  // A key with no bucket has a token now: it never asked, or its bucket was dropped while full.
  return it == buckets_.end() ? Clock::duration::zero() : it->second.wait(rate_, now);
}

void Buckets::reserve(const std::string& key, Clock::time_point now) {
  bucket(key, now).reserve(rate_, now);
}

void KnownIds::add(const std::string& id) {
  if (capacity_ == 0) return;
  if (auto it = index_.find(id); it != index_.end()) {
    // A repeat moves its own node to the front, so the map's iterator and its view key stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The map entry goes before its node, since its key views the node's string.
    index_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(id);
  index_.emplace(order_.front(), order_.begin());
}

}  // namespace murvex::signal
