#include "platform/x11/clipboard_backend.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "clipboard/open_lock.hpp"
#include "platform/x11/connection.hpp"

namespace murvex::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
constexpr const char* kHeldByOther =
    "The native clipboard is not accessible due to being held by another party.";
constexpr const char* kNotConvertible =
    "The image or the text that was about the be transferred to/from the clipboard could not "
    "be converted to the appropriate format.";
constexpr const char* kPlaceFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";
constexpr const char* kConnectionLost = "the connection to the X display was lost";

// The longest a caller waits for one read or write once it has the clipboard open. The X work
// runs on a thread of the backend, so a server or another owner that never answers costs the
// caller this and no more. An X owner is another process that has to be scheduled and to answer
// over the socket, so the few milliseconds that suit a local lock would fail busy but healthy
// owners.
constexpr auto kCallBound = std::chrono::seconds(1);
// A read ends its own work at the bound; its caller waits this much longer for that answer, so
// that by the time it has it the clipboard is closed again for the next call.
constexpr auto kReadEndGrace = std::chrono::milliseconds(100);
// An incremental transfer whose requestor stops taking pieces is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);
// The most a read takes from another owner, whole or in pieces; more is refused as not
// available rather than collected without end.
constexpr size_t kMaxIncoming = size_t{64} << 20;

// A read cuts at the first zero character and must be UTF-8.
Result<std::string> finish_text(std::string text) {
  if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  if (!is_valid_utf8(text)) return error(kNotConvertible);
  return text;
}

// Open while one read or write is at work, whether or not its caller still waits for it.
clipboard::OpenLock& open_lock() {
  static auto* lock = new clipboard::OpenLock;
  return *lock;
}

struct Atoms {
  Atom clipboard, utf8_string, targets, incr, transfer;
  explicit Atoms(::Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        utf8_string(XInternAtom(d, "UTF8_STRING", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        incr(XInternAtom(d, "INCR", False)),
        transfer(XInternAtom(d, "MURVEX_CLIPBOARD", False)) {}
};

// The largest property piece we put in one request.
size_t piece_size(::Display* d) {
  const long units = XMaxRequestSize(d);
  return static_cast<size_t>(units) * 4 - 64;
}

// Waits up to `deadline` for an event that `match` accepts.
enum class Wait { Got, TimedOut, Lost };
template <class Match>
Wait wait_for_event(Connection& connection, Clock::time_point deadline, Match match, XEvent& out) {
  ::Display* d = connection.get();
  for (;;) {
    while (!connection.lost() && XPending(d) > 0) {
      XNextEvent(d, &out);
      if (match(out)) return Wait::Got;
    }
    if (connection.lost()) return Wait::Lost;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<unsigned long> items;  // format 32
};

// Reads the whole property and deletes it; nullopt when there is none. `too_large` is set,
// and the rest left unread, when it holds more than kMaxIncoming bytes.
std::optional<Property> take_property(::Display* d, Window w, Atom name, bool& too_large) {
  Property p;
  long offset = 0;  // in 32-bit units
  too_large = false;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, offset, 1L << 20, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return std::nullopt;
    }
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    p.type = type;
    p.format = format;
    if (format == 8) {
      p.bytes.append(reinterpret_cast<const char*>(data), count);
      offset += static_cast<long>(count / 4);
    } else if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      p.items.insert(p.items.end(), longs, longs + count);
      offset += static_cast<long>(count);
    } else {
      after = 0;  // nothing we ask for comes in 16-bit units
    }
    XFree(data);
    if (p.bytes.size() + p.items.size() * sizeof(unsigned long) + after > kMaxIncoming) {
      too_large = true;
      break;
    }
    if (after == 0) break;
  }
  XDeleteProperty(d, w, name);
  XFlush(d);
  return p;
}

// One connection, unmapped window and thread that own CLIPBOARD and answer requests for it.
// The thread connects on its own, so a server that does not answer never holds a caller. A
// session whose server went away ends its thread; the next write starts a new one.
class OwnerSession {
 public:
  static std::shared_ptr<OwnerSession> start() {
    auto session = std::shared_ptr<OwnerSession>(new OwnerSession);
    if (pipe2(session->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      session->ended_ = true;
      session->failure_ = kPlaceFailed;
      return session;
    }
    try {
      // Detached: the process may exit while we own the selection, and nothing has to wait.
      std::thread([session] { session->run(); }).detach();
    } catch (const std::system_error&) {
      fatal_stop("cannot create the clipboard owner thread");
    }
    return session;
  }

  ~OwnerSession() {
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Hands the text to the owner thread and waits, up to `deadline`, for it to take the
  // selection. Called with the clipboard open; the owner thread closes it once it is done with
  // the text. A write not done by the deadline is withdrawn and fails: the thread skips it, or
  // undoes it when the server took it meanwhile, so a write reported as failed changes nothing.
  Result<void> own(std::string_view text, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (ended_) {
      const std::string failure = failure_;
      lock.unlock();
      open_lock().close();
      return error(failure);
    }
    const uint64_t ticket = ++requested_;
    pending_ = std::make_shared<const std::string>(text);
    lock.unlock();
    wake();
    lock.lock();
    if (!done_cv_.wait_until(lock, deadline, [&] { return answered_ >= ticket; })) {
      withdrawn_ = ticket;
      return error(kPlaceFailed);
    }
    if (answer_) return error(*answer_);
    return {};
  }

  // Our text, when this session's window is the owner that a reader saw.
  std::optional<std::string> text_if_owner(Window owner) {
    std::lock_guard lock(mutex_);
    if (ended_ || window_ == None || owner != window_ || !text_) return std::nullopt;
    return *text_;
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    std::shared_ptr<const std::string> text;
    size_t offset;
    Clock::time_point last;
  };

  OwnerSession() = default;

  void wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }

  void run() {
    auto connection = Connection::open();
    if (!connection) return finish(connection.error());
    connection_ = std::move(connection.value());
    ::Display* d = connection_->get();
    atoms_.emplace(d);
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    piece_ = piece_size(d);
    XFlush(d);
    if (connection_->lost()) return finish(kConnectionLost);
    {
      std::lock_guard lock(mutex_);
      window_ = window;
    }
    for (;;) {
      take_pending();
      while (!connection_->lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      if (connection_->lost()) break;
      XFlush(d);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, transfers_.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (read(wake_[0], buffer, sizeof buffer) > 0) {
        }
      }
      drop_idle_transfers();
    }
    finish(kConnectionLost);
  }

  // The thread ends: a write handed over and not taken yet fails with `failure`.
  void finish(const std::string& failure) {
    bool was_pending = false;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failure_ = failure;
      text_.reset();
      if (pending_) {
        pending_.reset();
        was_pending = true;
        answered_ = requested_;
        answer_ = failure;
      }
    }
    if (was_pending) open_lock().close();
    done_cv_.notify_all();
  }

  void take_pending() {
    std::shared_ptr<const std::string> text;
    uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return;
      text = std::move(pending_);
      pending_.reset();
      ticket = requested_;
    }
    ::Display* d = connection_->get();
    const Atom clipboard = atoms_->clipboard;
    // A round trip first: a server that is stuck holds us here, before anything is sent that
    // could not be taken back once the caller has given up.
    const Window before = XGetSelectionOwner(d, clipboard);
    if (withdrawn(ticket)) return open_lock().close();
    XSetSelectionOwner(d, clipboard, window_, CurrentTime);
    const bool ok = XGetSelectionOwner(d, clipboard) == window_ && !connection_->lost();
    bool give_back = false;
    {
      std::lock_guard lock(mutex_);
      if (withdrawn_ == ticket) {
        // Given up on while the server took it, and the caller was told it failed. Our own
        // earlier text goes on being served; a selection taken from another owner is given up,
        // as a write that fails after emptying leaves the clipboard.
        give_back = ok && !(before == window_ && text_);
      } else {
        if (ok) text_ = std::move(text);
        answered_ = ticket;
        answer_ = ok ? std::nullopt : std::optional<std::string>(kPlaceFailed);
      }
    }
    if (give_back && XGetSelectionOwner(d, clipboard) == window_) {
      XSetSelectionOwner(d, clipboard, None, CurrentTime);
      XFlush(d);
      std::lock_guard lock(mutex_);
      text_.reset();
    }
    open_lock().close();
    done_cv_.notify_all();
  }

  bool withdrawn(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return withdrawn_ == ticket;
  }

  void handle(XEvent& event) {
    ::Display* d = connection_->get();
    if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.window == window_ &&
               event.xselectionclear.selection == atoms_->clipboard) {
      // A clear can be older than our latest take-over; the server knows who owns it now.
      if (XGetSelectionOwner(d, atoms_->clipboard) != window_) {
        std::lock_guard lock(mutex_);
        text_.reset();
      }
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      continue_transfer(event.xproperty.window, event.xproperty.atom);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    ::Display* d = connection_->get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = None;
    reply.time = request.time;
    // Obsolete requestors leave the property out and mean the target's name.
    const Atom property = request.property == None ? request.target : request.property;

    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(mutex_);
      text = text_;
    }
    if (text && request.owner == window_ && request.selection == atoms_->clipboard) {
      if (request.target == atoms_->targets) {
        const long targets[] = {static_cast<long>(atoms_->targets),
                                static_cast<long>(atoms_->utf8_string)};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 2);
        reply.property = property;
      } else if (request.target == atoms_->utf8_string) {
        if (text->size() <= piece_) {
          XChangeProperty(d, request.requestor, property, atoms_->utf8_string, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text->data()),
                          static_cast<int>(text->size()));
        } else {
          // Too large for one request: hand it over in pieces as the requestor deletes each.
          XSelectInput(d, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(std::min<size_t>(text->size(), 0x7fffffff));
          XChangeProperty(d, request.requestor, property, atoms_->incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back(Transfer{request.requestor, property, text, 0, Clock::now()});
        }
        reply.property = property;
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void continue_transfer(Window requestor, Atom property) {
    ::Display* d = connection_->get();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const size_t n = std::min(piece_, it->text->size() - it->offset);
      XChangeProperty(d, requestor, property, atoms_->utf8_string, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->text->data() + it->offset),
                      static_cast<int>(n));
      it->last = Clock::now();
      if (n == 0) {
        // The empty piece that ends the transfer has been written.
        transfers_.erase(it);
        stop_watching(requestor);
      } else {
        it->offset += n;
      }
      return;
    }
  }

  void stop_watching(Window requestor) {
    for (const Transfer& t : transfers_) {
      if (t.requestor == requestor) return;
    }
    XSelectInput(connection_->get(), requestor, NoEventMask);
  }

  void drop_idle_transfers() {
    const auto now = Clock::now();
    for (size_t i = 0; i < transfers_.size();) {
      if (now - transfers_[i].last > kTransferIdle) {
        const Window requestor = transfers_[i].requestor;
        transfers_.erase(transfers_.begin() + static_cast<long>(i));
        stop_watching(requestor);
      } else {
        ++i;
      }
    }
  }

  // Owner thread only, once it has connected.
  std::unique_ptr<Connection> connection_;
  std::optional<Atoms> atoms_;
  size_t piece_ = 0;
  std::vector<Transfer> transfers_;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable done_cv_;
  Window window_ = None;                        // set by the owner thread once, under the mutex
  std::shared_ptr<const std::string> text_;     // what we serve; empty when not owning
  std::shared_ptr<const std::string> pending_;  // handed over by a write
  uint64_t requested_ = 0;
  uint64_t answered_ = 0;
  uint64_t withdrawn_ = 0;             // a ticket its caller stopped waiting for
  std::optional<std::string> answer_;  // failure text of the last answered ticket
  std::string failure_;                // why the session ended
  bool ended_ = false;
};

// The process-wide owner: one live session at a time.
class Owner {
 public:
  static Owner& instance() {
    // Never destroyed: its thread may still be serving when the process exits.
    static Owner* owner = new Owner;
    return *owner;
  }

  // Called with the clipboard open, which keeps writes one at a time.
  Result<void> write(std::string_view text, Clock::time_point deadline) {
    std::shared_ptr<OwnerSession> session;
    {
      std::lock_guard lock(mutex_);
      if (!session_ || session_->ended()) session_ = OwnerSession::start();
      session = session_;
    }
    return session->own(text, deadline);
  }

  std::optional<std::string> text_if_owner(Window owner) {
    std::shared_ptr<OwnerSession> session = current();
    if (!session) return std::nullopt;
    return session->text_if_owner(owner);
  }

 private:
  std::shared_ptr<OwnerSession> current() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  std::mutex mutex_;
  std::shared_ptr<OwnerSession> session_;
};

// A short-lived requestor with its own connection and window, done by `deadline`.
class Reader {
 public:
  Reader(std::unique_ptr<Connection> connection, Clock::time_point deadline)
      : connection_(std::move(connection)),
        d_(connection_->get()),
        atoms_(d_),
        deadline_(deadline) {}

  Result<std::string> read() {
    const Window owner = XGetSelectionOwner(d_, atoms_.clipboard);
    if (connection_->lost()) return error(kConnectionLost);
    if (owner == None) return error(kNotAvailable);
    // Our own text: asking our owner thread through the server would only copy it back.
    if (auto own = Owner::instance().text_if_owner(owner)) return finish_text(std::move(*own));

    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);

    // Look at what the owner offers first: some owners hand out whatever they hold for any
    // target, an image as "text" included. One that cannot list them is asked all the same.
    auto targets = convert(atoms_.targets);
    if (!targets) return error(targets.error());
    if (targets.value() && targets.value()->format == 32) {
      const auto& offered = targets.value()->items;
      if (std::find(offered.begin(), offered.end(), atoms_.utf8_string) == offered.end()) {
        return error(kNotAvailable);
      }
    }

    auto text = convert(atoms_.utf8_string);
    if (!text) return error(text.error());
    if (!text.value() || text.value()->format != 8) return error(kNotAvailable);
    return finish_text(std::move(text.value()->bytes));
  }

 private:
  // The owner's answer for `target`: nullopt when it refuses, an error text when it does not
  // answer by the deadline or the server goes away. Incremental answers come back whole.
  Result<std::optional<Property>> convert(Atom target) {
    XConvertSelection(d_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XFlush(d_);
    XEvent event;
    const Wait answered = wait_for_event(
        *connection_, deadline_,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == atoms_.clipboard;
        },
        event);
    if (answered == Wait::Lost) return error(kConnectionLost);
    if (answered == Wait::TimedOut) return error(kHeldByOther);
    if (event.xselection.property == None) return std::optional<Property>();

    bool too_large = false;
    std::optional<Property> reply =
        take_property(d_, window_, event.xselection.property, too_large);
    if (connection_->lost()) return error(kConnectionLost);
    if (too_large) return error(kNotAvailable);
    if (!reply || reply->type != atoms_.incr) return reply;

    // Incremental: deleting the INCR property (done above) asks for the first piece; each
    // piece arrives as a new value, and an empty one ends the transfer.
    Property whole;
    whole.format = 8;
    if (!reply->items.empty()) {
      if (reply->items[0] > kMaxIncoming) return error(kNotAvailable);
      whole.bytes.reserve(reply->items[0]);
    }
    for (;;) {
      // An owner that keeps sending gets no more time than one that is silent.
      if (Clock::now() >= deadline_) return error(kHeldByOther);
      const Wait piece = wait_for_event(
          *connection_, deadline_,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == atoms_.transfer && e.xproperty.state == PropertyNewValue;
          },
          event);
      if (piece == Wait::Lost) return error(kConnectionLost);
      if (piece == Wait::TimedOut) return error(kHeldByOther);
      std::optional<Property> part = take_property(d_, window_, atoms_.transfer, too_large);
      if (connection_->lost()) return error(kConnectionLost);
      if (too_large) return error(kNotAvailable);
      if (!part || part->format != 8) return std::optional<Property>();
      if (part->bytes.empty()) break;
      if (whole.bytes.size() + part->bytes.size() > kMaxIncoming) return error(kNotAvailable);
      whole.type = part->type;
      whole.bytes += part->bytes;
    }
    return std::optional<Property>(std::move(whole));
  }

  std::unique_ptr<Connection> connection_;
  ::Display* d_;
  Atoms atoms_;
  Clock::time_point deadline_;
  Window window_ = None;
};

Result<std::string> read_selection(Clock::time_point deadline) {
  auto connection = Connection::open();
  if (!connection) return error(connection.error());
  return Reader(std::move(connection.value()), deadline).read();
}

// Reads run here rather than on the caller's thread, so that the caller can stop waiting for
// a server that does not answer; the clipboard stays open until the read has ended. With the
// clipboard open for one call at a time there is at most one read in the queue.
class ReadThread {
 public:
  static ReadThread& instance() {
    // Never destroyed: a read may still be stuck in the server when the process exits.
    static ReadThread* thread = new ReadThread;
    return *thread;
  }

  // Called with the clipboard open; closes it once the read is done.
  Result<std::string> read(Clock::time_point deadline) {
    auto call = std::make_shared<Call>();
    call->deadline = deadline;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(call);
    }
    queued_.notify_one();
    std::unique_lock lock(call->mutex);
    if (!call->done.wait_until(lock, deadline + kReadEndGrace,
                               [&] { return call->result.has_value(); })) {
      return error(kHeldByOther);
    }
    return std::move(*call->result);
  }

 private:
  struct Call {
    Clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::string>> result;
  };

  ReadThread() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      fatal_stop("cannot create the clipboard reader thread");
    }
  }

  [[noreturn]] void run() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return !queue_.empty(); });
        call = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
      auto result = read_selection(call->deadline);
      // Closed first: a caller that has its answer may call again at once.
      open_lock().close();
      {
        std::lock_guard lock(call->mutex);
        call->result = std::move(result);
      }
      call->done.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<std::shared_ptr<Call>> queue_;
};

class X11ClipboardBackend final : public clipboard::Backend {
 public:
  Result<std::string> read_text() override {
    if (!open_lock().open()) return error(kHeldByOther);
    return ReadThread::instance().read(Clock::now() + kCallBound);
  }

  Result<void> write_text(std::string_view text) override {
    if (!is_valid_utf8(text)) return error(kPlaceFailed);
    if (!open_lock().open()) return error(kHeldByOther);
    return Owner::instance().write(text, Clock::now() + kCallBound);
  }
};

}  // namespace

std::shared_ptr<clipboard::Backend> make_clipboard_backend() {
  return std::make_shared<X11ClipboardBackend>();
}

}  // namespace murvex::platform::x11
