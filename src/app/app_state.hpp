#pragma once
#include <string>

#include "capture/capture.hpp"
#include "network/peer.hpp"

namespace murvex {

// The one shared application state, created at start-up behind a shared pointer.
struct AppState {
  explicit AppState(std::string id) : device_id(std::move(id)) {}
  const std::string device_id;
  network::PeerSlot peer_connection;
  capture::CaptureSlot capture;
};

}  // namespace murvex
