// src/ops/read.cpp: read, read_at and readinto.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/overlapped_op.h"
#include "ops/operation_checks.h"
#include "ops/operations.h"
#include "pyglue/future_helpers.h"
#include "pyglue/py_globals.h"

namespace torvane::ops {

using platform::DataEnd;

namespace {


// The first transfer of a read to the end of a file whose size tells nothing; the bytes
// object grows from there as data comes.
constexpr std::int64_t first_part_to_end = 65536;

// How many bytes a read of `size` (negative: to the end) at `start` may transfer: never past
// the size the session knows.
std::int64_t clamp_to_size(std::int64_t start, std::int64_t size, std::int64_t file_size) {
    std::int64_t remaining = file_size - start;
    if (remaining <= 0) return 0;
    return size < 0 ? remaining : std::min(size, remaining);
}

// How many bytes a read of `size` (not negative) at `start` asks of a file whose size tells
// nothing: up to `size`, as much as one transfer moves, and never past the largest offset.
std::int64_t unclamped_count(std::int64_t start, std::int64_t size) {
    return std::min({size, max_transfer, INT64_MAX - std::max<std::int64_t>(start, 0)});
}

// Takes from the session's position the range a sequential read of `size` bytes (negative:
// to the end of a file whose data ends at its size) transfers, and returns its count. The
// position moves past it only when it can be read (more than 0 bytes, from a position not
// below 0, and at most 4 GiB - 1 unless the session gathers larger reads).
std::int64_t take_sequential_range(Session& session, std::int64_t size, TakenRange& range) {
    std::unique_lock<std::mutex> guard(session.mutex);
    range.start = session.current_position_locked();
    std::int64_t count;
    if (session.data_end != DataEnd::at_size) {
        count = unclamped_count(range.start, size);
    } else {
        count = clamp_to_size(range.start, size, session.file_size);
        // Another writer may have appended since the size was last looked at.
        if (size < 0 || count < size) {
            guard.unlock();
            learn_real_size(session);
            guard.lock();
            range.start = session.position;
            count = clamp_to_size(range.start, size, session.file_size);
        }
    }
    if (count > 0 && (count <= max_transfer || session.gathers_large_reads) && range.start >= 0) {
        range.position_after = range.start + count;
        session.move_position_locked(range.position_after);
    }
    return count;
}

// Whether a read of `size` bytes (negative: to the end) gets a transfer future, whose cancel()
// cancels the transfer and gives back what it took, so that a cancelled read loses no data.
// A read to the end of a file with offsets whose size tells nothing (procfs, devices;
// read_to_end.cpp) keeps the loop's future. A read to the end of a stream gets one: its
// cancel() stops it from going on from transfer to transfer, and the stream keeps what it
// gathered. On asyncio's own loops every other read gets one. A loop with a create_future of
// its own (uvloop) keeps its futures for reads that finish in the call; one that may move more
// than the inline limit, and so pends, gets a transfer future there too, or it would go on in
// the kernel after its cancel, taking a stream's later data.
bool cancels_its_transfer(const Session& session, std::int64_t size) {
    if (size < 0 && session.data_end == DataEnd::at_end_of_file) return false;
    if (session.future_arguments != nullptr) return true;  // asyncio's own create_future
    return size < 0 || size > session.buffer_size;
}

// What a stream kept of cancelled reads, up to `size` bytes (negative: all), taken from it;
// empty when it kept nothing.
std::string take_kept(Session& session, std::int64_t size) {
    std::lock_guard<std::mutex> guard(session.mutex);
    std::string taken;
    if (size < 0 || static_cast<std::uint64_t>(size) >= session.kept.size()) {
        taken.swap(session.kept);
    } else {
        taken.assign(session.kept, 0, static_cast<std::size_t>(size));
        session.kept.erase(0, static_cast<std::size_t>(size));
    }
    return taken;
}

// Puts bytes taken by take_kept back in front of what the stream keeps.
void put_back_kept(Session& session, const std::string& taken) {
    std::lock_guard<std::mutex> guard(session.mutex);
    session.kept.insert(0, taken);
}

bool keeps_bytes(Session& session) {
    if (session.data_end != DataEnd::at_empty_read) return false;
    std::lock_guard<std::mutex> guard(session.mutex);
    return !session.kept.empty();
}

// Issues `record` over the range a read took; a record that could not be made (null, an
// error set) gives the range back.
PyObject* issue_over_range(const std::shared_ptr<Session>& session, PyObject* future, OverlappedOp* record,
                           TakenRange range) {
    if (record == nullptr) {
        range.give_back_unmoved(*session, 0);
        return fail_now(*session, future, nullptr);
    }
    record->range = range;
    record->set_offset(static_cast<std::uint64_t>(range.start));
    return IOCPManager::instance().issue(session, record, future);
}

// A read to the end of a stream that kept bytes: they start the result, and the transfers
// follow them.
PyObject* issue_to_end_after_kept(const std::shared_ptr<Session>& session, PyObject* future, const TakenRange& range) {
    const std::string kept = take_kept(*session, -1);
    OverlappedOp* record =
        new_buffer_op(static_cast<std::uint32_t>(range.count + kept.size()), future, OpKind::read_to_end, 0);
    if (record == nullptr) {
        put_back_kept(*session, kept);
        return fail_now(*session, future, nullptr);
    }
    std::memcpy(PyBytes_AS_STRING(record->target), kept.data(), kept.size());
    record->gathered = static_cast<Py_ssize_t>(kept.size());
    record->size = range.count;
    record->range = range;
    record->set_offset(static_cast<std::uint64_t>(range.start));
    return IOCPManager::instance().issue(session, record, future);
}

PyObject* resolved_empty(Session& session, PyObject* future) {
    return settle_now(session, future, PyBytes_FromStringAndSize(nullptr, 0));
}

PyObject* failed_too_large(Session& session, PyObject* future) {
    return fail_now(session, future, new_exception(PyExc_OverflowError, "read size exceeds 4 GiB - 1"));
}

// Issues a read of `count` bytes (more than one transfer moves) at `range`'s start: refused
// with OverflowError unless the session gathers such reads from several transfers into one
// bytes object. A range that moved the position gives back what is not read.
PyObject* issue_large_read(const std::shared_ptr<Session>& session, PyObject* future, TakenRange range,
                           std::int64_t count) {
    if (!session->gathers_large_reads) return failed_too_large(*session, future);
    range.count = static_cast<std::uint32_t>(max_transfer);
    return issue_over_range(session, future, new_gathering_op(count, future), range);
}

}  // namespace

PyObject* read(std::uint64_t id, std::int64_t size) {
    PyObject* future;
    std::shared_ptr<Session> session =
        begin_operation(id, future, [size](const Session& opened) { return cancels_its_transfer(opened, size); });
    if (!session) return future;
    if (PyObject* refused = fail_if_refused_late(*session, future)) return refused;

    // A file whose size tells nothing is read to its end part after part.
    const bool to_end = size < 0 && session->data_end != DataEnd::at_size;
    if (size > 0 && keeps_bytes(*session)) {
        // A stream's read returns what is there: the kept bytes, without a transfer.
        const std::string kept = take_kept(*session, size);
        return settle_now(*session, future,
                          PyBytes_FromStringAndSize(kept.data(), static_cast<Py_ssize_t>(kept.size())));
    }
    TakenRange range;
    const std::int64_t count = take_sequential_range(*session, to_end ? first_part_to_end : size, range);
    // A position before the start of the file (a seek there) is refused before any call.
    if (range.start < 0) return fail_refused_transfer(*session, future, OpKind::read, win::ERROR_NEGATIVE_SEEK);
    if (count == 0) return resolved_empty(*session, future);
    // A single transfer is limited to 4 GiB - 1.
    if (count > max_transfer) return issue_large_read(session, future, range, count);
    range.count = static_cast<std::uint32_t>(count);
    if (to_end && keeps_bytes(*session)) return issue_to_end_after_kept(session, future, range);
    const OpKind kind = to_end ? OpKind::read_to_end : OpKind::read;
    return IOCPManager::instance().issue_with_buffer(session, future, kind, range, nullptr);
}

PyObject* read_at(std::uint64_t id, std::int64_t offset, std::int64_t size) {
    PyObject* future;
    std::shared_ptr<Session> session =
        begin_operation(id, future, [size](const Session& opened) { return cancels_its_transfer(opened, size); });
    if (!session) return future;
    if (offset < 0) {
        return fail_now(*session, future, new_exception(py_globals.value_error, "negative offset not allowed"));
    }
    // A pipe, FIFO or socket has no offsets: a read there would take the next data whatever
    // the offset, so it is refused, as Python refuses to seek such a file.
    if (session->data_end == DataEnd::at_empty_read) {
        return fail_now(*session, future, new_exception(py_globals.unsupported_operation, "File or stream is not seekable."));
    }
    if (PyObject* refused = fail_if_refused_late(*session, future)) return refused;

    const bool to_end = size < 0 && session->data_end != DataEnd::at_size;
    std::int64_t count;
    if (session->data_end != DataEnd::at_size) {
        count = unclamped_count(offset, to_end ? first_part_to_end : size);
    } else {
        std::unique_lock<std::mutex> guard(session->mutex);
        count = clamp_to_size(offset, size, session->file_size);
        // As a sequential read: data another writer appended is read too.
        if (size < 0 || count < size) {
            guard.unlock();
            count = clamp_to_size(offset, size, learn_real_size(*session));
        }
    }
    if (count == 0) return resolved_empty(*session, future);
    TakenRange range;
    range.start = offset;
    if (count > max_transfer) return issue_large_read(session, future, range, count);
    range.count = static_cast<std::uint32_t>(count);
    const OpKind kind = to_end ? OpKind::read_to_end : OpKind::read;
    return IOCPManager::instance().issue_with_buffer(session, future, kind, range, nullptr);
}

PyObject* readinto(std::uint64_t id, PyObject* target) {
    PyObject* future;
    // The caller's memory is filled: cancelling the future must give it back, whatever the
    // size (a small read of a pipe waits too).
    std::shared_ptr<Session> session = begin_operation(id, future, [](const Session&) { return true; });
    if (!session) return future;

    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        // Misuse is raised by the call itself, as Python's readinto raises it.
        Py_DECREF(future);
        PyErr_Format(PyExc_TypeError, "readinto() argument must be read-write bytes-like object, not %.200s",
                     Py_TYPE(target)->tp_name);
        return nullptr;
    }
    if (view.len > 0 && keeps_bytes(*session)) {
        const std::string kept = take_kept(*session, view.len);
        std::memcpy(view.buf, kept.data(), kept.size());
        PyBuffer_Release(&view);
        return settle_now(*session, future, PyLong_FromSize_t(kept.size()));
    }
    TakenRange range;
    // A buffer of more than 4 GiB - 1 is filled up to that much, like any short read.
    const std::int64_t count = take_sequential_range(*session, std::min<std::int64_t>(view.len, max_transfer), range);
    if (range.start < 0 || count == 0) {
        PyBuffer_Release(&view);
        if (range.start < 0) return fail_refused_transfer(*session, future, OpKind::read, win::ERROR_NEGATIVE_SEEK);
        return settle_now(*session, future, PyLong_FromLong(0));
    }
    range.count = static_cast<std::uint32_t>(count);
    return issue_over_range(session, future, new_view_op(target, view, range.count, future), range);
}

}  // namespace torvane::ops
