// src/engine/overlapped_op.cpp: operation records: where their memory comes from, making them
// for each kind of operation, their results, and letting go of their references and buffer.
#include "engine/overlapped_op.h"

#include <cstdlib>
#include <new>

#include "core/block_cache.h"
#include "core/buffer_pool.h"
#include "engine/path_call.h"
#include "engine/session.h"

namespace torvane {

namespace {
struct RecordBlocksTag;
using RecordBlocks = BlockCache<sizeof(OverlappedOp), RecordBlocksTag>;
}  // namespace

void* OverlappedOp::operator new(std::size_t size) {
    return size == sizeof(OverlappedOp) ? RecordBlocks::allocate() : ::operator new(size);
}

void OverlappedOp::operator delete(void* memory, std::size_t size) noexcept {
    if (size == sizeof(OverlappedOp)) {
        RecordBlocks::deallocate(memory);
    } else {
        ::operator delete(memory);
    }
}

void TakenRange::give_back_unmoved(Session& session, std::uint32_t moved) const {
    std::lock_guard<std::mutex> guard(session.mutex);
    give_back_unmoved_locked(session, moved);
}

void TakenRange::give_back_unmoved_locked(Session& session, std::uint32_t moved) const {
    const std::int64_t end = start + count;
    const std::int64_t moved_end = start + moved;
    if (position_after >= 0 && session.position == position_after) session.move_position_locked(moved_end);
    if (size_before >= 0 && session.file_size == end)
        session.file_size = moved_end > size_before ? moved_end : size_before;
}

std::uint8_t* OverlappedOp::data_address() const {
    if (readinto) return static_cast<std::uint8_t*>(view.buf);
    if (target != nullptr) return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(target)) + gathered;
    if (pooled_buffer != nullptr) return pooled_buffer->data;
    return heap_buffer;
}

PyObject* OverlappedOp::success_value(std::uint32_t bytes) {
    switch (kind) {
        case OpKind::read_to_end:
            // The object is the record's alone until it resolves the future, so it can be cut
            // in place: no copy of what may be a long stream.
            if (_PyBytes_Resize(&target, gathered + static_cast<Py_ssize_t>(bytes)) != 0) return nullptr;
            return Py_NewRef(target);
        case OpKind::read:
            if (readinto) return PyLong_FromSsize_t(static_cast<Py_ssize_t>(bytes));
            // A bytes object filled in place is itself the result when the read was whole.
            if (target != nullptr && bytes == size) return Py_NewRef(target);
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data_address()),
                                             static_cast<Py_ssize_t>(bytes));
        case OpKind::write:
            return PyLong_FromSsize_t(static_cast<Py_ssize_t>(bytes));
        case OpKind::path:
            return path_call->result_value();
        default:
            Py_RETURN_NONE;
    }
}

void OverlappedOp::release_python_refs() {
    Py_CLEAR(future);
    if (readinto && view.buf != nullptr) {
        PyBuffer_Release(&view);
        view.buf = nullptr;
    }
    Py_CLEAR(target);
}

void OverlappedOp::give_back_buffer() {
    if (pooled_buffer != nullptr) {
        release_buffer(pooled_buffer);
        pooled_buffer = nullptr;
    } else if (!readinto && heap_buffer != nullptr) {
        std::free(heap_buffer);
        heap_buffer = nullptr;
    }
}

void OverlappedOp::destroy() {
    delete path_call;
    path_call = nullptr;
    release_python_refs();
    give_back_buffer();
    session.reset();
}

namespace {

OverlappedOp* new_future_op(PyObject* future, std::uint32_t size) {
    auto* record = new OverlappedOp;
    Py_INCREF(future);
    record->future = future;
    record->size = size;
    return record;
}

}  // namespace

OverlappedOp* new_buffer_op(std::uint32_t size, PyObject* future, OpKind kind, std::uint32_t threshold) {
    OverlappedOp* record = new_future_op(future, size);
    if (record == nullptr) return nullptr;
    record->kind = kind;
    try {
        if (kind == OpKind::read || kind == OpKind::read_to_end) {
            // A read fills the bytes object it resolves with: the data is copied once, into
            // the result, and a large read needs no second block of its size.
            record->target = PyBytes_FromStringAndSize(nullptr, size);
            if (record->target == nullptr) throw std::bad_alloc();
        } else if (size > threshold) {
            record->heap_buffer = static_cast<std::uint8_t*>(std::malloc(size));
            if (record->heap_buffer == nullptr) throw std::bad_alloc();
        } else {
            record->pooled_buffer = acquire_buffer(size);
        }
    } catch (const std::bad_alloc&) {
        record->destroy();
        delete record;
        PyErr_NoMemory();
        return nullptr;
    }
    return record;
}

OverlappedOp* new_bytes_write_op(PyObject* data, std::uint32_t size, PyObject* future) {
    OverlappedOp* record = new_future_op(future, size);
    record->kind = OpKind::write;
    Py_INCREF(data);
    record->target = data;
    return record;
}

OverlappedOp* new_gathering_op(std::int64_t total, PyObject* future) {
    OverlappedOp* record = new_future_op(future, static_cast<std::uint32_t>(max_transfer));
    record->kind = OpKind::read_to_end;
    record->sized = true;
    record->target = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (record->target == nullptr) {
        record->destroy();
        delete record;
        return nullptr;
    }
    return record;
}

OverlappedOp* new_flush_op(PyObject* future, OpKind kind) {
    OverlappedOp* record = new_future_op(future, 0);
    if (record != nullptr) record->kind = kind;
    return record;
}

OverlappedOp* new_path_op(PyObject* future, PathCall* call) {
    OverlappedOp* record = new_future_op(future, 0);
    if (record == nullptr) {
        delete call;
        return nullptr;
    }
    record->kind = OpKind::path;
    record->path_call = call;
    return record;
}

OverlappedOp* new_view_op(PyObject* target, const Py_buffer& view, std::uint32_t size, PyObject* future) {
    OverlappedOp* record = new_future_op(future, size);
    if (record == nullptr) {
        Py_buffer owned = view;
        PyBuffer_Release(&owned);
        return nullptr;
    }
    record->kind = OpKind::read;
    record->readinto = true;
    Py_INCREF(target);
    record->target = target;
    record->view = view;
    return record;
}

}  // namespace torvane
