// src/engine/transfer.cpp: issuing a prepared read, write, flush or path record to the platform
// and settling what is known before the call returns.
#include <cstring>

#include "dispatch/cooperative_budget.h"
#include "dispatch/loop_dispatcher.h"
#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
#include "engine/transfer_future.h"
#include "pyglue/future_helpers.h"
#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace torvane {

using namespace win;

namespace {

// The key of path requests' entries: any but 0, which marks the workers' wake-ups.
constexpr ULONG_PTR path_request_key = ~ULONG_PTR{0};

}  // namespace

PyObject* IOCPManager::issue_with_buffer(const std::shared_ptr<Session>& session, PyObject* future, OpKind kind,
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

PyObject* IOCPManager::issue_write_of_bytes(const std::shared_ptr<Session>& session, PyObject* future,
                                            const TakenRange& range, PyObject* data) {
    OverlappedOp* record = new_bytes_write_op(data, range.count, future);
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
    session.start_pending(record->finishes_before_close());
    session.dispatcher->operation_started();
    DWORD done = 0;
    HANDLE handle = session.handle.load();
    BOOL finished;
    switch (record->kind) {
        case OpKind::write:
            finished = WriteFile(handle, record->data_address(), record->size, &done, &record->overlapped);
            break;
        case OpKind::sync:
        case OpKind::data_sync:
            finished = FlushBuffersOverlapped(
                handle, record->kind == OpKind::data_sync ? FLUSH_FLAGS_FILE_DATA_ONLY : 0, &record->overlapped);
            break;
        default:
            finished = ReadFile(handle, record->data_address(), record->size, &done, &record->overlapped);
            break;
    }
    if (finished && record->kind != OpKind::read_to_end) {
        // Done at once, and the file skips the port on success: no entry will name the record,
        // so it is settled and freed here (its result within the loop's budget for this turn).
        PyObject* value = record->success_value(done);
        // A read that met the end of a stream, or of a file cut short meanwhile.
        if (done < record->range.count) record->range.give_back_unmoved(session, done);
        session.finish_pending(record->finishes_before_close());
        session.dispatcher->operation_finished();
        // A result left for a later turn of the loop (the budget) is given back by a cancel
        // meanwhile.
        if (session.budget->settle(future, value) && done > 0 && record->kind == OpKind::read &&
            is_transfer_future(future)) {
            hold_for_give_back(future, *record, done, value);
        }
        record->destroy();
        delete record;
        return future;
    }
    const DWORD code = finished ? ERROR_SUCCESS : GetLastError();
    if (finished || code == ERROR_IO_PENDING) {
        // A transfer future's cancel() cancels this transfer and waits for its completion: it
        // learns of the record before the interpreter lock is let go of, so before that can run.
        if (is_transfer_future(future)) guard_transfer(future, record);
        // A read to the end goes on from the completion of each transfer, on the worker: one
        // that finished at once hands its completion there itself.
        if (finished)
            post_completion(session, *record, done);
        else if (session.services->own_port)
            submit_at_turn_end(*session.services);
        return future;
    }
    const int err = GetLastErrno();

    // Refused: no entry will come for this record, and nothing of its range was moved.
    record->range.give_back_unmoved(session, 0);
    session.finish_pending(record->finishes_before_close());
    session.dispatcher->operation_finished();
    fail_refused_transfer(session, future, record->kind, code, err);
    TORVANE_ASSERT(record->completed.load() == OpState::in_flight, "a refused record was already ended");
    record->completed.store(OpState::issue_failed);
    record->destroy();
    delete record;
    return future;
}

PyObject* IOCPManager::issue_path_request(OverlappedOp* record, PyObject* future) {
    LoopDispatcher* dispatcher = record->dispatcher;
    // Raised before the call: the worker may deliver the result before the call returns.
    dispatcher->operation_started();
    path_requests_in_flight_.fetch_add(1);
    // On the port of the loop's thread, when it reaps one, like the loop's transfers.
    const LoopServices& services = *record->path_call->services;
    HANDLE port = services.own_port ? services.own_port->port : read_port_;
    QueuePathRequest(port, &record->path_call->request, path_request_key, &record->overlapped);
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) return future;
    // Refused: no entry will come.
    finish_path_request();
    dispatcher->operation_finished();
    TORVANE_ASSERT(record->completed.load() == OpState::in_flight, "a refused record was already ended");
    record->completed.store(OpState::issue_failed);
    fail_future(future, new_os_error(ErrorStyle::posix, static_cast<std::int32_t>(code), 0, nullptr, nullptr));
    record->destroy();
    delete record;
    return future;
}

DWORD IOCPManager::issue_file_work(const std::shared_ptr<Session>& owner, OverlappedOp* record) {
    Session& session = *owner;
    record->dispatcher = session.dispatcher;
    record->session = owner;
    // Raised before the call: the worker may deliver the result before the call returns.
    session.start_pending(record->finishes_before_close());
    session.dispatcher->operation_started();
    QueuePathRequest(session.port, &record->path_call->request, static_cast<ULONG_PTR>(session.id),
                     &record->overlapped);
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) return code;
    // Refused: no entry will come.
    record->range.give_back_unmoved(session, 0);
    session.finish_pending(record->finishes_before_close());
    session.dispatcher->operation_finished();
    TORVANE_ASSERT(record->completed.load() == OpState::in_flight, "a refused record was already ended");
    record->completed.store(OpState::issue_failed);
    record->destroy();
    delete record;
    return code;
}

}  // namespace torvane
