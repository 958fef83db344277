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
// Locking: `mutex` guards `position`, `file_size`, `changes_issued`, `cancelled_ranges` and `kept`. `data_end` and `error_style` are
// written once, before the session is registered, and read without a lock. `open_flag` is claimed 1 -> 0 by a
// compare-and-swap that elects the one closer (a close, or the engine closing every file).
// `handle` is written once, by that closer, and read by operations without a lock.
// `pending_count` is raised before each issue and lowered when its completion is processed (for
// a read to the end, that of its last transfer), or at once when the issue failed or the
// transfer finished inside the call: it counts what a close still has to wait for.
struct Session {
    std::uint64_t id = 0;
    std::atomic<win::HANDLE> handle{win::INVALID_HANDLE_VALUE};
    std::atomic<std::uint8_t> open_flag{0};
    win::HANDLE port = nullptr;  // the completion port the handle is bound to; set once
    std::int64_t position = 0;
    std::mutex mutex;
    bool append = false;
    PyObject* loop = nullptr;                // strong; released with the session
    std::shared_ptr<LoopServices> services;  // the loop's; shared with the engine's registry
    LoopDispatcher* dispatcher = nullptr;    // services->dispatcher
    CooperativeBudget* budget = nullptr;     // services->budget
    PyObject* create_future = nullptr;       // strong: the loop's bound create_future
    // services->future_arguments when `create_future` is asyncio's own, else null.
    PyObject* future_arguments = nullptr;
    std::atomic<std::int32_t> pending_count{0};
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

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!may_release_references()) return;
        Py_XDECREF(create_future);
        Py_XDECREF(loop);
    }

    // A new future of the file's loop (make_future). New reference, or null with an error.
    PyObject* new_future() const { return make_future(create_future, future_arguments); }

    bool is_open() const {
        return open_flag.load(std::memory_order_acquire) == 1 && handle.load() != win::INVALID_HANDLE_VALUE;
    }

    // Lowers `pending_count` for an issued operation that is over.
    void finish_pending() {
        const std::int32_t before = pending_count.fetch_sub(1);
        TORVANE_ASSERT(before > 0, "a file's pending count went below 0");
    }
};

// Cancels the session's outstanding requests and waits for their completions to be processed,
// sleeping 1, 2, 4, ... 32, 32 ms until the sleeps add up to `budget_ms`. The interpreter lock
// is released around each sleep when the caller holds it, so the workers can process them.
// Does nothing (no cancel, no sleep) when nothing is outstanding.
void cancel_and_wait(Session& session, std::uint32_t budget_ms);

// True when reads and writes must be refused with KeyboardInterrupt("interrupted"): the
// engine was interrupted, or the file began closing after the closed check.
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

}  // namespace torvane
