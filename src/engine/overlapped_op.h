// src/engine/overlapped_op.h: the heap record that travels with one overlapped read or write,
// and the factories that make one for each kind of operation.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/win32.h"

namespace torvane {

struct PathCall;
struct PooledBuffer;
struct Session;
class IOBackendBase;
class LoopDispatcher;

// The kind of operation a record carries. A read to the end (read_to_end) reads a file whose
// size tells nothing of its data (a pipe, a procfs file) with one transfer after another into
// its growing bytes object, the same record issued again by its completion
// (engine/read_to_end.cpp) until the data ends. sync and data_sync flush the file to its
// device (fsync, fdatasync): no buffer, no range. path is a path request (stat, rename, ...):
// no file, no session; its PathCall says what.
enum class OpKind : std::uint8_t { read, write, read_to_end, sync, data_sync, path };

// `completed` values: claimed by the one completion that processes the record, or marked by
// the issuing side when the platform refused the request (no completion will come).
enum class OpState : std::uint8_t { in_flight, claimed, issue_failed };

// The part of a file an operation took of its session when it was issued: where it starts,
// how many bytes, and what it changed, so that a transfer that moves fewer bytes than it took
// (a full disk, a refusal) gives back the rest and leaves no hole behind.
struct TakenRange {
    std::int64_t start = 0;
    std::uint32_t count = 0;
    std::int64_t position_after = -1;  // the position it moved the session to; -1: none
    std::int64_t size_before = -1;     // the known size it raised the session's from; -1: none
    // An append: the bytes go to the file's real end when they are written (other writers may
    // have added to it), and `start` is only where the session expects that end to be.
    bool at_end_of_file = false;

    // Gives back what a transfer of `moved` bytes did not move: the position and the known
    // size end after the bytes that were moved, unless a later operation has taken a range
    // after this one since. Takes the session's mutex.
    void give_back_unmoved(Session& session, std::uint32_t moved) const;
    // The same, for a caller that holds the session's mutex.
    void give_back_unmoved_locked(Session& session, std::uint32_t moved) const;
};

// The most one ReadFile / WriteFile moves: a DWORD count, 4 GiB - 1.
constexpr std::int64_t max_transfer = 0xFFFFFFFF;

// One record per issued ReadFile / WriteFile / FlushBuffersOverlapped. The OVERLAPPED comes first, so the address the
// port hands back is the record's address.
//
// Ownership: created by the issuing operation; after a refused issue, or a transfer that
// finished inside the call (files skip the port on success, so no entry will name it), it is
// destroyed and freed there at once; otherwise, once the transfer is over and its result
// settled, it is destroyed (its references, buffer and session let go) and the completion that
// claims it retires the bare record to its worker's retire list, which frees it after a grace
// period. The buffer (or the
// readinto view) belongs to the transfer until it is over, even after a cancel: the kernel may
// still write into it.
// Every Python reference here is touched only with the interpreter lock held.
struct OverlappedOp {
    win::OVERLAPPED overlapped{};
    IOBackendBase* owner = nullptr;
    // The dispatcher of the loop the operation was issued on, kept alive by `session`. The
    // engine delivers through it even when the file was closed and unregistered (a close that
    // timed out), so no awaited future is left pending for ever.
    LoopDispatcher* dispatcher = nullptr;
    PyObject* future = nullptr;
    PooledBuffer* pooled_buffer = nullptr;  // for writes up to the session's buffer_size
    std::uint8_t* heap_buffer = nullptr;  // malloc'd, for writes above the session's buffer_size
    std::uint32_t size = 0;
    OpKind kind = OpKind::read;  // set by the factory that makes the record
    // Whether a close lets the operation finish rather than cancel it: a write, a flush, or
    // the work of a file done on a worker (a truncation, which changes its data as a write does).
    bool finishes_before_close() const {
        return kind == OpKind::write || kind == OpKind::sync || kind == OpKind::data_sync || kind == OpKind::path;
    }
    TakenRange range;  // start and count are the transfer's offset and size
    std::atomic<OpState> completed{OpState::in_flight};
    // The file the record belongs to, kept alive until the record is destroyed, so that its
    // completion can account for itself without a registry lookup (also after the file was
    // closed and unregistered). Its last reference may release Python objects.
    std::shared_ptr<Session> session;
    // The object whose memory is filled: for readinto the caller's; for a read a bytes object
    // of the read's size, which becomes the result; for a read to the end a bytes object that
    // grows between its transfers and is cut to the bytes gathered at the end. For a write
    // from a bytes object (new_bytes_write_op), that object.
    PyObject* target = nullptr;
    // A read to the end: the bytes its earlier transfers gathered at the start of `target`.
    Py_ssize_t gathered = 0;
    // A read to the end of a range longer than one transfer moves (new_gathering_op): `target`
    // has the range's size and never grows, and the read ends once it is full.
    bool sized = false;
    Py_buffer view{};            // readinto: the writable view on `target`
    bool readinto = false;
    PathCall* path_call = nullptr;  // OpKind::path: owned

    static OverlappedOp* from(win::OVERLAPPED* ov) { return reinterpret_cast<OverlappedOp*>(ov); }

    // Records live in blocks reused between the issuing threads and the workers that free
    // them (block_cache.h).
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size) noexcept;

    void set_offset(std::uint64_t offset) {
        overlapped.Offset = static_cast<win::DWORD>(offset);
        overlapped.OffsetHigh = static_cast<win::DWORD>(offset >> 32);
    }

    // Where the transfer reads from or writes to.
    std::uint8_t* data_address() const;

    // What a successful transfer of `bytes` resolves the future with: for a read, bytes (the
    // filled bytes object itself when the read was whole); for a read to the end, its bytes
    // object cut to everything gathered, these `bytes` included; the count for readinto and
    // writes. New reference, or null with an error.
    PyObject* success_value(std::uint32_t bytes);

    // Drops every Python reference, gives the buffer back and lets go of the session: all the
    // record holds but its own memory. Only once the platform can no longer touch the buffer
    // (the transfer is over, or never started). Interpreter lock held. Freeing the record
    // afterwards needs no lock.
    void destroy();

private:
    // Drops the future, the readinto view and target.
    void release_python_refs();
    // Gives the buffer back: to the pool, or frees the heap block.
    void give_back_buffer();
};

static_assert(std::is_standard_layout_v<OverlappedOp>, "the OVERLAPPED must sit at the record's address");

// A record reading into a new bytes object of `size` bytes, its result (kinds read and read to
// the end), or writing from a buffer of its own (kind write): pooled when `size` <=
// `threshold`, else a heap block of exactly `size` bytes. Holds a reference to `future`. Null
// with MemoryError set when no buffer can be had.
OverlappedOp* new_buffer_op(std::uint32_t size, PyObject* future, OpKind kind, std::uint32_t threshold);

// A record writing `size` bytes from the bytes object `data` itself, which it holds (a
// reference) until it is destroyed: the bytes of such an object never change. Holds a
// reference to `future`.
OverlappedOp* new_bytes_write_op(PyObject* data, std::uint32_t size, PyObject* future);

// A record of kind read_to_end reading `total` bytes (more than one transfer moves) into one
// new bytes object of that size, its result, with transfers of at most max_transfer. Holds a
// reference to `future`. Null with MemoryError set when the object cannot be had.
OverlappedOp* new_gathering_op(std::int64_t total, PyObject* future);

// A record flushing the file (kind OpKind::sync or OpKind::data_sync): no buffer. Holds a reference to
// `future` and its bound set_result. Null with an error set on failure.
OverlappedOp* new_flush_op(PyObject* future, OpKind kind);

// A record of a path operation: takes over `call`. Holds a reference to `future` and its
// bound set_result. Null with an error set on failure (`call` is then deleted).
OverlappedOp* new_path_op(PyObject* future, PathCall* call);

// A record reading straight into the caller's memory; it takes over `view` and a reference to
// `target`. Null with an error set on failure (the view is then released).
OverlappedOp* new_view_op(PyObject* target, const Py_buffer& view, std::uint32_t size, PyObject* future);

}  // namespace torvane
