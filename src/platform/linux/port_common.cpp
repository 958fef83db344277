// src/platform/linux/port_common.cpp: what both providers share: requests, their queues and
// the queue of ready entries.
#include <cerrno>

#include "platform/debug_assert.h"
#include "platform/linux/ports.h"

namespace torvane::platform {

// cancel_epoch is a snapshot: a request accepted at epoch 4 counts as cancelled once a cancel
// moves the file to 5, while one accepted after that starts with 5 and is unaffected.
Request::Request(Op op_, File* file_, win::OVERLAPPED* ov_, char* buffer_, std::uint64_t offset_,
                 std::uint32_t length_)
    : op(op_),
      file(file_),
      ov(ov_),
      buffer(buffer_),
      offset(offset_),
      length(length_),
      cancel_epoch(file_->cancel_epoch.load(std::memory_order_acquire)) {
    file->retain();
}

Request::~Request() {
    // Untracking comes first because it uses the file, and the release below may give up the last
    // reference to it.
    if (tracked) file->untrack(this);
    file->release();
}

void RequestQueue::push_back(Request* request) {
    request->next = nullptr;
    if (tail_ == nullptr) {
        head_ = tail_ = request;
    } else {
        tail_->next = request;
        tail_ = request;
    }
}

void RequestQueue::push_front(Request* request) {
    request->next = head_;
    head_ = request;
    if (tail_ == nullptr) tail_ = request;
}

Request* RequestQueue::pop_front() {
    Request* request = head_;
    if (request != nullptr) {
        head_ = request->next;
        if (head_ == nullptr) tail_ = nullptr;
        request->next = nullptr;
    }
    return request;
}

// Empties the queue and relinks each request into one of two lists, so both keep their order; the
// caller must hold whatever lock guards this queue.
void RequestQueue::take_file(const File* file, RequestQueue& out) {
    RequestQueue kept;
    while (Request* request = pop_front()) {
        if (request->file == file)
            out.push_back(request);
        else
            kept.push_back(request);
    }
    *this = kept;
}

// Compares addresses only and never reads through `request`, so a pointer that is not in the queue
// just gives false after a full walk.
bool RequestQueue::remove(const Request* request) {
    Request* before = nullptr;
    for (Request* queued = head_; queued != nullptr; before = queued, queued = queued->next) {
        if (queued != request) continue;
        (before == nullptr ? head_ : before->next) = queued->next;
        // When the last request goes, the tail steps back to the one before it, or to null if the
        // queue is now empty.
        if (tail_ == queued) tail_ = before;
        queued->next = nullptr;
        return true;
    }
    return false;
}

bool Port::push_ready(const win::OVERLAPPED_ENTRY& entry) {
    std::lock_guard lock(ready_mutex_);
    // Checked under the same lock close_ready takes, so no entry can slip in after the ready
    // entries are thrown away.
    if (closed_.load(std::memory_order_relaxed)) return false;
    ready_.push_back(entry);
    ready_count_.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

void Port::queue_entry(const win::OVERLAPPED_ENTRY& entry) {
    if (push_ready(entry)) wake_dequeuer();
}

void Port::queue_unhurried_entry(const win::OVERLAPPED_ENTRY& entry) {
    if (push_ready(entry)) wake_dequeuer_soon();
}

win::OVERLAPPED_ENTRY Port::entry_for(Request& request, win::DWORD status) {
    win::OVERLAPPED_ENTRY entry{};
    entry.lpCompletionKey = request.file->key();
    entry.lpOverlapped = request.ov;
    entry.Internal = status;
    entry.dwNumberOfBytesTransferred = request.done;
    request.ov->Internal = status;
    request.ov->InternalHigh = request.done;
    // The next append starts only now that this one's result is stored, and while `request` still
    // keeps the file alive.
    if (request.holds_append_turn()) start_next_append(*request.file);
    request.file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return entry;
}

win::OVERLAPPED_ENTRY Port::finish(Request* request, win::DWORD status) {
    win::OVERLAPPED_ENTRY entry = entry_for(*request, status);
    delete request;
    return entry;
}

void Port::discard(Request* request) {
    if (request->holds_append_turn()) start_next_append(*request->file);
    request->file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    delete request;
}

void Port::complete_path(PathWork* work, int error) {
    // The entry goes to work->port, which may differ from the port that ran the call; deleting
    // `work` first could drop the reference that keeps it alive.
    work->port->queue_entry(path_entry(*work, error));
    delete work;
}

void Port::start_next_append(File& file) {
    // A refused append never had a run, so it is freed here and the loop offers the turn to the
    // next one, until a port accepts or none waits.
    while (Request* next = file.next_append()) {
        Port* port = file.port();
        if (port != nullptr && port->start(next)) return;
        next->file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        delete next;
    }
}

win::ULONG Port::take_ready(win::OVERLAPPED_ENTRY* out, win::ULONG room) {
    // Lets a poll of an empty port skip the mutex.
    if (ready_count_.load(std::memory_order_seq_cst) == 0) return 0;
    std::unique_lock lock(ready_mutex_);
    return take_ready_locked(lock, out, room);
}

win::ULONG Port::take_ready_locked(const std::unique_lock<std::mutex>& held, win::OVERLAPPED_ENTRY* out,
                                   win::ULONG room) {
    TORVANE_ASSERT(held.mutex() == &ready_mutex_ && held.owns_lock(), "ready entries taken without ready_mutex_");
    win::ULONG taken = 0;
    while (taken < room && ready_head_ < ready_.size()) out[taken++] = ready_[ready_head_++];
    // Storage is reset only when fully drained: with 5 entries and room for 3, the head moves to 3
    // and the vector stays; the next call takes 2, reaches 5 and clears it.
    if (ready_head_ == ready_.size()) {
        ready_.clear();
        ready_head_ = 0;
    }
    ready_count_.fetch_sub(taken, std::memory_order_seq_cst);
    return taken;
}

void Port::close_ready() {
    std::lock_guard lock(ready_mutex_);
    closed_.store(true, std::memory_order_release);
    ready_.clear();
    ready_head_ = 0;
    // Reset together with the vector, or take_ready would keep taking the lock for entries that
    // are gone.
    ready_count_.store(0, std::memory_order_seq_cst);
}

}  // namespace torvane::platform
