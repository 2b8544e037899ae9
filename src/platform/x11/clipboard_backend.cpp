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

// How long a reader waits for the owner's answer, and for each further piece of an
// incremental transfer. An X owner is another process that has to be scheduled and to answer
// over the socket, so the few milliseconds that suit a local lock would fail busy but healthy
// owners; a second still keeps a runtime worker from hanging on an owner that never answers.
constexpr auto kAnswerWait = std::chrono::seconds(1);
// How long a write waits for the owner thread to take the selection.
constexpr auto kWriteWait = std::chrono::seconds(1);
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
// A session whose server went away ends its thread; the next write starts a new one.
class OwnerSession {
 public:
  static Result<std::shared_ptr<OwnerSession>> start() {
    auto connection = Connection::open();
    if (!connection) return error(connection.error());
    auto session = std::shared_ptr<OwnerSession>(new OwnerSession(std::move(connection.value())));
    if (session->connection_->lost()) return error(kConnectionLost);
    if (pipe2(session->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return error(kPlaceFailed);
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

  // Hands the text to the owner thread and waits for it to take the selection. A write that
  // fails changes nothing: one the thread has not picked up in time is withdrawn, and once the
  // thread is taking the selection (one round trip) its outcome is the answer.
  Result<void> own(std::string_view text) {
    std::unique_lock lock(mutex_);
    if (ended_) return error(kConnectionLost);
    const uint64_t ticket = ++requested_;
    pending_ = std::make_shared<const std::string>(text);
    lock.unlock();
    wake();
    lock.lock();
    auto done = [&] { return answered_ >= ticket || ended_; };
    if (!done_cv_.wait_for(lock, kWriteWait, done)) {
      if (pending_) {
        pending_.reset();
        return error(kPlaceFailed);
      }
      done_cv_.wait(lock, done);
    }
    if (answered_ < ticket) return error(kConnectionLost);
    if (!owned_ok_) return error(kPlaceFailed);
    return {};
  }

  // Our text, when this session's window is the owner that a reader saw.
  std::optional<std::string> text_if_owner(Window owner) {
    std::lock_guard lock(mutex_);
    if (ended_ || owner != window_ || !text_) return std::nullopt;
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

  explicit OwnerSession(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), atoms_(connection_->get()) {
    ::Display* d = connection_->get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    piece_ = piece_size(d);
    XFlush(d);
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }

  void run() {
    ::Display* d = connection_->get();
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
    std::lock_guard lock(mutex_);
    ended_ = true;
    text_.reset();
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
    XSetSelectionOwner(d, atoms_.clipboard, window_, CurrentTime);
    const bool ok = XGetSelectionOwner(d, atoms_.clipboard) == window_ && !connection_->lost();
    std::lock_guard lock(mutex_);
    if (ok) text_ = std::move(text);
    owned_ok_ = ok;
    answered_ = ticket;
    done_cv_.notify_all();
  }

  void handle(XEvent& event) {
    ::Display* d = connection_->get();
    if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.window == window_ &&
               event.xselectionclear.selection == atoms_.clipboard) {
      // A clear can be older than our latest take-over; the server knows who owns it now.
      if (XGetSelectionOwner(d, atoms_.clipboard) != window_) {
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
    if (text && request.owner == window_ && request.selection == atoms_.clipboard) {
      if (request.target == atoms_.targets) {
        const long targets[] = {static_cast<long>(atoms_.targets),
                                static_cast<long>(atoms_.utf8_string)};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 2);
        reply.property = property;
      } else if (request.target == atoms_.utf8_string) {
        if (text->size() <= piece_) {
          XChangeProperty(d, request.requestor, property, atoms_.utf8_string, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text->data()),
                          static_cast<int>(text->size()));
        } else {
          // Too large for one request: hand it over in pieces as the requestor deletes each.
          XSelectInput(d, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(std::min<size_t>(text->size(), 0x7fffffff));
          XChangeProperty(d, request.requestor, property, atoms_.incr, 32, PropModeReplace,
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
      XChangeProperty(d, requestor, property, atoms_.utf8_string, 8, PropModeReplace,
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

  std::unique_ptr<Connection> connection_;
  Atoms atoms_;
  Window window_ = None;
  size_t piece_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<Transfer> transfers_;  // owner thread only

  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::shared_ptr<const std::string> text_;     // what we serve; empty when not owning
  std::shared_ptr<const std::string> pending_;  // handed over by a write
  uint64_t requested_ = 0;
  uint64_t answered_ = 0;
  bool owned_ok_ = false;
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

  Result<void> write(std::string_view text) {
    std::lock_guard writes(write_mutex_);
    std::shared_ptr<OwnerSession> session = current();
    if (!session || session->ended()) {
      auto started = OwnerSession::start();
      if (!started) return error(started.error());
      session = std::move(started.value());
      std::lock_guard lock(mutex_);
      session_ = session;
    }
    return session->own(text);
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

  std::mutex write_mutex_;  // one write at a time
  std::mutex mutex_;
  std::shared_ptr<OwnerSession> session_;
};

// A short-lived requestor on the caller's thread: its own connection and window.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), d_(connection_->get()), atoms_(d_) {}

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
  // answer in time or the server goes away. Incremental answers come back whole.
  Result<std::optional<Property>> convert(Atom target) {
    XConvertSelection(d_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XFlush(d_);
    XEvent event;
    const Wait answered = wait_for_event(
        *connection_, Clock::now() + kAnswerWait,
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
      const Wait piece = wait_for_event(
          *connection_, Clock::now() + kAnswerWait,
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
  Window window_ = None;
};

Result<std::string> read_selection() {
  auto connection = Connection::open();
  if (!connection) return error(connection.error());
  return Reader(std::move(connection.value())).read();
}

class X11ClipboardBackend final : public clipboard::Backend {
 public:
  Result<std::string> read_text() override { return read_selection(); }

  Result<void> write_text(std::string_view text) override {
    if (!is_valid_utf8(text)) return error(kPlaceFailed);
    return Owner::instance().write(text);
  }
};

}  // namespace

std::shared_ptr<clipboard::Backend> make_clipboard_backend() {
  return std::make_shared<X11ClipboardBackend>();
}

}  // namespace murvex::platform::x11
