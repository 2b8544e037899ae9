#pragma once
// Reads one encoded peer message back: the 4-byte little-endian length, then the LZ4 block.

#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace murvex::testing {

// The JSON text, or what could be read of it with a test failure for a malformed message.
inline std::string decode_message(const std::vector<uint8_t>& encoded) {
  EXPECT_GE(encoded.size(), 4u);
  if (encoded.size() < 4) return {};
  const uint32_t n =
      encoded[0] | encoded[1] << 8 | encoded[2] << 16 | static_cast<uint32_t>(encoded[3]) << 24;
  std::string out(n, '\0');
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(encoded.data() + 4), out.data(),
                                      static_cast<int>(encoded.size() - 4), static_cast<int>(n));
  EXPECT_EQ(got, static_cast<int>(n)) << "the block must fill exactly the stated length";
  if (got < 0) return {};
  out.resize(static_cast<size_t>(got));
  return out;
}

struct WireMessage {
  std::string peer;
  std::string json;
  bool operator==(const WireMessage&) const = default;
};

inline void PrintTo(const WireMessage& m, std::ostream* os) { *os << m.peer << " " << m.json; }

// Collects what a network task hands its sink, decoded. It can hold the task after a number of
// messages, so that the channel behind it fills.
class WireLog {
 public:
  using Sink = std::function<void(const std::string&, const std::vector<uint8_t>&)>;

  Sink sink() const {
    return [s = s_](const std::string& peer, const std::vector<uint8_t>& encoded) {
      WireMessage m{peer, decode_message(encoded)};
      std::unique_lock lock(s->mutex);
      s->messages.push_back(std::move(m));
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->messages.size() < s->hold_at || s->released; });
    };
  }

  // The task stops after its `n`th message until release().
  void hold_at(size_t n) {
    std::lock_guard lock(s_->mutex);
    s_->hold_at = n;
  }
  void release() {
    std::lock_guard lock(s_->mutex);
    s_->released = true;
    s_->changed.notify_all();
  }

  // What has arrived once there are `n` messages, or at the timeout.
  std::vector<WireMessage> when_count(size_t n) const {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return s_->messages.size() >= n; });
    return s_->messages;
  }
  std::vector<WireMessage> messages() const {
    std::lock_guard lock(s_->mutex);
    return s_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WireMessage> messages;
    size_t hold_at = SIZE_MAX;
    bool released = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace murvex::testing
