#pragma once
// The byte stream under one WebSocket connection. It does two things the WebSocket layer's own
// I/O does not:
// - A message the connection frames itself goes out in as few system calls as the socket
//   takes: the generic write loop sends 64 KB per call, nineteen calls for one video frame.
//   The WebSocket layer's own writes (control frames, the handshake) and these messages are
//   written one after another, never interleaved.
// - While the rest of a large frame's payload is being read, the socket reports readable only
//   once a good part of it has arrived, instead of once per 64 KB segment: fewer wake-ups,
//   reads and window updates per frame; and no read takes more than 256 KB.
// - The socket can move to another I/O context between operations (`adopt`), so that a
//   connection's reads and writes run on the thread of its choice.
// Every call must come from the connection's own thread.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace murvex::signal {

class WireStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // Reads of at least this many bytes, all of one frame's payload, wait for part of it at once.
  static constexpr size_t kLargeRead = 128 << 10;
  static constexpr int kLowWater = 256 << 10;
  // A read takes at most this much, so that the unmasking and checks that follow it find the
  // bytes still in the processor's cache. Whole frames at a time made a thread that had fallen
  // behind (a full socket buffer to read) cost more per byte, and fall further behind.
  static constexpr size_t kMaxRead = 256 << 10;

  explicit WireStream(boost::asio::ip::tcp::socket socket)
      : stream_(std::in_place, std::move(socket)), gate_(stream_->get_executor()) {
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return stream_->get_executor(); }
  next_layer_type& next_layer() noexcept { return *stream_; }
  const next_layer_type& next_layer() const noexcept { return *stream_; }

  // Whether no write of this stream is under way or waiting.
  bool idle() const { return !busy_; }
  // Calls of async_read_some so far: each after the first means bytes arrived.
  uint64_t reads() const { return reads_; }

  // Carries on with the same connection on `context`: the socket's descriptor and its options
  // pass to a socket of that context. Only while nothing is pending on the stream; the
  // WebSocket layer above must have no operation pending either.
  void adopt(boost::asio::io_context& context, boost::system::error_code& ec) {
    auto& old = stream_->socket();
    const auto protocol = old.local_endpoint(ec).protocol();
    if (ec) return;
    const auto native = old.release(ec);
    if (ec) return;
    boost::asio::ip::tcp::socket moved(context);
    moved.assign(protocol, native, ec);
    if (ec) {
      ::close(native);
      return;
    }
    stream_.emplace(std::move(moved));
    gate_ = boost::asio::steady_timer(stream_->get_executor());
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // The WebSocket layer asks for at most the rest of the current frame's payload when it reads
  // payload into the message buffer, so waiting for that much cannot hold back a later message.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const size_t wanted = boost::beast::buffer_bytes(buffers);
    ++reads_;
    set_low_water(wanted >= kLargeRead ? static_cast<int>(std::min<size_t>(wanted, kLowWater)) : 1);
    return stream_->socket().async_read_some(boost::beast::buffers_prefix(kMaxRead, buffers),
                                             std::forward<Handler>(handler));
  }

  // The WebSocket layer's own writes: each call is written whole before anything else.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        WholeWrite<ConstBuffers>(this, buffers), handler, *stream_);
  }

  // One server message: a frame header for `payload_bytes` and the pieces after it.
  // `pieces` must stay readable until `handler` runs.
  template <class Handler>
  void async_write_message(std::array<std::string_view, 3> pieces, Handler&& handler) {
    size_t n = 0;
    for (auto p : pieces) n += p.size();
    header_size_ = frame_header(n, header_);
    boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        MessageWrite(this, pieces), handler, *stream_);
  }

 private:
  // Writes the header of an unmasked, final text frame; answers its size.
  static size_t frame_header(size_t n, std::array<unsigned char, 10>& h) {
    h[0] = 0x81;
    if (n < 126) {
      h[1] = static_cast<unsigned char>(n);
      return 2;
    }
    if (n <= 0xffff) {
      h[1] = 126;
      h[2] = static_cast<unsigned char>(n >> 8);
      h[3] = static_cast<unsigned char>(n);
      return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    return 10;
  }

  // As much as the socket takes per call.
  static size_t whole(const boost::system::error_code& ec, size_t) {
    return ec ? 0 : size_t{64} << 20;
  }

  void set_low_water(int bytes) {
    if (bytes == low_water_) return;
    if (setsockopt(stream_->socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes,
                   sizeof bytes) == 0)
      low_water_ = bytes;
  }

  void release() {
    busy_ = false;
    gate_.cancel();  // the writes waiting look again
  }

  template <class ConstBuffers>
  struct WholeWrite : boost::asio::coroutine {
    WholeWrite(WireStream* stream, const ConstBuffers& b) : s(stream), buffers(b) {}
    WireStream* s;
    ConstBuffers buffers;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      BOOST_ASIO_CORO_REENTER(*this) {
        while (s->busy_) BOOST_ASIO_CORO_YIELD s->gate_.async_wait(std::move(self));
        s->busy_ = true;
        BOOST_ASIO_CORO_YIELD boost::asio::async_write(s->stream_->socket(), buffers, &whole,
                                                       std::move(self));
        s->release();
        self.complete(ec, n);
      }
    }
  };

  struct MessageWrite : boost::asio::coroutine {
    MessageWrite(WireStream* stream, std::array<std::string_view, 3> p) : s(stream), pieces(p) {}
    WireStream* s;
    std::array<std::string_view, 3> pieces;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      BOOST_ASIO_CORO_REENTER(*this) {
        while (s->busy_) BOOST_ASIO_CORO_YIELD s->gate_.async_wait(std::move(self));
        s->busy_ = true;
        BOOST_ASIO_CORO_YIELD {
          const std::array<boost::asio::const_buffer, 4> b = {
              boost::asio::buffer(s->header_.data(), s->header_size_),
              boost::asio::buffer(pieces[0]), boost::asio::buffer(pieces[1]),
              boost::asio::buffer(pieces[2])};
          boost::asio::async_write(s->stream_->socket(), b, &whole, std::move(self));
        }
        s->release();
        self.complete(ec, n);
      }
    }
  };

  std::optional<next_layer_type> stream_;  // replaced, never empty
  boost::asio::steady_timer gate_;         // never expires; cancelled when a write ends
  bool busy_ = false;
  int low_water_ = 1;
  uint64_t reads_ = 0;
  std::array<unsigned char, 10> header_{};
  size_t header_size_ = 0;
};

// The end of a connection closes the socket at once. The WebSocket layer's own teardown waits
// for the peer to close its side first, with no limit: after a protocol error, or a closing
// handshake, a peer that keeps TCP open would hold the socket as long as it liked.
inline void teardown(boost::beast::role_type, WireStream& s, boost::system::error_code& ec) {
  auto& socket = s.next_layer().socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, WireStream& s, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, s, ec);
  boost::asio::post(s.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                     boost::system::error_code{}));
}

}  // namespace murvex::signal
