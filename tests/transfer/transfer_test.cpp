/*
 * Checks file lookup, progress percentages and file streaming against real files, directories,
 * /proc entries, devices and a named pipe. Each transfer runs stream_file into a MessageChannel;
 * the queued ProtocolMessages are drained and reduced to summary strings, then compared with
 * FileStart, FileChunk and FileEnd text built by the helpers below. RecordingApp collects the
 * emitted events and LogCapture the log lines, so each test checks three outputs: the queued
 * messages, the events and the log. A channel with room for 100 lets a transfer finish before
 * anything is read. A channel with no room makes the transfer wait at each send, so a test can act
 * between messages or drop the receiver to make a chosen send fail.
 */
#include "transfer/transfer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/await.hpp"
#include "support/fifo_writer.hpp"

namespace murvex::transfer {
namespace {

namespace fs = std::filesystem;
using network::Bytes;
using network::MessageChannel;
using network::ProtocolMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::run;
using testing::start;
using testing::wait;

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) { *os << e.name << " " << e.payload; }

// Keeps every emitted event in order. emit and events() lock the same mutex, because the transfers
// run on worker threads while the test thread reads the list.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::shared_ptr<Window> main_window() override { return nullptr; }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A directory from mkdtemp that is removed with everything in it when the object goes; file()
// writes raw bytes and returns the full path.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/murvex-transfer-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const Bytes& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return p;
  }

 private:
  std::string path_;
};

// The i/256 term shifts each 256-byte block, so the bytes do not repeat every 256 and a chunk sent
// at the wrong offset or in the wrong order would not compare equal.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 256);
  return b;
}

// --- file information ---

TEST(FileInfo, NamesSizesAndLookupFailures) {
  TempDir dir;
  dir.file("a.txt", Bytes(12, 'x'));
  dir.file("empty", {});
  dir.file("back\\slash.txt", Bytes(3, 'y'));
  fs::create_directory(dir.path() + "/sub");
  struct stat sub;
  ASSERT_EQ(::stat((dir.path() + "/sub").c_str(), &sub), 0);
  // The expected size of a directory is whatever stat reports, because it depends on the file
  // system.
  const auto dir_size = static_cast<uint64_t>(sub.st_size);

  struct Case {
    std::string path;
    std::string name;  // empty: expect `error`
    uint64_t size;
    std::string error;
  };
  const std::string d = dir.path();
  // For "/sub/..", "/" and "." the name is "unknown" and the size is not checked. A NUL inside the
  // path and a path that goes through a regular file both end as "File not found" with the path
  // echoed.
  const Case cases[] = {
      {d + "/a.txt", "a.txt", 12, ""},
      {d + "/empty", "empty", 0, ""},
      {d + "/sub", "sub", dir_size, ""},
      {d + "/sub/", "sub", dir_size, ""},
      {d + "/sub/.", "sub", dir_size, ""},
      {d + "/sub/./", "sub", dir_size, ""},
      {d + "/sub/..", "unknown", 0, ""},
      {"/", "unknown", 0, ""},
      {".", "unknown", 0, ""},
      // Both separators divide components, so a name holding a backslash ends at it.
      {d + "/back\\slash.txt", "slash.txt", 3, ""},
      {d + "/missing.txt", "", 0, "File not found: " + d + "/missing.txt"},
      {"", "", 0, "File not found: "},
      {d + std::string("/a.txt\0x", 8), "", 0,
       "File not found: " + d + std::string("/a.txt\0x", 8)},
      {d + "/a.txt/inner", "", 0, "File not found: " + d + "/a.txt/inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(file_info(c.path));
    if (c.name.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().name, c.name);
    if (c.name != "unknown") {
      EXPECT_EQ(r.value().size, c.size);
    }
  }
}

TEST(FileInfo, JsonHasNameThenSize) {
  EXPECT_EQ(to_json(FileInfo{"a \"b\".txt", 65537}), R"({"name":"a \"b\".txt","size":65537})");
}

TEST(ProgressPercent, QuotientFirstThenTruncatedAndSaturated) {
  struct Case {
    uint64_t sent, total;
    uint32_t percent;
  };
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  // These cases pin that 29 of 100 gives 28, and 65536 of 65537 gives 99 rather than 100. A
  // nonzero count over a zero total saturates at the uint32 maximum, 0 of 0 gives 0, and 42949672
  // of 1 gives 4294967200.
  const Case cases[] = {
      {29, 100, 28},
      {65536, 65537, 99},
      {65537, 65537, 100},
      {65536, 65536, 100},
      {1, 3, 33},
      {200, 100, 200},
      {1, 0, 4294967295u},
      {0, 0, 0},
      {max64, 1, 4294967295u},
      {42949672, 1, 4294967200u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.sent, c.total), c.percent) << c.sent << " of " << c.total;
  }
}

// --- file sending ---

std::string progress(const std::string& id, uint32_t p, uint64_t sent, uint64_t total) {
  return R"({"id":")" + id + R"(","progress":)" + std::to_string(p) + R"(,"bytes_sent":)" +
         std::to_string(sent) + R"(,"total_bytes":)" + std::to_string(total) + "}";
}

std::string complete(const std::string& id) { return R"({"id":")" + id + R"("})"; }

std::string done_line(const std::string& name, uint64_t bytes) {
  return "info murvex::transfer: File transfer complete: " + name + " (" + std::to_string(bytes) +
         " bytes)";
}

// Collects messages until receive() yields none, so it only returns once the channel has no sender
// left and is empty.
boost::asio::awaitable<std::vector<ProtocolMessage>> drain(network::MessageReceiver& rx) {
  std::vector<ProtocolMessage> got;
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) break;
    got.push_back(std::move(*m));
  }
  co_return got;
}

// A chunk is reduced to its id, offset and size so that an expectation does not carry its bytes;
// any other message is compared as its JSON text.
std::string summary(const ProtocolMessage& m) {
  if (const auto* c = std::get_if<network::FileChunk>(&m)) {
    return "FileChunk " + c->id + " offset " + std::to_string(c->offset) + " size " +
           std::to_string(c->data.size());
  }
  return network::to_json(m).value();
}

std::string chunk(const std::string& id, uint64_t offset, size_t size) {
  return "FileChunk " + id + " offset " + std::to_string(offset) + " size " + std::to_string(size);
}

// mime_type is expected as null in every FileStart these tests produce.
std::string start_json(const std::string& id, const std::string& name, uint64_t size) {
  return R"({"FileStart":{"id":")" + id + R"(","name":")" + name + R"(","size":)" +
         std::to_string(size) + R"(,"mime_type":null}})";
}

std::string end_json(const std::string& id, const std::string& checksum) {
  return R"({"FileEnd":{"id":")" + id + R"(","checksum":")" + checksum + R"("}})";
}

// The result of one transfer, the raw messages for checking chunk bytes, and their summaries for
// comparing with expected text.
struct Sent {
  Result<void> result;
  std::vector<ProtocolMessage> messages;
  std::vector<std::string> summaries;
};

class StreamFile : public ::testing::Test {
 protected:
  LogCapture log;
  TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

  // Runs the whole transfer into a channel with room for all of it, then takes what it queued.
  Sent send(const std::string& id, const std::string& path) {
    // Room for 100 messages is more than any transfer here queues, so stream_file never waits on
    // the receiver and can run to its end before the drain.
    auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), 100);
    Sent s{run(stream_file(app, id, path, std::move(tx))), {}, {}};
    s.messages = run(drain(rx));
    for (const auto& m : s.messages) s.summaries.push_back(summary(m));
    return s;
  }
};

// For each size: the expected chunk sizes, the percent reported after each chunk, and the FileEnd
// checksum. The checksum is the byte count as 16 hex digits, e.g. 150000 is "00000000000249f0".
struct SizeCase {
  const char* label;
  size_t size;
  std::vector<size_t> chunks;
  std::vector<uint32_t> percents;
  const char* checksum;
};

class StreamFileSizes : public StreamFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StreamFileSizes, QueuesStartChunksEndWithTheirEvents) {
  // Longer than the inline buffer of a string, so every copy of them is a heap allocation.
  const std::string kId = "transfer-id-0123456789abcdef";
  const std::string kName = "a file with a long name.bin";
  const SizeCase& c = GetParam();
  const Bytes content = pattern(c.size);
  const std::string path = dir.file(kName, content);

  Sent s = send(kId, path);
  ASSERT_TRUE(s.result.ok()) << s.result.error();

  // Expected order: FileStart, then one FileChunk per entry at the running offset with a
  // file-progress event after each, then FileEnd and a single file-complete. For 150000 bytes the
  // offsets run 0, 65536 and 131072, with percents 43 and 87 and then 100.
  std::vector<std::string> messages{start_json(kId, kName, c.size)};
  std::vector<Event> events;
  uint64_t offset = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    messages.push_back(chunk(kId, offset, c.chunks[i]));
    offset += c.chunks[i];
    events.push_back({"file-progress", progress(kId, c.percents[i], offset, c.size)});
  }
  messages.push_back(end_json(kId, c.checksum));
  events.push_back({"file-complete", complete(kId)});

  EXPECT_THAT(s.summaries, ElementsAreArray(messages));
  EXPECT_THAT(app->events(), ElementsAreArray(events));
  EXPECT_THAT(log.lines(), ElementsAre(done_line(kName, c.size)));

  // Joining the chunk bytes checks the content itself, which the summaries leave out.
  Bytes received;
  for (const auto& m : s.messages) {
    if (const auto* ch = std::get_if<network::FileChunk>(&m)) {
      received.insert(received.end(), ch->data.begin(), ch->data.end());
    }
  }
  EXPECT_TRUE(received == content);
}

// Chunks hold at most 65536 bytes, so 65537 bytes gives a second chunk of 1 byte, and an empty
// file gives FileStart and FileEnd with no chunk.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamFileSizes,
    ::testing::Values(
        SizeCase{"Empty", 0, {}, {}, "0000000000000000"},
        SizeCase{"OneChunk", 65536, {65536}, {100}, "0000000000010000"},
        SizeCase{"OneByteOver", 65537, {65536, 1}, {99, 100}, "0000000000010001"},
        SizeCase{"ThreeChunks", 150000, {65536, 65536, 18928}, {43, 87, 100}, "00000000000249f0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StreamFile, DirectoryFailsAtTheOpenAfterFileStart) {
  fs::create_directory(dir.path() + "/folder");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/folder").c_str(), &st), 0);

  // The lookup succeeds, so FileStart goes out with the directory's stat size before the open
  // fails; no event and no log line follow.
  Sent s = send("d", dir.path() + "/folder");
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error(), "IO error: Is a directory (os error 21)");
  EXPECT_THAT(s.summaries,
              ElementsAre(start_json("d", "folder", static_cast<uint64_t>(st.st_size))));
  EXPECT_THAT(app->events(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(StreamFile, MissingFileQueuesNothing) {
  const std::string path = dir.path() + "/none.bin";
  // Here the lookup itself fails, before FileStart, so the channel gets nothing.
  Sent s = send("m", path);
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error(), "File not found: " + path);
  EXPECT_THAT(s.messages, IsEmpty());
  EXPECT_THAT(app->events(), IsEmpty());
}

TEST_F(StreamFile, ReadFailureAfterFileStart) {
  // Opens read-only, but reading at offset 0 of the own address space fails.
  Sent s = send("r", "/proc/self/mem");
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error(), "IO error: Input/output error (os error 5)");
  EXPECT_THAT(s.summaries, ElementsAre(start_json("r", "mem", 0)));
  EXPECT_THAT(app->events(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(StreamFile, FileReportedEmptyThatYieldsBytes) {
  // /proc files report size 0 and still read.
  std::ifstream in("/proc/version", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());

  // The total in FileStart is 0, so the one progress event saturates at 4294967295 as in the
  // ProgressPercent table, and the checksum is the count of bytes actually read.
  Sent s = send("v", "/proc/version");
  ASSERT_TRUE(s.result.ok()) << s.result.error();
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016zx", text.size());
  EXPECT_THAT(s.summaries, ElementsAre(start_json("v", "version", 0), chunk("v", 0, text.size()),
                                       end_json("v", checksum)));
  EXPECT_THAT(app->events(),
              ElementsAre(Event{"file-progress", progress("v", 4294967295u, text.size(), 0)},
                          Event{"file-complete", complete("v")}));
  EXPECT_THAT(log.lines(), ElementsAre(done_line("version", text.size())));
}

// The file changes once FileStart is queued. Its first 64 KiB stay as they were, so the first
// read gives them whether it comes before or after the change.
struct ChangeCase {
  const char* label;
  size_t before;
  size_t after;
};

class StreamFileChanging : public StreamFile, public ::testing::WithParamInterface<ChangeCase> {};

// The total in FileStart and in every progress event stays c.before, while the chunks and the
// checksum follow c.after.
TEST_P(StreamFileChanging, SendsWhatTheReadsReturnAndCountsIt) {
  const ChangeCase& c = GetParam();
  const Bytes content = pattern(std::max(c.before, c.after));
  const std::string path =
      dir.file("changing.bin", Bytes(content.begin(), content.begin() + c.before));

  // With no room in the channel the transfer waits at its first send, so the file is changed only
  // after FileStart has been taken.
  auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), 0);
  auto transfer = start(stream_file(app, "g", path, std::move(tx)));
  auto first = run(rx.receive());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(summary(*first), start_json("g", "changing.bin", c.before));
  if (c.after > c.before) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(content.data() + c.before),
               static_cast<std::streamsize>(c.after - c.before));
  } else {
    fs::resize_file(path, c.after);
  }
  auto rest = run(drain(rx));
  const auto result = wait(std::move(transfer));
  ASSERT_TRUE(result.ok()) << result.error();

  // Every byte the file holds now, in order, and nothing past its end.
  std::vector<std::string> messages;
  std::vector<Event> events;
  Bytes received;
  uint64_t offset = 0;
  // All messages but the last must be chunks at consecutive offsets, and each is matched by a
  // progress event counted against the size from FileStart.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const auto* ch = std::get_if<network::FileChunk>(&rest[i]);
    ASSERT_NE(ch, nullptr) << summary(rest[i]);
    EXPECT_EQ(ch->offset, offset);
    received.insert(received.end(), ch->data.begin(), ch->data.end());
    offset += ch->data.size();
    events.push_back(
        {"file-progress", progress("g", progress_percent(offset, c.before), offset, c.before)});
  }
  // For Growing, the reads run past the first size of 65546, so the percent goes above 100. For
  // Shrinking, they stop at 70000 of 200000, so it never reaches 100.
  EXPECT_TRUE(received == Bytes(content.begin(), content.begin() + c.after))
      << received.size() << " bytes received of " << c.after;
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016zx", c.after);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(summary(rest.back()), end_json("g", checksum));
  events.push_back({"file-complete", complete("g")});
  EXPECT_THAT(app->events(), ElementsAreArray(events));
  EXPECT_THAT(log.lines(), ElementsAre(done_line("changing.bin", c.after)));
}

// Growing past 100 percent; shrinking to end early, below it.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamFileChanging,
                         ::testing::Values(ChangeCase{"Growing", 65546, 200000},
                                           ChangeCase{"Shrinking", 200000, 70000}),
                         [](const auto& info) { return std::string(info.param.label); });

// Neither blocks on a named pipe without a writer nor streams a device forever: the lookup
// answers, the open refuses after FileStart as for a directory.
class NotARegularFile : public StreamFile {
 protected:
  // The pipe is created with mode 0600 and never gets a writer, so any plain open of it for
  // reading would wait.
  void SetUp() override {
    fifo = dir.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  // Lets an open that blocks on the pipe go on, so a failing run still ends.
  void release_pipe() const {
    // On Linux an O_RDWR open of a FIFO does not wait, and it counts as a reader and a writer at
    // once, so opens blocked at either end of the pipe go on.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  std::string fifo;
};

TEST_F(NotARegularFile, LookupAnswersAndSendingIsRefusedAfterFileStart) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {{fifo, "pipe"}, {"/dev/zero", "zero"}, {"/dev/null", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The lookup must answer within 5 seconds, and must give size 0 for the pipe and both devices.
    auto info = start(file_info(c.path));
    ASSERT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto looked_up = wait(std::move(info));
    ASSERT_TRUE(looked_up.ok()) << looked_up.error();
    EXPECT_EQ(looked_up.value().name, c.name);
    EXPECT_EQ(looked_up.value().size, 0u);

    auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), 100);
    // The receiver is held in an optional so that a stuck transfer can be freed: the pipe is
    // released and the receiver dropped, which makes a later send fail. The drain is then skipped.
    std::optional<network::MessageReceiver> receiver(std::move(rx));
    auto transfer = start(stream_file(app, "n", c.path, std::move(tx)));
    const bool answered = transfer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "no answer";
    if (!answered) {
      release_pipe();
      receiver.reset();
    }
    auto result = wait(std::move(transfer));
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), "IO error: Not a regular file");
    }
    if (!receiver) continue;
    const auto messages = run(drain(*receiver));
    std::vector<std::string> summaries;
    for (const auto& m : messages) summaries.push_back(summary(m));
    EXPECT_THAT(summaries, ElementsAre(start_json("n", c.name, 0)));
  }
  EXPECT_THAT(app->events(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(NotARegularFile, PipesDoNotStarveTheBlockingPool) {
  // Twice as many transfers as the pool has threads, each past its FileStart and so at its open
  // before the lookup is queued.
  const unsigned n = 2 * (std::max(4u, 2 * std::thread::hardware_concurrency()) + 1);
  std::vector<network::MessageReceiver> receivers;
  std::vector<testing::Pending<Result<void>>> transfers;
  for (unsigned i = 0; i < n; ++i) {
    // A channel with no room stops each transfer once its FileStart is taken. Receiving one
    // message from every channel below ensures all n transfers have passed their lookup before the
    // new lookup starts.
    auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), 0);
    receivers.push_back(std::move(rx));
    transfers.push_back(start(stream_file(app, "p" + std::to_string(i), fifo, std::move(tx))));
  }
  for (auto& rx : receivers) ASSERT_TRUE(run(rx.receive()).has_value());

  const std::string path = dir.file("after.bin", Bytes(5, 1));
  auto info = start(file_info(path));
  EXPECT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a lookup after the pipes got no answer";
  // Nothing after FileStart is taken: a transfer that got through its open fails at its send.
  receivers.clear();
  for (auto& t : transfers) {
    // A failing run: each writer that comes and goes lets the opens blocked at that time through.
    while (t.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) release_pipe();
    EXPECT_FALSE(wait(std::move(t)).ok());
  }
  EXPECT_EQ(wait(std::move(info)).value().size, 5u);
}

// Refusing the pipe must not open it: an open would let its writer go on into a pipe that is
// then closed unread (the writer believes it delivered) or end it with SIGPIPE.
TEST_F(NotARegularFile, RefusingAPipeLeavesItsBlockedWriterWaiting) {
  // The writer must be seen blocked in its open before the rounds begin. Otherwise a later
  // "waiting" could mean only that it had not started.
  testing::FifoWriter writer(fifo);
  ASSERT_TRUE(writer.blocked());
  for (int round = 0; round < 3; ++round) {
    // Three rounds, so that more than one refusal is checked to leave the pipe unopened.
    Sent s = send("w", fifo);
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error(), "IO error: Not a regular file");
    EXPECT_THAT(s.summaries, ElementsAre(start_json("w", "pipe", 0)));
  }
  // The default grace of 300 ms passes with no end. release() then gets the writer's bytes, and
  // the writer exits 0 within 5 seconds.
  EXPECT_EQ(writer.state(), "waiting");
  EXPECT_EQ(writer.release(), "data");
  EXPECT_EQ(writer.state(std::chrono::seconds(5)), "exit 0");
}

// The receiver takes `taken` messages and goes; with no room in the channel the next send is
// the one that fails.
struct ClosedCase {
  // taken counts the messages read before the receiver is dropped; progress_events counts the
  // events expected by then.
  const char* label;
  int taken;
  size_t progress_events;
};

class StreamFileClosed : public StreamFile, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(StreamFileClosed, FailsWithChannelClosedAndKeepsWhatWasQueued) {
  const ClosedCase& c = GetParam();
  // One byte makes a single chunk, so the transfer queues exactly FileStart, one FileChunk and
  // FileEnd.
  const std::string path = dir.file("one.bin", Bytes(1, 9));
  auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), 0);
  std::optional<network::MessageReceiver> receiver(std::move(rx));
  // With taken 0 the receiver is gone before the transfer starts, so already the FileStart send
  // fails.
  if (c.taken == 0) receiver.reset();

  auto transfer = start(stream_file(app, "c", path, std::move(tx)));
  // Each receive frees the transfer for its next send. Dropping the receiver afterwards makes the
  // following send fail with "channel closed".
  for (int i = 0; i < c.taken; ++i) ASSERT_TRUE(run(receiver->receive()).has_value());
  receiver.reset();

  auto result = wait(std::move(transfer));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Send error: channel closed");
  const auto events = app->events();
  // The progress event comes only after a chunk's send. So with FileEnd refused there is one, with
  // FileChunk refused none, and file-complete and the log line never appear.
  EXPECT_EQ(events.size(), c.progress_events);
  for (const auto& e : events) EXPECT_EQ(e.name, "file-progress");
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The label names the message whose send fails: 0, 1 or 2 messages are taken first.
INSTANTIATE_TEST_SUITE_P(Queuing, StreamFileClosed,
                         ::testing::Values(ClosedCase{"FileStart", 0, 0},
                                           ClosedCase{"FileChunk", 1, 0},
                                           ClosedCase{"FileEnd", 2, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace murvex::transfer
