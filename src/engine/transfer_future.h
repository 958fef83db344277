// src/engine/transfer_future.h: the future of a read whose cancel() cancels its transfer and
// returns once the transfer has stopped.
#pragma once

#include <Python.h>

#include <cstdint>

namespace torvane {

struct OverlappedOp;

// A subclass of asyncio.Future for every read and readinto (ops/read.cpp), but a read to the
// end of a file with offsets whose size tells nothing (procfs, devices). Once its transfer
// pends (guard_transfer), its cancel() does what asyncio.Future's does and then, while the
// transfer is not yet settled, cancels that one transfer (CancelIoEx with its OVERLAPPED) and
// waits, without the interpreter lock, until its completion has been processed. So the kernel has
// let go of the buffer before cancel() returns, and thus before any code awaiting the future
// can resume, whoever cancels it: the caller itself (`fut.cancel(); await fut`), a task being
// cancelled while it awaits the future, asyncio.wait_for's timeout. For a read into torvane's
// own bytes object that is not a matter of memory, but the disk is spared the rest of the
// transfer, a pipe's later data is left to the next read, and the position is as final as
// after a readinto.
//
// Why in cancel() rather than in a done-callback: a future's callbacks run on a later turn of
// the loop, and a caller that cancels the future and then awaits it gets CancelledError at
// once, before any callback has run.
//
// The wait is bounded by the file's close_timeout_ms, the time close() gives cancelled
// operations; a transfer that has not stopped by then is given up on with a RuntimeWarning.
// It ends when the completion has been processed, not merely dequeued: that costs the worker
// the taking of the interpreter lock, which the waiting cancel() has let go of, and in
// exchange the caller resumes with the file's position already past the bytes the cancelled
// read moved, so that a following sequential read continues right there.
//
// A cancel must not lose what the read took from the file: a read whose bytes are on their way
// to the future (its completion queued them, or the loop's budget deferred them) when the
// future is cancelled gives them back (hold_for_give_back). The position goes back to where
// the read began, when no later read or seek moved it since; a stream, which cannot go back,
// keeps the bytes for its next read (Session::kept).
//
// A read to the end of a stream goes on from transfer to transfer in one record
// (read_to_end.cpp): its cancel() cancels the one in flight, the read issues no next one
// (transfer_cancel_asked), and the stream keeps everything it gathered.
//
// Writes keep the loop's futures: their data was copied when they were issued, and one that
// runs on to its end after its future was cancelled lands whole rather than in part.

// A new such future of `loop` (new reference), or null with a Python error set.
// `loop_arguments`, when not null, is the keyword dict {"loop": loop}, which spares the call
// making one. Interpreter lock held.
PyObject* new_transfer_future(PyObject* loop, PyObject* loop_arguments);

// Whether `future` is one.
bool is_transfer_future(PyObject* future);

// `future` (one of these) now guards the pending transfer of `record`: from here until the
// completion settles the record, its cancel() cancels that transfer and waits for it.
// Interpreter lock held.
void guard_transfer(PyObject* future, OverlappedOp* record);

// The read of `record`, whose future `future` is one of these, moved `bytes` (more than 0, or
// it is a read to the end that gathered some before) and settles `future` with `value` (kept
// alive by whoever settles it) on a later turn: until then a cancel() gives the bytes back to
// the file, and so does a task that throws CancelledError into the code awaiting it after it
// was settled. A stream keeps `value` itself when it is bytes: all that a read to the end
// gathered, whatever its last transfer moved. Interpreter lock held.
void hold_for_give_back(PyObject* future, const OverlappedOp& record, std::uint32_t bytes, PyObject* value);

// Whether `future` (one of these) was cancelled while its transfer pended: a read that goes
// on from transfer to transfer then stops. Interpreter lock held.
bool transfer_cancel_asked(PyObject* future);

// The transfer guarded by `future` (one of these) is over and settled; its record may be
// retired. Called by the completion, with the interpreter lock.
void mark_transfer_settled(PyObject* future);

}  // namespace torvane
