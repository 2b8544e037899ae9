/*
 * Parses the command line into Options, one flag at a time; the first bad flag or value ends the
 * parse with a message. A flag takes its value as --flag=value or from the next argument, and each
 * value is checked against that flag's own range. Count flags share one table of member pointers
 * and bounds; the listen address, byte sizes and origins each have their own case. The queue
 * bounds are compared only after every flag is read, so their order on the command line does not
 * matter.
 */
#include "server/options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace murvex::signal {

const char* const kUsage =
    "usage: murvex-signal [--listen HOST:PORT] [OPTION...]\n"
    "  --listen HOST:PORT           address to listen on (default 127.0.0.1:9090; port 0 picks "
    "one)\n"
    "  --max-message-bytes N        largest message accepted (default 8388608)\n"
    "  --max-queue-bytes N          outgoing bytes queued per connection; past it superseded\n"
    "                               video frames are dropped, and when that is not enough the\n"
    "                               socket closes (default 33554432; at least\n"
    "                               --max-message-bytes)\n"
    "  --max-total-queue-bytes N    memory that all connections' queued messages may hold;\n"
    "                               past it the connections furthest behind lose their\n"
    "                               superseded video frames, then the worst are closed\n"
    "                               (default 268435456; at least --max-queue-bytes)\n"
    "  --max-connections-per-ip N   open connections allowed from one address (default 64)\n"
    "  --max-handshakes-per-ip N    connections from one address still in their opening\n"
    "                               handshake; the oldest is dropped past it (default 64)\n"
    "  --max-handshakes N           connections still in their opening handshake from all\n"
    "                               addresses; the oldest is dropped past it (default 512)\n"
    "  --idle-timeout-seconds N     close a socket silent this long; pinged at half (default 60)\n"
    "  --allow-origin ORIGIN        let browser pages of ORIGIN connect; repeatable, \"*\" for "
    "any\n"
    "                               (default: murvex://localhost and clients without Origin)\n"
    "  --request-rate N             lookups and connects per second per socket (default 10)\n"
    "  --request-burst N            ... at once per socket (default 20)\n"
    "  --address-request-rate N     lookups and connects per second per address (default 40)\n"
    "  --address-request-burst N    ... at once per address (default 80)\n"
    "  --max-sessions-per-socket N  sessions one socket holds; a new one ends its oldest\n"
    "                               pending one (default 16)\n"
    "  --max-known-ids N            offline ids still reported as found (default 100000)\n"
    "  --stats-seconds N            log relay figures per thread every N seconds (default 0: "
    "never)\n";

namespace {

// Every type is read through unsigned long long, so a sign, an empty text or trailing characters
// fail, either in from_chars or at the end check. The bounds are compared before narrowing, so a
// port of 70000 is refused rather than wrapped.
template <typename T>
bool parse_number(std::string_view text, T& out, T min, T max) {
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

bool parse_listen(std::string_view text, Options& o) {
  std::string_view host;
  std::string_view port;
  // A bracketed host is an IPv6 literal: [::1]:9090 gives host ::1 and port 9090.
  if (!text.empty() && text.front() == '[') {  // [v6]:port
    const size_t close = text.find(']');
    // Refuses a bracket with no colon right after it, or with nothing after the bracket at all, as
    // in [::1].
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets the last colon splits host and port; a host that still has a colon, as in
    // ::1:9090, is an unbracketed IPv6 address and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // Refuses an empty host, as in :9090.
  if (host.empty()) return false;
  o.host = std::string(host);
  return parse_number<uint16_t>(port, o.port, 0, 65535);
}

// A count flag and where its value goes.
struct CountFlag {
  std::string_view name;
  // A member pointer lets the one loop below store into whichever count field the flag names.
  unsigned Options::*field;
  unsigned min, max;
};

// --stats-seconds is the only count whose minimum is 0.
constexpr CountFlag kCounts[] = {
    {"--max-connections-per-ip", &Options::max_connections_per_ip, 1, 1'000'000},
    {"--max-handshakes-per-ip", &Options::max_handshakes_per_ip, 1, 1'000'000},
    {"--max-handshakes", &Options::max_handshakes, 1, 1'000'000},
    {"--idle-timeout-seconds", &Options::idle_timeout_seconds, 1, 86'400},
    {"--request-rate", &Options::request_rate, 1, 1'000'000},
    {"--request-burst", &Options::request_burst, 1, 1'000'000},
    {"--address-request-rate", &Options::address_request_rate, 1, 1'000'000},
    {"--address-request-burst", &Options::address_request_burst, 1, 1'000'000},
    {"--max-sessions-per-socket", &Options::max_sessions_per_socket, 1, 10'000},
    {"--stats-seconds", &Options::stats_seconds, 0, 86'400},
};

}  // namespace

ParsedOptions parse_options(std::span<const std::string_view> args) {
  Options o;
  const auto fail = [](std::string why) { return ParsedOptions{std::nullopt, std::move(why)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::string_view value;
    bool has_value = false;
    // Only an argument starting with -- is split, at its first '=', so --allow-origin=a=b has the
    // value a=b.
    if (const size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // Help returns at once, so flags after it are not checked; any bad flag before it has already
    // failed.
    if (flag == "--help" || flag == "-h") return {std::nullopt, {}, true};
    const CountFlag* count = nullptr;
    for (const CountFlag& c : kCounts)
      if (c.name == flag) count = &c;
    const bool known = count != nullptr || flag == "--listen" || flag == "--max-message-bytes" ||
                       flag == "--max-queue-bytes" || flag == "--max-total-queue-bytes" ||
                       flag == "--allow-origin" || flag == "--max-known-ids";
    if (!known) return fail("unknown option '" + std::string(args[i]) + "'");
    if (!has_value) {
      // The next argument is taken whatever it looks like: in --listen --help, "--help" is read as
      // the address and then fails as one.
      if (i + 1 >= args.size()) return fail("option '" + std::string(flag) + "' needs a value");
      value = args[++i];
    }
    bool ok;
    // Per-connection byte bounds stay within 32 bits; the total bound may reach 1 << 40.
    constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max();
    if (count != nullptr) {
      ok = parse_number<unsigned>(value, o.*(count->field), count->min, count->max);
    } else if (flag == "--listen") {
      ok = parse_listen(value, o);
    } else if (flag == "--max-message-bytes") {
      ok = parse_number<size_t>(value, o.max_message_bytes, 64, kMaxBytes);
    } else if (flag == "--max-queue-bytes") {
      ok = parse_number<size_t>(value, o.max_queue_bytes, 64, kMaxBytes);
    } else if (flag == "--max-total-queue-bytes") {
      ok = parse_number<size_t>(value, o.max_total_queue_bytes, 64, size_t{1} << 40);
    } else if (flag == "--max-known-ids") {
      // The only size whose minimum is 0.
      ok = parse_number<size_t>(value, o.max_known_ids, 0, 100'000'000);
    } else {
      // Added to the program's own origin, which always stays allowed.
      ok = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
      });
      if (ok) o.allowed_origins.emplace_back(value);
    }
    if (!ok) return fail("invalid value '" + std::string(value) + "' for " + std::string(flag));
  }
  // A relayed message is never longer than the one received, so this bound always lets the
  // newest message of a slow receiver be queued.
  if (o.max_queue_bytes < o.max_message_bytes)
    return fail("--max-queue-bytes must be at least --max-message-bytes");
  // One connection alone may queue its whole bound.
  if (o.max_total_queue_bytes < o.max_queue_bytes)
    return fail("--max-total-queue-bytes must be at least --max-queue-bytes");
  // A flag that is not given keeps the value Options holds when it is default-constructed.
  return {o, {}};
}

}  // namespace murvex::signal
