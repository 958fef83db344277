// src/platform/linux/console.cpp: console control events on Linux: SIGINT, SIGQUIT, SIGHUP and
// SIGTERM, while the layer has claimed them, delivered to handler routines on a console thread
// of the layer.
//
// How an event travels:
//   1. The signal handler (async-signal-safe) counts the signal, keeps its siginfo and writes
//      one byte to the wake pipe. Nothing else happens in signal context.
//   2. The console thread, started by the first successful SetConsoleCtrlHandler or claim,
//      reads the pipe and dispatches every counted signal: it calls the routines, newest first,
//      until one returns TRUE, on its own thread and without any lock of this file held.
//   3. Then the signal goes on to the disposition that the claim found in place, unless a
//      routine handled a CTRL_C or CTRL_BREAK event. CTRL_CLOSE and CTRL_SHUTDOWN always go
//      on: a routine that returns TRUE has closed its files, and the process ends as it would
//      have without the layer.
//      - Default action: restore SIG_DFL and re-raise, so that the process ends by the signal
//        and its exit status says so.
//      - Earlier handler function: the signal is sent back, and the handler runs with the
//        original siginfo, on the thread the kernel first delivered it to (or, when that was the
//        console thread, on the main thread), in signal context, as it would have without the
//        layer; the console thread waits until it ran. Python
//        needs this: its C-level handler makes the main thread act on SIGINT (raise
//        KeyboardInterrupt, break out of a blocking call) only when it runs on the main thread;
//        run on another thread it merely records the signal until the main thread next looks.
//      - If that thread is gone, or is exiting and never takes the signal, the console thread
//        runs the handler itself (after a second's wait in the exiting case). If the thread
//        holds the signal blocked for a second, the console thread stops waiting, and the
//        delivery, when it finally happens, counts as a new event.
//      The console thread leaves the watched signals unblocked, so that programs started from a
//      routine inherit an ordinary signal mask; it may therefore take a signal itself. The
//      earlier handler then goes to the main thread, or, when the main thread is gone, runs on
//      the console thread.
//
// Registration rules:
//   - A routine is added once; adding it again changes nothing and succeeds.
//   - Routines added later are called first; FALSE passes the event to the one added before.
//   - Removal (add = FALSE) and a null routine are refused with ERROR_INVALID_PARAMETER: the
//     engine registers its routine for the life of the process.
//
// Claims (console.h): the signals belong to the program, and the layer handles one only while
// it has claimed it. A claim captures the disposition in place as the earlier one and installs
// the layer's handler; an ignored signal (SIG_IGN, as under nohup) stays ignored. A disposition
// set later by someone else (for example Python's signal.signal) replaces the layer's handler,
// and the signal raises no event until it is claimed again, which captures afresh. A claim
// while the layer's handler is still in place keeps the capture it has, so the layer never
// captures itself. Release puts the capture back. The earlier handler's sa_mask and
// SA_RESETHAND are not emulated.
//
// Fork: the layer's pipes are close-on-exec. A child made by fork keeps no routines, no claims
// and no console thread: the atfork hook releases every claim in the child, which then handles
// signals as it would have without the layer and may add routines and claim signals of its
// own. A signal that reaches a child before that hook ran (or a vfork child, where no hook
// runs) is recognised by its process id and handed straight to the earlier disposition, never
// to the parent's pipe.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/linux/errors.h"
#include "platform/win32.h"

namespace torvane::win {

namespace {

static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// One watched signal: its console event, the disposition its claim found, and what the signal
// handler recorded for the console thread.
struct SignalSlot {
    int signo;
    DWORD event;
    // `claimed` says that a claim installed the layer's handler and no release undid it (the
    // handler may since have been replaced). Both are written under State::mutex by claims and
    // releases; `earlier` is read under it by the console thread, and without it by the handler
    // of a forked child before its atfork hook ran (no claim runs in that child meanwhile).
    std::atomic<bool> claimed{false};
    struct sigaction earlier {};
    // Deliveries not yet dispatched: raised by the handler, taken by the console thread.
    std::atomic<unsigned> pending{0};
    // The latest delivery: its siginfo and the thread that took it. Whoever sets `info_busy`
    // owns both; the handler never waits for it (it skips the copy instead), so a handler that
    // interrupts the console thread mid-copy cannot deadlock.
    std::atomic<bool> info_busy{false};
    siginfo_t info{};
    pid_t receiver = 0;
    // The thread the console thread sent the signal back to for the earlier handler, until the
    // handler takes it there (0 otherwise), the siginfo of the original delivery to give that
    // handler, and the handler itself (a copy: a claim may change `earlier` meanwhile). Whoever
    // swaps `returned_to` to 0 owns that delivery.
    std::atomic<pid_t> returned_to{0};
    siginfo_t returned_info{};
    struct sigaction returned_action {};
};

SignalSlot slots[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

SignalSlot* slot_for(int signo) {
    for (SignalSlot& slot : slots) {
        if (slot.signo == signo) return &slot;
    }
    return nullptr;
}

// Everything but the signal slots. Allocated once and never destroyed, so that the console
// thread can still run while static destructors run at exit.
// Locking: `mutex` guards `routines`, `started` and the claims of the slots. The console thread
// copies `routines` and the slot's `earlier` under it and calls them unlocked; no routine runs
// with it held.
struct State {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> routines;  // newest first
    bool started = false;
    bool atfork_registered = false;
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

// Read by the signal handler: the pipe the console thread sleeps on, the pipe on which the
// handler confirms that an earlier handler ran on the thread a signal was returned to, and the
// process that owns the console thread (a forked child differs until its atfork hook ran).
std::atomic<int> wake_read_fd{-1};
std::atomic<int> wake_write_fd{-1};
std::atomic<int> returned_read_fd{-1};
std::atomic<int> returned_write_fd{-1};
std::atomic<pid_t> owner_pid{0};
std::atomic<pid_t> console_thread_id{0};

// Bounds the console thread's wait for a returned signal held blocked by its thread.
constexpr int return_wait_ms = 1000;

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void write_byte(const std::atomic<int>& fd) {
    char const byte = 0;
    [[maybe_unused]] ssize_t written = write(fd.load(std::memory_order_relaxed), &byte, 1);
}

// sa_handler and sa_sigaction share their storage, so sa_handler names either kind.
bool is_ignored(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }
bool has_function(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void call_earlier_function(int signo, const struct sigaction& earlier, siginfo_t* info) {
    if (earlier.sa_flags & SA_SIGINFO) {
        earlier.sa_sigaction(signo, info, nullptr);
    } else {
        earlier.sa_handler(signo);
    }
}

// Gives the signal the default action: the process ends by it, as it would have without the
// layer. Only async-signal-safe calls, since a forked child runs this in its handler.
void end_by_default_action(int signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    raise(signo);
    // Blocked inside a handler, or inherited blocked by the console thread: delivered now.
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

void on_signal(int signo, siginfo_t* info, void*) {
    int const saved_errno = errno;
    SignalSlot* slot = slot_for(signo);
    if (slot == nullptr) {
        errno = saved_errno;
        return;
    }
    if (getpid() != owner_pid.load(std::memory_order_relaxed)) {
        // A forked child whose atfork hook has not run (or a vfork child): the parent's
        // console thread is not ours, so act as the earlier disposition would have.
        if (has_function(slot->earlier)) {
            call_earlier_function(signo, slot->earlier, info);
        } else {
            end_by_default_action(signo);
        }
        errno = saved_errno;
        return;
    }
    pid_t const self = current_thread_id();
    pid_t returned_here = self;
    if (slot->returned_to.compare_exchange_strong(returned_here, 0, std::memory_order_acquire)) {
        // The console thread sent this one back for the earlier handler, on this thread.
        call_earlier_function(signo, slot->returned_action, &slot->returned_info);
        write_byte(returned_write_fd);
        errno = saved_errno;
        return;
    }
    if (!slot->info_busy.exchange(true, std::memory_order_acquire)) {
        slot->info = *info;
        slot->receiver = self;
        slot->info_busy.store(false, std::memory_order_release);
    }
    slot->pending.fetch_add(1, std::memory_order_release);
    // A full pipe already holds a wake-up for the console thread; the count above is what matters.
    write_byte(wake_write_fd);
    errno = saved_errno;
}

struct Delivery {
    siginfo_t info;
    pid_t receiver;
};

Delivery latest_delivery(SignalSlot& slot) {
    while (slot.info_busy.exchange(true, std::memory_order_acquire)) sched_yield();
    Delivery copy{slot.info, slot.receiver};
    slot.info_busy.store(false, std::memory_order_release);
    return copy;
}

// What /proc says of thread `tid` and one signal. A thread that has begun to exit can still
// be signalled, but never takes the signal.
struct ThreadSignalState {
    bool alive = false;
    bool pending = false;
};

ThreadSignalState thread_signal_state(pid_t tid, int signo) {
    ThreadSignalState state;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    auto has_signal = [signo](const std::string& line) {
        unsigned long long const mask = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
        return ((mask >> (signo - 1)) & 1U) != 0;
    };
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) state.alive = line.find_first_of("ZX", 6) == std::string::npos;
        if (line.rfind("SigPnd:", 0) == 0) state.pending = has_signal(line);
    }
    return state;
}

// The thread the earlier handler should run on. Normally the one the kernel chose. When the
// kernel chose the console thread (it takes a signal whenever it is first to look), the
// thread the kernel prefers without the layer: the main thread, unless it is gone. (Whether
// the main thread blocks the signal cannot decide it: it does so briefly inside every handler.)
// 0: run the handler on the console thread.
pid_t return_target(const Delivery& delivery, int signo) {
    if (delivery.receiver != console_thread_id.load()) return delivery.receiver;
    pid_t const main_thread = getpid();
    return thread_signal_state(main_thread, signo).alive ? main_thread : 0;
}

// Sends the signal back to the thread chosen for it, for the earlier handler to run there with
// the original siginfo, and waits until it ran. False when no thread was chosen, or it is gone
// or lost the signal while exiting: then nothing ran and the caller runs the handler itself.
bool return_for_earlier_handler(SignalSlot& slot, const struct sigaction& earlier, const Delivery& delivery) {
    pid_t const target = return_target(delivery, slot.signo);
    if (target == 0) return false;
    slot.returned_info = delivery.info;
    slot.returned_action = earlier;
    slot.returned_to.store(target, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), target, slot.signo) != 0) {
        slot.returned_to.store(0);
        return false;
    }
    pollfd confirmation{returned_read_fd.load(), POLLIN, 0};
    while (poll(&confirmation, 1, return_wait_ms) < 0 && errno == EINTR) {
    }
    pid_t still_waiting = target;
    if (!(confirmation.revents & POLLIN) && slot.returned_to.compare_exchange_strong(still_waiting, 0)) {
        // Taken back. A thread that holds the signal blocked runs the earlier handler when it
        // unblocks it, and that delivery counts as a new event.
        ThreadSignalState const state = thread_signal_state(target, slot.signo);
        return state.alive && state.pending;
    }
    char byte;
    while (read(confirmation.fd, &byte, 1) < 0 && errno == EINTR) {
    }
    return true;
}

// Hands the signal to `earlier`, the disposition its claim found. Runs on the console thread.
void pass_on(SignalSlot& slot, const struct sigaction& earlier) {
    if (has_function(earlier)) {
        Delivery delivery = latest_delivery(slot);
        if (!return_for_earlier_handler(slot, earlier, delivery)) {
            call_earlier_function(slot.signo, earlier, &delivery.info);
        }
    } else {
        end_by_default_action(slot.signo);
    }
}

void dispatch(SignalSlot& slot) {
    std::vector<PHANDLER_ROUTINE> routines;
    struct sigaction earlier {};
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        routines = state().routines;
        earlier = slot.earlier;
    }
    bool handled = false;
    for (PHANDLER_ROUTINE routine : routines) {
        if (routine(slot.event)) {
            handled = true;
            break;
        }
    }
    bool const interruption = slot.event == CTRL_C_EVENT || slot.event == CTRL_BREAK_EVENT;
    if (handled && interruption) return;
    pass_on(slot, earlier);
}

// The console thread waits with every signal blocked but those a fault raises on the thread
// that faults, so that a signal sent to the process never lands on it while it waits: the
// kernel hands it to a thread of the program, where its handler (ours, or an earlier one the
// layer passes it on to) runs as it would without the layer. Routines run with the mask of
// the thread that started the console thread, which is what programs they spawn inherit.
sigset_t waiting_mask;
sigset_t routine_mask;

void* console_thread_main(void*) {
    console_thread_id.store(current_thread_id());
    int const fd = wake_read_fd.load();
    for (;;) {
        char drained[64];
        ssize_t const got = read(fd, drained, sizeof drained);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return nullptr;  // the pipe is gone: nothing can wake us any more
        pthread_sigmask(SIG_SETMASK, &routine_mask, nullptr);
        for (SignalSlot& slot : slots) {
            unsigned count = slot.pending.exchange(0, std::memory_order_acquire);
            for (; count > 0; --count) dispatch(slot);
        }
        pthread_sigmask(SIG_SETMASK, &waiting_mask, nullptr);
    }
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_signal;
}

void close_pipe(std::atomic<int>& read_fd, std::atomic<int>& write_fd) {
    int const read_end = read_fd.exchange(-1);
    int const write_end = write_fd.exchange(-1);
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
}

void close_pipes() {
    close_pipe(wake_read_fd, wake_write_fd);
    close_pipe(returned_read_fd, returned_write_fd);
}

// A close-on-exec pipe whose write end never blocks: the signal handler writes to it.
int open_pipe(std::atomic<int>& read_fd, std::atomic<int>& write_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    read_fd.store(fds[0]);
    write_fd.store(fds[1]);
    return 0;
}

// Puts back the disposition captured by the slot's claim when the layer's handler is still in
// place; forgets the claim either way. State::mutex held.
bool release_locked(SignalSlot& slot) {
    if (!slot.claimed.exchange(false)) return false;
    struct sigaction current {};
    sigaction(slot.signo, nullptr, &current);
    if (!is_ours(current)) return false;  // someone else's disposition stays
    sigaction(slot.signo, &slot.earlier, nullptr);
    return true;
}

// Keeps the mutex consistent across fork and leaves a child without routines, console thread,
// pipes or claims, its signals back with the dispositions the claims found.
void before_fork() { state().mutex.lock(); }
void after_fork_in_parent() { state().mutex.unlock(); }
void after_fork_in_child() {
    State& s = state();
    if (s.started) {
        for (SignalSlot& slot : slots) {
            release_locked(slot);
            slot.pending.store(0);
            slot.returned_to.store(0);
        }
        close_pipes();
        s.routines.clear();
        s.started = false;
    }
    s.mutex.unlock();
}

// Starts the console thread (console_thread_main) with waiting_mask. Returns 0 or -errno.
int start_console_thread(pthread_t& thread) {
    sigfillset(&waiting_mask);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&waiting_mask, fault);
    pthread_sigmask(SIG_SETMASK, &waiting_mask, &routine_mask);  // the new thread inherits it
    int const err = pthread_create(&thread, nullptr, console_thread_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &routine_mask, nullptr);
    return -err;
}

// Starts the console thread once per process (again in a forked child). State::mutex held.
bool ensure_console_started(State& s) {
    if (s.started) return true;
    int err = open_pipe(wake_read_fd, wake_write_fd);
    if (err == 0) err = open_pipe(returned_read_fd, returned_write_fd);
    pthread_t thread;
    if (err == 0) err = start_console_thread(thread);
    if (err != 0) {
        close_pipes();
        platform::fail_errno(err);
        return false;
    }
    pthread_setname_np(thread, "torvane-console");
    pthread_detach(thread);

    if (!s.atfork_registered) {
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        s.atfork_registered = true;
    }
    owner_pid.store(getpid());
    s.started = true;
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (routine == nullptr || !add) return platform::fail_code(ERROR_INVALID_PARAMETER);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (PHANDLER_ROUTINE known : s.routines) {
        if (known == routine) return TRUE;
    }
    if (!ensure_console_started(s)) return FALSE;
    s.routines.insert(s.routines.begin(), routine);
    return TRUE;
}

}  // namespace torvane::win

namespace torvane::platform {

using win::slot_for;
using win::SignalSlot;

bool claim_console_signal(int signo) {
    SignalSlot* slot = slot_for(signo);
    if (slot == nullptr) return false;
    win::State& s = win::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    if (win::is_ignored(current)) return false;
    if (win::is_ours(current)) return true;  // still in place: the capture it has stays
    if (!win::ensure_console_started(s)) return false;

    struct sigaction ours {};
    ours.sa_sigaction = win::on_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    // The signals of the slots wait while the handler runs, so that one of them never lands
    // inside the handler of another that has not counted itself yet: the console thread would
    // dispatch the later signal first (a Ctrl+C followed by a SIGTERM would end the process
    // by the SIGTERM without the Ctrl+C's routines).
    sigemptyset(&ours.sa_mask);
    for (const win::SignalSlot& other : win::slots) sigaddset(&ours.sa_mask, other.signo);
    // The disposition captured is the one this call replaces, in case it changed since the look.
    struct sigaction replaced {};
    sigaction(signo, &ours, &replaced);
    if (win::is_ignored(replaced)) {
        sigaction(signo, &replaced, nullptr);
        return false;
    }
    slot->earlier = replaced;
    slot->claimed.store(true);
    return true;
}

bool release_console_signal(int signo) {
    SignalSlot* slot = slot_for(signo);
    if (slot == nullptr) return false;
    std::lock_guard<std::mutex> lock(win::state().mutex);
    return win::release_locked(*slot);
}

}  // namespace torvane::platform
