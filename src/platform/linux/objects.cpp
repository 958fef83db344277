// src/platform/linux/objects.cpp: handle objects, reference counting and files' descriptors.
#include "platform/linux/objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/ports.h"

namespace torvane::platform {

HandleObject::~HandleObject() { magic_ = 0; }

void HandleObject::release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order lets the deleting thread see what the other holders wrote before
    // they let go.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {

// A failed fstat or fcntl counts as not cached, so such a file never gets the treatment meant for
// cheap writes.
bool is_page_cached_regular_file(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & (O_DIRECT | O_SYNC | O_DSYNC)) == 0;
}

}  // namespace

HandleObject* object_from_handle(win::HANDLE handle) {
    // Both values must be ruled out first, because the check of magic_ below reads the memory that
    // the handle points to.
    if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE) return nullptr;
    auto* object = static_cast<HandleObject*>(handle);
    return object->magic_ == HandleObject::live_magic ? object : nullptr;
}

// The lseek moves nothing: it asks for the position, and ESPIPE is the answer of a descriptor that
// has none. A failure with another errno leaves stream_ false.
File::File(int fd, win::DWORD access, bool overlapped, bool owns_fd)
    : HandleObject(ObjectKind::file), fd_(fd), access_(access), overlapped_(overlapped),
      owns_fd_(owns_fd),
      stream_(::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE),
      writes_to_page_cache_((access & win::GENERIC_WRITE) != 0 && is_page_cached_regular_file(fd)) {}

File::~File() {
    if (owns_fd_) ::close(fd_);
    // Drops the reference that bind took. A file that was never bound has none to drop.
    if (Port* port = port_.load(std::memory_order_acquire)) port->release();
}

// Never queues anything. A caller that gets true must end its write with next_append, or later
// appends wait for good.
bool File::claim_append_turn() {
    std::lock_guard lock(append_mutex_);
    if (append_turn_taken_) return false;
    append_turn_taken_ = true;
    return true;
}

bool File::wait_for_append_turn(Request* request) {
    std::lock_guard lock(append_mutex_);
    // The write that had the turn may have ended since the caller failed to claim it.
    if (!append_turn_taken_) {
        append_turn_taken_ = true;
        // False means the request was not queued: the caller now has the turn and must run the
        // request itself.
        return false;
    }
    request->next = nullptr;
    // next_append clears this mark; take_waiting_append and take_waiting_appends leave it set on
    // what they remove.
    request->waits_for_append_turn = true;
    if (appends_waiting_last_ == nullptr) {
        appends_waiting_ = request;
    } else {
        appends_waiting_last_->next = request;
    }
    appends_waiting_last_ = request;
    return true;
}

// With A running and B and C waiting, the end of A returns B, the end of B returns C, and the end
// of C returns null and frees the turn. Between them the turn stays taken, so a new append cannot
// overtake the queue.
Request* File::next_append() {
    std::lock_guard lock(append_mutex_);
    Request* next = appends_waiting_;
    if (next == nullptr) {
        append_turn_taken_ = false;
        return nullptr;
    }
    appends_waiting_ = next->next;
    if (appends_waiting_ == nullptr) appends_waiting_last_ = nullptr;
    next->next = nullptr;
    next->waits_for_append_turn = false;
    return next;
}

Request* File::take_waiting_appends() {
    std::lock_guard lock(append_mutex_);
    Request* waiting = appends_waiting_;
    // The turn itself is not freed: the write that has it is still running, and its next_append
    // will find the list empty and free it.
    appends_waiting_ = appends_waiting_last_ = nullptr;
    return waiting;
}

Request* File::take_waiting_append(const win::OVERLAPPED* ov) {
    std::lock_guard lock(append_mutex_);
    Request* before = nullptr;
    for (Request* waiting = appends_waiting_; waiting != nullptr; before = waiting, waiting = waiting->next) {
        if (waiting->ov != ov) continue;
        (before == nullptr ? appends_waiting_ : before->next) = waiting->next;
        // Removing the last entry makes its predecessor the tail, or null if it was the only one,
        // which wait_for_append_turn takes as an empty list.
        if (appends_waiting_last_ == waiting) appends_waiting_last_ = before;
        waiting->next = nullptr;
        return waiting;
    }
    return nullptr;
}

void File::track(Request* request) {
    std::lock_guard lock(tracked_mutex_);
    request->tracked = true;
    request->tracked_prev = nullptr;
    request->tracked_next = tracked_first_;
    if (tracked_first_ != nullptr) tracked_first_->tracked_prev = request;
    tracked_first_ = request;
}

// The request must be listed. For one that is not, a null tracked_prev would make its tracked_next
// the head and lose the real list.
void File::untrack(Request* request) {
    std::lock_guard lock(tracked_mutex_);
    if (request->tracked_prev != nullptr)
        request->tracked_prev->tracked_next = request->tracked_next;
    else
        tracked_first_ = request->tracked_next;
    if (request->tracked_next != nullptr) request->tracked_next->tracked_prev = request->tracked_prev;
    request->tracked = false;
}

Request* File::mark_cancelled(const win::OVERLAPPED* ov) {
    std::lock_guard lock(tracked_mutex_);
    for (Request* request = tracked_first_; request != nullptr; request = request->tracked_next) {
        if (request->ov != ov) continue;
        // Set under the lock that untrack also needs, so the request cannot leave the list between
        // being found and being marked.
        request->cancelled.store(true, std::memory_order_release);
        return request;
    }
    return nullptr;
}

// `wanted` may already be freed: it is only compared, and the flag is read through the listed
// pointer.
bool File::cancelled_request_listed(const Request* wanted) {
    std::lock_guard lock(tracked_mutex_);
    for (Request* request = tracked_first_; request != nullptr; request = request->tracked_next)
        if (request == wanted) return request->cancelled.load(std::memory_order_acquire);
    return false;
}

bool File::bind(Port* port, win::ULONG_PTR key) {
    std::lock_guard lock(bind_mutex_);
    // A relaxed load is enough here, since port_ is only written under bind_mutex_. A refused bind
    // takes no reference and leaves the first key in place.
    if (port_.load(std::memory_order_relaxed) != nullptr) return false;
    port->retain();
    key_ = key;
    port_.store(port, std::memory_order_release);
    return true;
}

}  // namespace torvane::platform
