// src/ops/transfer.cpp: issuing a prepared read or write record to the platform and settling
// what is known before the call returns.
#include <cstring>

#include "bridge/cooperative_budget.h"
#include "bridge/io_backend.h"
#include "bridge/future_helpers.h"
#include "bridge/transfer_future.h"
#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "ops/operation_checks.h"
#include "pyglue/py_globals.h"

namespace torvane {

using namespace win;

PyObject* IOCPManager::issue_with_buffer(const std::shared_ptr<Session>& session, PyObject* future, std::uint8_t kind,
                                         const TakenRange& range, const void* source) {
    OverlappedOp* record = new_buffer_op(range.count, future, kind, session->buffer_size);
    if (record == nullptr) {
        range.give_back_unmoved(*session, 0);
        return fail_now(*session, future, nullptr);
    }
    if (source != nullptr) std::memcpy(record->data_address(), source, range.count);
    record->range = range;
    record->set_offset(range.at_end_of_file ? FILE_WRITE_TO_END_OF_FILE : static_cast<std::uint64_t>(range.start));
    return issue(session, record, future);
}

PyObject* IOCPManager::issue(const std::shared_ptr<Session>& owner, OverlappedOp* record, PyObject* future) {
    Session& session = *owner;
    record->dispatcher = session.dispatcher;
    record->session = owner;
    // Raised before the call: a worker may process the completion before the call returns
    // (as soon as this thread lets go of the interpreter lock).
    session.pending_count.fetch_add(1);
    session.dispatcher->operation_started();
    DWORD done = 0;
    HANDLE handle = session.handle.load();
    BOOL finished = record->kind == kWriteOp
                        ? WriteFile(handle, record->data_address(), record->size, &done, &record->overlapped)
                        : ReadFile(handle, record->data_address(), record->size, &done, &record->overlapped);
    if (finished && record->kind != kReadToEndOp) {
        // Done at once: settled here (within the loop's budget for this turn). Nothing is
        // outstanding any more, so a close need not wait for it; the record itself waits for
        // its completion entry, which only retires it.
        // The record is finished with before any Python runs: settling may call into the loop,
        // which can let go of the interpreter lock, and a worker that has dequeued the entry
        // meanwhile must find the record settled, not process it a second time.
        PyObject* value = record->success_value(done);
        // A read that met the end of a stream, or of a file cut short meanwhile.
        if (done < record->range.count) record->range.give_back_unmoved(session, done);
        // The platform is done with the buffer: it goes back to this thread's cache for the
        // next operation instead of waiting out the record's grace period. Only the bare
        // record waits for its entry, so the worker handles that entry without the
        // interpreter lock.
        record->destroy();
        session.pending_count.fetch_sub(1);
        session.dispatcher->operation_finished();
        record->issue.store(kSettledAtIssue, std::memory_order_release);
        // From here on the record may be freed by the worker at any moment.
        session.budget->settle(future, value);
        return future;
    }
    // A read to the end goes on from the completion of each transfer, also of one that
    // finished at once: its entry still comes.
    DWORD code = finished ? ERROR_IO_PENDING : GetLastError();
    if (code == ERROR_IO_PENDING) {
        // Before the interpreter lock is let go of, so before the completion can run.
        if (is_transfer_future(future)) guard_transfer(future, record);
        record->issue.store(kIssuedPending, std::memory_order_release);
        return future;
    }

    // Refused: no entry will come for this record, and nothing of its range was moved.
    record->range.give_back_unmoved(session, 0);
    session.pending_count.fetch_sub(1);
    session.dispatcher->operation_finished();
    fail_refused_transfer(session, future, record->kind, code);
    record->completed.store(kIssueFailed);
    record->destroy();
    delete record;
    return future;
}

}  // namespace torvane
