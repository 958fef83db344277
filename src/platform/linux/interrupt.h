// src/platform/linux/interrupt.h: making a pool worker leave a system call that waits for
// the other end of a stream, so that its transfer can be cancelled and its port closed.
//
// A worker moves a stream's bytes (pipe, FIFO, terminal, socket) with blocking calls, which
// wait for as long as nobody reads or writes the other end. To stop such a transfer the layer
// sends the worker thread SIGURG. Its handler does nothing, but it is installed without
// SA_RESTART, so the call returns EINTR, or the bytes it moved so far, and the worker finds
// the cancellation before its next call (transfer_to_end).
//
// Why a signal: it reaches every kind of descriptor that can wait for a peer, and it changes
// nothing about the descriptor. The other ways each miss some: RWF_NOWAIT is refused on a
// FIFO opened by path; O_NONBLOCK set on the descriptor would change the open file for every
// other holder of it; and a second, non-blocking open through /proc/self/fd is a new device
// instance for a terminal master, and impossible for a socket.
//
// Why SIGURG: its default action is to ignore it, so a program that never hears of it is not
// harmed by one, even one that arrives when the layer's handler is not in place (a realtime
// signal would end the process). The handler is installed only over the default disposition,
// when the first interruption needs it, and never over a handler or SIG_IGN that the
// program set; then a transfer a worker has begun runs until the other end moves, as it would
// without the layer. Once installed, a SIGURG sent to the whole process (a socket's urgent data
// under F_SETOWN) may make a blocking call of whatever thread takes it fail with EINTR instead
// of being ignored, which the interpreter retries.
//
// Only pool workers are sent the signal, each by a timer of its own aimed at that thread
// (SIGEV_THREAD_ID). A signal that lands after the worker last looked for a cancellation but
// before it entered the call interrupts nothing, so the timer sends it again every
// resend_interval_ns, at most, until the worker has left the transfer and stops it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace torvane::platform {

constexpr long resend_interval_ns = 5'000'000;

// The interruption of one worker thread.
// Locking: the owner serialises start, stop and the destructor (the pool port does so with
// its interrupt_mutex_); attach_current_thread happens before the owner's first start.
class WorkerInterrupt {
public:
    WorkerInterrupt() = default;
    ~WorkerInterrupt();
    WorkerInterrupt(const WorkerInterrupt&) = delete;
    WorkerInterrupt& operator=(const WorkerInterrupt&) = delete;

    // On the worker thread, before its first transfer: records the thread and makes sure that
    // it does not block SIGURG (a thread inherits the mask of the thread that created it).
    void attach_current_thread();
    // Any thread: interrupts the worker now and again every resend_interval_ns until stop().
    // Does nothing when SIGURG has a disposition the program set. Without a timer (the
    // system refused one) the worker is signalled once.
    void start();
    // Stops the signals. One already sent may still arrive: a blocking call fails with EINTR,
    // which every caller in the layer retries.
    void stop();

private:
    pid_t thread_id_ = 0;
    timer_t timer_{};
    bool has_timer_ = false;
    bool running_ = false;
};

}  // namespace torvane::platform
