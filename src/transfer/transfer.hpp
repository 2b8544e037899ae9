#pragma once
// File information and file sending to the peer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "network/peer.hpp"

namespace murvex::transfer {

struct FileInfo {
  std::string name;
  uint64_t size = 0;
};

// {"name":...,"size":...}
std::string to_json(const FileInfo& info);

// The percentage of "file-progress": the quotient first, then times 100, truncated and
// saturated to 32 bits (29 of 100 gives 28; anything of a reported 0 gives 4294967295).
uint32_t progress_percent(uint64_t bytes_sent, uint64_t total_bytes);

// Failures answer the display text of the transfer error ("File not found: {}", "IO error: {}").
boost::asio::awaitable<Result<FileInfo>> file_info(std::string path);

// Sends FileStart, one FileChunk per read of up to 64 KiB, FileEnd on `tx`, with
// "file-progress" after every chunk and "file-complete" at the end.
boost::asio::awaitable<Result<void>> stream_file(std::shared_ptr<AppHandle> app,
                                                 std::string file_id, std::string path,
                                                 network::MessageSender tx);

}  // namespace murvex::transfer
