#pragma once
// A bounded many-sender, one-receiver channel. It closes for the receiver when the last sender
// is gone, and the receiver still gets everything queued before that. A send into a full
// channel suspends the sending task, not its thread.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace murvex::runtime {

template <class T>
class Channel {
  // nullopt is the end mark, queued behind everything by the last sender.
  using Inner =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  struct Shared {
    Shared(Executor ex, size_t capacity) : channel(ex, capacity) {}
    Inner channel;
    std::atomic<size_t> senders{0};
    // Held while a send is started and while the receiver cancels and closes: a send started
    // between those two steps would wait on the closed channel for good.
    std::mutex gate;
  };

  // Starts a send under the gate; completes with the channel's error, none when queued.
  template <class Token>
  static auto gated_send(std::shared_ptr<Shared> s, std::optional<T>& item, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = std::move(s), item = &item](auto handler) {
          // The send may complete, and its task end and drop this function, on another thread
          // before the gate is let go: only locals are used after the send.
          const std::shared_ptr<Shared> keep = s;
          std::lock_guard lock(keep->gate);
          // The channel posts every completion, so nothing runs under the gate.
          keep->channel.async_send(boost::system::error_code{}, std::move(*item),
                                   std::move(handler));
        },
        token);
  }

 public:
  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { acquire(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the channel is full. False when the receiver is gone;
    // the value is then dropped.
    asio::awaitable<bool> send(T value) {
      boost::system::error_code ec;
      // Named, not temporaries: GCC 12 mishandles non-trivial temporaries across co_await.
      std::optional<T> item(std::move(value));
      co_await gated_send(s_, item, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { acquire(); }
    void acquire() {
      if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
      if (!s_ || s_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      // Last sender: queue the end mark behind what is waiting, without blocking this thread.
      if (!s_->channel.try_send(boost::system::error_code{}, std::nullopt)) {
        auto s = s_;
        asio::co_spawn(
            s->channel.get_executor(),
            [s]() -> asio::awaitable<void> {
              boost::system::error_code ec;
              std::optional<T> end;
              co_await gated_send(s, end, asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
      }
    }

    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      // close() leaves senders that wait on a full channel waiting for good; cancel them first
      // so their send reports the receiver gone. No send starts between the two.
      std::lock_guard lock(s_->gate);
      s_->channel.cancel();
      s_->channel.close();
    }

    // The next value, or nullopt once every sender is gone and the queue is drained.
    asio::awaitable<std::optional<T>> receive() {
      if (done_) co_return std::nullopt;
      boost::system::error_code ec;
      auto v = co_await s_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !v) {
        done_ = true;
        co_return std::nullopt;
      }
      co_return v;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
    bool done_ = false;
  };

  static std::pair<Sender, Receiver> create(Executor ex, size_t capacity) {
    auto s = std::make_shared<Shared>(ex, capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace murvex::runtime
