// src/engine/read_to_end.cpp: reading a file whose size tells nothing of its data (a pipe, a
// FIFO, a procfs file, a character device) to its end: one transfer after another into one
// bytes object, each issued by the completion of the one before, on the worker. A read of a
// range longer than one transfer moves (a sized read: 4 GiB or more of a regular file) goes the
// same way, into a bytes object of the range's size.
//
// The record is issued again rather than replaced: its transfers follow one another, each
// ends with exactly one entry (one that finished inside ReadFile posts its own, since files
// skip the port on success), and the next starts only once that entry has been processed, so
// no entry of an earlier transfer can name it later.
// The read counts as one operation in flight from its first transfer to its end, for the
// session's pending_count (which close() waits for) as for its dispatcher.
// A read of a stream has a transfer future: a cancel cancels the transfer in flight and stops
// the read there, and the stream keeps what it gathered (transfer_future.h).
#include <algorithm>
#include <cstdint>

#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "engine/transfer_future.h"

namespace torvane {

using namespace win;

namespace {

// Whether the data ended with a transfer that asked for `asked` bytes and moved `bytes`. A
// file with offsets is read until a transfer meets end of file, which stops it short of what
// it asked for; a stream returns what one system call gave, and ends with a transfer that
// returns nothing.
bool data_ended(const Session& session, std::uint32_t asked, std::uint32_t bytes) {
    return bytes == 0 || (session.data_end != platform::DataEnd::at_empty_read && bytes < asked);
}

// Whether `record` reads a stream and its future was cancelled. A sized read (a regular
// file's) goes on as its cancel() found it.
bool stream_read_cancelled(const Session& session, const OverlappedOp& record) {
    return session.data_end == platform::DataEnd::at_empty_read && is_transfer_future(record.future) &&
           transfer_cancel_asked(record.future);
}

// Makes room after the gathered bytes for the next transfer: the object doubles once less
// than a quarter of it is free, so gathering a long stream copies each byte a bounded number
// of times. False with MemoryError set when it cannot grow (the object is then gone).
bool make_room(OverlappedOp& record) {
    const Py_ssize_t capacity = PyBytes_GET_SIZE(record.target);
    if (capacity - record.gathered >= capacity / 4) return true;
    if (capacity > PY_SSIZE_T_MAX / 2) {
        PyErr_NoMemory();
        return false;
    }
    return _PyBytes_Resize(&record.target, capacity * 2) == 0;
}

// Moves `record`'s range on to the next transfer, `count` bytes from where the last one's
// `moved` bytes ended. A sized read took its whole range when it was issued (the position, if
// it moves, is already past its end), and each transfer before its last moved all it asked
// for. Otherwise the last transfer gives back what it did not move, and the position follows
// the read for as long as nothing else has moved it.
void take_next_range(Session& session, OverlappedOp& record, std::uint32_t moved, std::uint32_t count) {
    TakenRange& range = record.range;
    if (record.sized) {
        range.start += moved;
        range.count = count;
        return;
    }
    std::lock_guard<std::mutex> guard(session.mutex);
    range.give_back_unmoved_locked(session, moved);
    const bool position_follows = range.position_after >= 0 && session.position == range.start + moved;
    range.start += moved;
    range.count = count;
    range.position_after = -1;
    if (position_follows) {
        range.position_after = range.start + count;
        session.move_position_locked(range.position_after);
    }
}

}  // namespace

bool IOCPManager::read_on_to_end(OverlappedOp& record, std::uint32_t& bytes, std::int32_t& status) {
    Session& session = *record.session;
    // Cut short by a cancel (close(), cleanup()): the read ends with what it gathered, the
    // bytes of this transfer included.
    if (status == static_cast<std::int32_t>(ERROR_OPERATION_ABORTED)) {
        status = 0;
        return false;
    }
    // A file that began closing (or an interrupted engine) takes no new transfer, nor does a
    // read whose future was cancelled (its cancel() waits for this): the read ends with what
    // it gathered.
    if (status != 0 || data_ended(session, record.size, bytes) || refused_as_interrupted(session) ||
        stream_read_cancelled(session, record)) {
        return false;
    }
    // A sized read ends once it holds its whole range.
    if (record.sized && record.gathered + bytes == PyBytes_GET_SIZE(record.target)) return false;

    record.gathered += bytes;
    if (!record.sized && !make_room(record)) {
        PyErr_Clear();
        status = static_cast<std::int32_t>(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    const std::int64_t next_start = record.range.start + bytes;
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(
        {PyBytes_GET_SIZE(record.target) - record.gathered, max_transfer, INT64_MAX - next_start}));
    take_next_range(session, record, bytes, count);
    record.size = count;
    record.set_offset(static_cast<std::uint64_t>(record.range.start));

    // In flight again before the call: this transfer's entry is processed like the last one.
    TORVANE_ASSERT(record.completed.load() == OpState::claimed, "a read to the end went on unclaimed");
    record.completed.store(OpState::in_flight, std::memory_order_release);
    DWORD done = 0;
    if (ReadFile(session.handle.load(), record.data_address(), count, &done, &record.overlapped)) {
        post_completion(session, record, done);
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) return true;
    // Refused: no entry will come. The read fails with the code, giving back the range it took.
    TORVANE_ASSERT(record.completed.load() == OpState::in_flight, "a refused transfer was already ended");
    record.completed.store(OpState::claimed, std::memory_order_release);
    bytes = 0;
    status = static_cast<std::int32_t>(code);
    return false;
}

}  // namespace torvane
