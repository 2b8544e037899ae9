#include "network/peer.hpp"

#include <mutex>
#include <utility>

#include "base/logging.hpp"
#include "runtime/runtime.hpp"

namespace murvex::network {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("murvex::network");
  return logger;
}

}  // namespace

boost::asio::awaitable<void> connect_to_peer(PeerSlot& slot, std::shared_ptr<AppHandle> app,
                                             std::string peer_id) {
  log()->info("Connecting to peer: {}", peer_id);
  EncodedSink sink;
  {
    std::shared_lock lock(slot.mutex);
    sink = slot.encoded_sink;
  }
  auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), kChannelCapacity);
  runtime::spawn(network_task(peer_id, std::move(rx), std::move(sink)));
  PeerConnection connection{std::move(app), std::move(peer_id), std::move(tx)};
  {
    std::unique_lock lock(slot.mutex);
    // The replaced connection goes while the lock is held; dropping it never waits.
    slot.connection.reset();
    slot.connection.emplace(std::move(connection));
  }
  co_return;
}

boost::asio::awaitable<void> disconnect_peer(PeerSlot& slot) {
  std::optional<PeerConnection> old;
  {
    std::unique_lock lock(slot.mutex);
    old.swap(slot.connection);
  }
  if (old) {
    log()->info("Disconnecting from peer: {}", old->peer_id);
    old.reset();
  }
  co_return;
}

std::optional<MessageSender> current_sender(PeerSlot& slot) {
  std::shared_lock lock(slot.mutex);
  if (!slot.connection) return std::nullopt;
  return slot.connection->tx;
}

boost::asio::awaitable<Result<void>> send_on(MessageSender& tx, ProtocolMessage message) {
  // Awaited into a named value: GCC 12 miscompiles co_await inside a condition.
  const bool sent = co_await tx.send(std::move(message));
  if (!sent) co_return error("channel closed");
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> send_to_peer(PeerSlot& slot, ProtocolMessage message) {
  auto tx = current_sender(slot);
  if (!tx) co_return Result<void>{};
  co_return co_await send_on(*tx, std::move(message));
}

boost::asio::awaitable<void> network_task(std::string peer_id, MessageReceiver rx,
                                          EncodedSink sink) {
  for (;;) {
    // Awaited into a named value: GCC 12 miscompiles co_await inside a condition.
    auto message = co_await rx.receive();
    if (!message) break;
    auto bytes = encode_message(*message);
    message.reset();
    if (bytes) {
      log()->debug("Sending {} bytes to peer {}", bytes.value().size(), peer_id);
      if (sink) sink(peer_id, bytes.value());
    } else {
      log()->error("Failed to send message: {}",
                   "Protocol error: JSON serialization error: " + bytes.error());
    }
  }
}

}  // namespace murvex::network
