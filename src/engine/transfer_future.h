// src/engine/transfer_future.h: the future of a read whose cancel() cancels its transfer and
// returns once the transfer has stopped.
#pragma once

#include <Python.h>

namespace torvane {

struct OverlappedOp;

// A subclass of asyncio.Future for every readinto, which fills the caller's memory, and for
// reads that may move more than the inline limit (ops/read.cpp). Once its transfer pends
// (guard_transfer), its cancel() does what asyncio.Future's does and then, while the transfer
// is not yet settled, cancels that one transfer (CancelIoEx with its OVERLAPPED) and waits,
// without the interpreter lock, until its completion has been processed. So the kernel has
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
// Writes keep the loop's futures: their data was copied when they were issued, and one that
// runs on to its end after its future was cancelled lands whole rather than in part.

// A new such future of `loop` (new reference), or null with a Python error set. Interpreter
// lock held.
PyObject* new_transfer_future(PyObject* loop);

// Whether `future` is one.
bool is_transfer_future(PyObject* future);

// `future` (one of these) now guards the pending transfer of `record`: from here until the
// completion settles the record, its cancel() cancels that transfer and waits for it.
// Interpreter lock held.
void guard_transfer(PyObject* future, OverlappedOp* record);

// The transfer guarded by `future` (one of these) is over and settled; its record may be
// retired. Called by the completion, with the interpreter lock.
void mark_transfer_settled(PyObject* future);

}  // namespace torvane
