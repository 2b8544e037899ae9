#pragma once
// The one peer connection slot, its outgoing channel of up to 100 messages and the task that
// encodes what is queued.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "network/protocol.hpp"
#include "runtime/channel.hpp"

namespace murvex::network {

inline constexpr size_t kChannelCapacity = 100;

using MessageChannel = runtime::Channel<ProtocolMessage>;
using MessageSender = MessageChannel::Sender;
using MessageReceiver = MessageChannel::Receiver;

struct PeerConnection {
  std::shared_ptr<AppHandle> app;
  std::string peer_id;
  MessageSender tx;
};

// Sees each message's encoded bytes with the peer ID they are logged under; lets tests read
// what leaves the network task. Called on the task's thread.
using EncodedSink = std::function<void(const std::string& peer_id, const Bytes& encoded)>;

// AppState's `peer_connection`: many readers clone the sender, writers swap the slot.
struct PeerSlot {
  std::shared_mutex mutex;
  std::optional<PeerConnection> connection;
  // Handed to the network task of every later connection; empty in the program.
  EncodedSink encoded_sink;
};

boost::asio::awaitable<void> connect_to_peer(PeerSlot& slot, std::shared_ptr<AppHandle> app,
                                             std::string peer_id);
boost::asio::awaitable<void> disconnect_peer(PeerSlot& slot);

// A clone of the current connection's sender, taken under the read lock; none without a connection.
std::optional<MessageSender> current_sender(PeerSlot& slot);

// Queues one message on the current connection, waiting while the channel is full.
// Succeeds without doing anything when no connection is open; fails with "channel closed".
boost::asio::awaitable<Result<void>> send_to_peer(PeerSlot& slot, ProtocolMessage message);
boost::asio::awaitable<Result<void>> send_on(MessageSender& tx, ProtocolMessage message);

// Takes messages off the channel in order, encodes each, logs its size and hands it to `sink`
// if there is one, until the channel is closed and drained.
boost::asio::awaitable<void> network_task(std::string peer_id, MessageReceiver rx,
                                          EncodedSink sink);

}  // namespace murvex::network
