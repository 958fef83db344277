// src/engine/session.h: the engine's shared record of one open file.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/handle_key.h"
#include "platform/debug_assert.h"
#include "platform/file_data.h"
#include "platform/win32.h"
#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"
#include "pyglue/os_errors.h"

namespace torvane {

class CooperativeBudget;
class LoopDispatcher;
struct LoopServices;

// Shared by the registry and by every operation or completion that looked it up; destroyed
// when the last std::shared_ptr goes, always by a thread holding the interpreter lock (it
// releases Python references).
//
// Locking: `mutex` guards `position`, `file_size`, `changes_issued`, `cancelled_ranges` and
// `kept`, and `offset_handle` with its offset. `data_end` and `error_style` are written once,
// before the session is registered, and read without a lock; `gathers_large_reads`,
// `offset_handle` and `descriptor_closed_with_file` by the constructor of the file before it
// returns, before any operation (the closer clears `offset_handle` under `mutex`).
// `open_flag` is claimed 1 -> 0 by a
// compare-and-swap that elects the one closer (a close, or the engine closing every file).
// `handle` is written once, by that closer, and read by operations without a lock.
// `pending_count` is raised before each issue and lowered when its completion is processed (for
// a read to the end, that of its last transfer), or at once when the issue failed or the
// transfer finished inside the call: it counts what a close still has to wait for.
// `pending_writes` counts the writes and flushes among them, which a close lets finish.
struct Session {
    std::uint64_t id = 0;
    std::atomic<win::HANDLE> handle{win::INVALID_HANDLE_VALUE};
    std::atomic<std::uint8_t> open_flag{0};
    win::HANDLE port = nullptr;  // the completion port the handle is bound to; set once
    std::int64_t position = 0;
    std::mutex mutex;
    bool append = false;
    PyObject* loop = nullptr;                // strong; released with the session
    // The thread `loop` was last seen running on (PyThread_get_thread_ident): calls from it
    // need no look-up of the running loop (called_on_file_loop).
    std::atomic<unsigned long> loop_thread{0};
    std::shared_ptr<LoopServices> services;  // the loop's; shared with the engine's registry
    LoopDispatcher* dispatcher = nullptr;    // services->dispatcher
    CooperativeBudget* budget = nullptr;     // services->budget
    PyObject* create_future = nullptr;       // strong: the loop's bound create_future
    // services->future_arguments when `create_future` is asyncio's own, else null.
    PyObject* future_arguments = nullptr;
    std::atomic<std::int32_t> pending_count{0};
    std::atomic<std::int32_t> pending_writes{0};
    // Truncations issued to a worker and not yet made: while there are any, the file's real
    // size is about to change, and the known size (the new one) holds.
    std::atomic<std::int32_t> cuts_in_flight{0};
    bool close_handle_on_close = true;
    HandleKey key;
    // The size the reads of a file whose data ends at its size go up to: raised by writes as
    // they are issued, and by a sequential read that reaches it and finds the file grown.
    std::int64_t file_size = 0;
    // How many writes and truncations were issued through the file: what the package's line
    // reading read ahead of a writable file is still the file's data while this stays put.
    std::uint64_t changes_issued = 0;
    // Ranges of cancelled sequential reads that could not give their bytes back when cancelled,
    // a later read having taken the range after them: once the position comes back to the end
    // of one (the later read cancelled too), it goes back to its start. Forgotten when the
    // position is set.
    std::vector<std::pair<std::int64_t, std::int64_t>> cancelled_ranges;
    // A stream's bytes that a cancelled read had taken from it and nobody received: the next
    // reads hand them out first.
    std::string kept;
    platform::DataEnd data_end = platform::DataEnd::at_size;
    std::uint32_t buffer_size = 65536;
    std::uint32_t close_timeout = 4000;
    ErrorStyle error_style = ErrorStyle::windows;  // written once, before the session is registered
    // Reads of more than one transfer moves (4 GiB - 1) are gathered from several into one
    // bytes object (read_to_end.cpp) instead of refused: files the package opens.
    bool gathers_large_reads = false;
    // A descriptor adopted as open() adopts one: a handle that shares the caller's open file,
    // whose offset is the position. It is read before the position is used and moved to every
    // new position, so that reading or writing through the descriptor in between, and after
    // the file is closed, goes on where the other stopped, as with an unbuffered open(fd).
    // INVALID_HANDLE_VALUE otherwise, and for a descriptor without offsets (a pipe). Closed
    // with the file.
    win::HANDLE offset_handle = win::INVALID_HANDLE_VALUE;
    // The caller's descriptor, closed when the file closes (open()'s closefd); -1: none.
    std::int32_t descriptor_closed_with_file = -1;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!may_release_references()) return;
        Py_XDECREF(create_future);
        Py_XDECREF(loop);
    }

    // The position, for an operation that starts from it; `mutex` held. With an offset handle
    // it is first taken from the descriptor's offset (one lseek), which the caller may have
    // moved by reading or writing through the descriptor.
    std::int64_t current_position_locked() {
        win::LARGE_INTEGER now{};
        if (offset_handle != win::INVALID_HANDLE_VALUE &&
            win::SetFilePointerEx(offset_handle, win::LARGE_INTEGER{}, &now, win::FILE_CURRENT)) {
            position = now.QuadPart;
        }
        return position;
    }

    // Sets the position; `mutex` held. With an offset handle its offset follows (one lseek,
    // under the mutex, so that moves from several threads reach it in their order).
    void move_position_locked(std::int64_t to) {
        position = to;
        if (offset_handle == win::INVALID_HANDLE_VALUE || to < 0) return;
        win::LARGE_INTEGER offset{};
        offset.QuadPart = to;
        win::SetFilePointerEx(offset_handle, offset, nullptr, win::FILE_BEGIN);
    }

    // A new future of the file's loop (make_future). New reference, or null with an error.
    PyObject* new_future() const { return make_future(create_future, future_arguments); }

    // The package's files (the POSIX style) never make their loop wait for the file system's
    // slow work: a truncation that cuts slow_release_bytes or more off the file, and the close
    // of a file that holds as much, run on a worker and settle later. The module's own files
    // settle both before the call returns.
    bool work_leaves_loop() const { return error_style == ErrorStyle::posix; }

    bool is_open() const {
        return open_flag.load(std::memory_order_acquire) == 1 && handle.load() != win::INVALID_HANDLE_VALUE;
    }

    // Raises the counts for an operation about to be issued; `write` for a write or a flush.
    void start_pending(bool write) {
        if (write) pending_writes.fetch_add(1);
        pending_count.fetch_add(1);
    }

    // Lowers the counts for an issued operation that is over.
    void finish_pending(bool write) {
        const std::int32_t before = pending_count.fetch_sub(1);
        TORVANE_ASSERT(before > 0, "a file's pending count went below 0");
        if (write) {
            const std::int32_t writes_before = pending_writes.fetch_sub(1);
            TORVANE_ASSERT(writes_before > 0, "a file's pending writes went below 0");
        }
    }
};

// Waits for the session's writes and flushes in flight to finish, at most `budget_ms`: data a
// caller wrote lands before its file closes. Returns the milliseconds the sleeps took (see
// cancel_and_wait); 0 without sleeping when none is in flight.
std::uint32_t wait_for_writes(Session& session, std::uint32_t budget_ms);

// Freeing fewer bytes of a file than this (its page cache and blocks, when it is cut or its last
// close drops it), or starting to write back as many, takes the kernel well under a
// millisecond; a GiB takes tens of them.
constexpr std::int64_t slow_release_bytes = 1 << 20;

// Cancels the session's outstanding requests and waits for their completions to be processed,
// sleeping 1, 2, 4, ... 32, 32 ms until the sleeps add up to `budget_ms`. The interpreter lock
// is released around each sleep when the caller holds it, so the workers can process them.
// Does nothing (no cancel, no sleep) when nothing is outstanding.
void cancel_and_wait(Session& session, std::uint32_t budget_ms);

// How a file closes: its writes and flushes in flight finish (wait_for_writes), then what is
// still outstanding, reads alone unless the writes outlasted the wait, is cancelled and waited
// for (cancel_and_wait), all within `budget_ms`.
void finish_writes_and_cancel_the_rest(Session& session, std::uint32_t budget_ms);

// True when no new transfer may start on the file: the engine was interrupted, or the file
// began closing.
bool refused_as_interrupted(const Session& session);

// Another writer may have appended to the file since its size was last looked at: looks
// once (one fstat) and raises the known size to the real one. Never lowers it, since a write
// issued here raises it before its data lands. Returns the known size after.
std::int64_t learn_real_size(Session& session);

// Gives the range [start, end) of a sequential read back to the file, its bytes not received
// (the read was cancelled, or moved less than it took): the position goes back to `start`
// when it is at `end`, and on over the ranges given back before that end there; otherwise
// (a later read took the range after it) the range waits in `cancelled_ranges` for the
// position to come back to its end. Takes the session's mutex.
void give_back_read_range(Session& session, std::int64_t start, std::int64_t end);

// Evicts the session's key from the handle pool, closes its handle when the session owns it,
// and marks the handle closed. Called once, by the closer that claimed `open_flag`.
void close_session_handle(Session& session);
// As close_session_handle, except that the handle is returned for the caller to close instead
// (INVALID_HANDLE_VALUE when the session does not own it).
win::HANDLE release_session_handle(Session& session);

}  // namespace torvane
