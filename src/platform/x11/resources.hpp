#pragma once
// Owners of X and shared-memory resources: each frees its resource once, and sends nothing
// to a server that is gone.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/shm.h>

#include <memory>
#include <utility>

#include "platform/x11/connection.hpp"

namespace murvex::platform::x11 {

// Memory that Xlib handed out for XFree.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// An image's memory is the client's own: freed also after the server went away.
struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// A server-side resource of one connection, freed with `Free` while the server is there.
template <class Id, auto Free>
class Owned {
 public:
  Owned() = default;
  Owned(Connection& connection, Id id) : connection_(&connection), id_(id) {}
  ~Owned() { reset(); }
  Owned(Owned&& other) noexcept
      : connection_(other.connection_), id_(std::exchange(other.id_, Id{})) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = other.connection_;
      id_ = std::exchange(other.id_, Id{});
    }
    return *this;
  }

  Id get() const { return id_; }
  explicit operator bool() const { return id_ != Id{}; }
  void reset() {
    if (id_ != Id{} && !connection_->lost()) Free(connection_->get(), id_);
    id_ = Id{};
  }

 private:
  Connection* connection_ = nullptr;
  Id id_{};
};

// A graphics context: its memory is the client's, so it is freed also on a lost server
// (Xlib then sends nothing).
struct GcDeleter {
  Connection* connection;
  void operator()(GC gc) const {
    if (gc != nullptr) XFreeGC(connection->get(), gc);
  }
};
using GcPtr = std::unique_ptr<std::remove_pointer_t<GC>, GcDeleter>;

// A private shared-memory segment, removed once the last process detaches it, also when
// this one crashes; attached to the server with attach().
class ShmSegment {
 public:
  ShmSegment() = default;
  ~ShmSegment() {
    detach_from_server();
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Maps `bytes` of new shared memory; false when that fails.
  bool create(size_t bytes) {
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return false;
    void* address = shmat(info_.shmid, nullptr, 0);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return false;
    info_.shmaddr = static_cast<char*>(address);
    info_.readOnly = False;
    return true;
  }
  // Lets the server of `connection` reach the segment; false when it refuses.
  bool attach(Connection& connection) {
    if (!XShmAttach(connection.get(), &info_)) return false;
    XSync(connection.get(), False);
    attached_ = &connection;
    return true;
  }
  void detach_from_server() {
    if (attached_ == nullptr) return;
    if (!attached_->lost()) {
      XShmDetach(attached_->get(), &info_);
      XSync(attached_->get(), False);
    }
    attached_ = nullptr;
  }

  XShmSegmentInfo* info() { return &info_; }
  char* address() const { return info_.shmaddr; }

 private:
  XShmSegmentInfo info_{};
  Connection* attached_ = nullptr;
};

}  // namespace murvex::platform::x11
