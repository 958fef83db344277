// src/platform/linux/interrupt.cpp: SIGURG, its handler, and the timers that send it to pool
// workers (see interrupt.h).
#include "platform/linux/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

namespace torvane::platform {
namespace {

constexpr int interrupt_signal = SIGURG;

// Does nothing: being delivered is what makes the worker's system call return.
void on_interrupt(int) {}

// Whether SIGURG runs on_interrupt, installing it when the disposition is the default one.
// A handler or SIG_IGN of the program's own stays in place.
bool interrupt_signal_ours() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    struct sigaction current {};
    if (::sigaction(interrupt_signal, nullptr, &current) != 0) return false;
    // sa_handler and sa_sigaction share their storage, so sa_handler names either kind.
    if (current.sa_handler == on_interrupt) return true;
    if (current.sa_handler != SIG_DFL) return false;
    struct sigaction ours {};
    ours.sa_handler = on_interrupt;
    ::sigemptyset(&ours.sa_mask);
    ours.sa_flags = 0;  // no SA_RESTART: the interrupted call must return
    return ::sigaction(interrupt_signal, &ours, nullptr) == 0;
}

}  // namespace

WorkerInterrupt::~WorkerInterrupt() {
    if (has_timer_) ::timer_delete(timer_);
}

void WorkerInterrupt::attach_current_thread() {
    thread_id_ = ::gettid();
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, interrupt_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void WorkerInterrupt::start() {
    if (running_ || !interrupt_signal_ours()) return;
    if (!has_timer_) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = interrupt_signal;
        event._sigev_un._tid = thread_id_;  // sigev_notify_thread_id, which older glibc lacks
        has_timer_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    }
    if (has_timer_) {
        itimerspec schedule{};
        schedule.it_value.tv_nsec = 1;  // at once
        schedule.it_interval.tv_nsec = resend_interval_ns;
        running_ = ::timer_settime(timer_, 0, &schedule, nullptr) == 0;
    }
    if (!running_) ::tgkill(::getpid(), thread_id_, interrupt_signal);
}

void WorkerInterrupt::stop() {
    if (!running_) return;
    itimerspec disarmed{};
    ::timer_settime(timer_, 0, &disarmed, nullptr);
    running_ = false;
}

}  // namespace torvane::platform
