// tests/native/platform/console_child/console_child.cpp: a process for the console event tests.
// It sets up earlier signal dispositions, adds handler routines, claims signals, prints
// "ready", and reports on standard output, one line per write, what the routines and earlier
// handlers saw. The test sends it real signals and judges the transcript and how the process
// ended.
//
//   console_child [--earlier SIG=KIND]... [--routines true,false,...] [--add-twice]
//                 [--claim SIG | --release SIG | --set SIG=KIND]... [--fork-probe libc|raw]
//                 [--spawn-in-routine fork|posix_spawn] [--int-receiver-exits]
//   console_child --count-fds
// SIG is INT, QUIT, HUP or TERM; KIND is default, ignore, function or siginfo. --earlier sets a
// disposition before the routines are added. Routine i returns the i-th value; routines are
// added in order. Then the claim steps run in the order given, each printing its outcome
// ("claim INT 1", "release TERM 0", "set INT=function"); without any, all four signals are
// claimed silently, as a program that leaves them to the layer does.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/win32.h"

namespace {

using torvane::win::BOOL;
using torvane::win::DWORD;

// A line built and written without allocation, as the earlier handlers may run in signal
// context.
class Line {
  public:
    Line& operator<<(const char* text) {
        while (*text != '\0' && used_ < sizeof(text_) - 1) text_[used_++] = *text++;
        return *this;
    }
    Line& operator<<(long value) {
        char digits[24];
        int n = 0;
        bool const negative = value < 0;
        unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) *this << "-";
        while (n > 0 && used_ < sizeof(text_) - 1) text_[used_++] = digits[--n];
        return *this;
    }
    ~Line() {
        text_[used_++] = '\n';
        [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text_, used_);
    }

  private:
    char text_[160];
    std::size_t used_ = 0;
};

pid_t main_thread_id;
std::atomic<pid_t> routine_thread_id{0};  // the thread of the first routine call

// "main", "console" (the thread routines run on) or "other".
const char* thread_tag() {
    pid_t const self = gettid();
    if (self == main_thread_id) return "main";
    return self == routine_thread_id.load() ? "console" : "other";
}

void earlier_function(int signo) { Line() << "earlier " << long{signo} << " " << thread_tag(); }

void earlier_siginfo(int signo, siginfo_t* info, void*) {
    Line() << "earlier " << long{signo} << " from " << long{info->si_pid} << " " << thread_tag();
}

struct NamedSignal {
    const char* name;
    int signo;
};
constexpr NamedSignal named_signals[] = {{"INT", SIGINT}, {"QUIT", SIGQUIT}, {"HUP", SIGHUP}, {"TERM", SIGTERM}};

int signal_named(std::string_view name) {
    for (const NamedSignal& s : named_signals) {
        if (name == s.name) return s.signo;
    }
    Line() << "unknown signal name";
    std::exit(2);
}

// "SIG=KIND" split at its '='.
std::pair<std::string_view, std::string_view> split_setting(std::string_view setting) {
    std::size_t const eq = setting.find('=');
    if (eq == std::string_view::npos) {
        Line() << "expected SIG=KIND";
        std::exit(2);
    }
    return {setting.substr(0, eq), setting.substr(eq + 1)};
}

void set_earlier(int signo, std::string_view kind) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (kind == "default") {
        action.sa_handler = SIG_DFL;
    } else if (kind == "ignore") {
        action.sa_handler = SIG_IGN;
    } else if (kind == "function") {
        action.sa_handler = earlier_function;
    } else if (kind == "siginfo") {
        action.sa_sigaction = earlier_siginfo;
        action.sa_flags = SA_SIGINFO;
    } else {
        Line() << "unknown disposition kind";
        std::exit(2);
    }
    sigaction(signo, &action, nullptr);
}

const char* disposition_kind(int signo) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    if (current.sa_handler == SIG_DFL) return "default";
    if (current.sa_handler == SIG_IGN) return "ignore";
    if (current.sa_handler == earlier_function) return "function";
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == earlier_siginfo) return "siginfo";
    return "layer";
}

std::string self_path;
std::string_view spawn_in_routine;  // empty, "fork" or "posix_spawn"

// Runs this program with --count-fds from the routine's thread and reports how it ended.
// posix_spawn starts the child without running the C library's atfork hooks.
void spawn_fd_counter() {
    char count_fds_flag[] = "--count-fds";
    char* const argv[] = {self_path.data(), count_fds_flag, nullptr};
    pid_t pid = -1;
    if (spawn_in_routine == "posix_spawn") {
        if (posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    } else {
        pid = fork();
        if (pid == 0) {
            execv(self_path.c_str(), argv);
            _exit(127);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Line() << "spawned exit " << long{WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// With --int-receiver-exits, SIGINT is blocked everywhere but in this thread, which ends once
// it has taken one; routine 0 joins it, so the thread is gone when the routine returns.
std::thread int_receiver;

void receive_one_int() {
    // Unblocks and waits in one step: a SIGINT sent before this point waits for it.
    sigset_t all_but_int;
    pthread_sigmask(SIG_BLOCK, nullptr, &all_but_int);
    sigdelset(&all_but_int, SIGINT);
    sigsuspend(&all_but_int);
}

constexpr int max_routines = 3;
BOOL routine_results[max_routines];

template <int Index>
BOOL routine(DWORD event) {
    pid_t unset = 0;
    routine_thread_id.compare_exchange_strong(unset, gettid());
    Line() << "routine " << long{Index} << " " << long{event} << " " << thread_tag();
    if (Index == 0 && !spawn_in_routine.empty()) spawn_fd_counter();
    if (Index == 0 && event == torvane::win::CTRL_C_EVENT && int_receiver.joinable()) int_receiver.join();
    return routine_results[Index];
}

constexpr torvane::win::PHANDLER_ROUTINE all_routines[max_routines] = {routine<0>, routine<1>, routine<2>};

void add_routine(int index) {
    if (!torvane::win::SetConsoleCtrlHandler(all_routines[index], torvane::win::TRUE)) {
        Line() << "SetConsoleCtrlHandler failed " << long{torvane::win::GetLastError()};
        std::exit(3);
    }
}

// What a fork of this process (no exec) finds: its dispositions, then whether a SIGTERM it
// sends itself ends it by that signal rather than travelling to this process's console thread.
// A raw fork system call skips the C library's atfork hooks, as a signal arriving before those
// hooks ran would.
void probe_fork(bool raw) {
    pid_t const pid = raw ? static_cast<pid_t>(syscall(SYS_fork)) : fork();
    if (pid == 0) {
        alarm(30);  // never outlive a test that went wrong
        Line() << "fork-child INT=" << disposition_kind(SIGINT) << " TERM=" << disposition_kind(SIGTERM);
        kill(getpid(), SIGTERM);
        for (;;) pause();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Line() << "fork-child ended by signal " << long{WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Descriptors beyond the standard three and how many of the watched signals are blocked:
// a child started from a process using the layer should inherit neither.
int count_fds() {
    int open_fds = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 4;
    while (dirent* entry = readdir(dir)) {
        int const fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) ++open_fds;
    }
    closedir(dir);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    for (const NamedSignal& s : named_signals) blocked += sigismember(&mask, s.signo);
    Line() << "open-fds " << long{open_fds} << " blocked " << long{blocked};
    return 0;
}

}  // namespace

// One claim step: --claim, --release or --set, with its argument.
struct ClaimStep {
    std::string_view option;
    std::string_view argument;
};

void run_claim_step(const ClaimStep& step) {
    std::string line(step.option.substr(2));
    line.append(" ").append(step.argument);
    if (step.option == "--set") {
        auto const [name, kind] = split_setting(step.argument);
        set_earlier(signal_named(name), kind);
        Line() << line.c_str();
        return;
    }
    int const signo = signal_named(step.argument);
    bool const done = step.option == "--claim" ? torvane::platform::claim_console_signal(signo)
                                               : torvane::platform::release_console_signal(signo);
    Line() << line.c_str() << (done ? " 1" : " 0");
}

int main(int argc, char** argv) {
    main_thread_id = gettid();
    self_path = argv[0];
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--count-fds") return count_fds();

    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action would dump one
    alarm(120);                         // never outlive a test that went wrong

    int routine_count = 0;
    bool add_twice = false, int_receiver_exits = false;
    std::string_view fork_probe;
    std::vector<ClaimStep> claim_steps;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (arg == "--earlier" && i + 1 < args.size()) {
            auto const [name, kind] = split_setting(args[++i]);
            set_earlier(signal_named(name), kind);
        } else if (arg == "--routines" && i + 1 < args.size()) {
            std::string_view list = args[++i];
            while (!list.empty() && routine_count < max_routines) {
                std::size_t const comma = list.find(',');
                routine_results[routine_count++] = list.substr(0, comma) == "true";
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        } else if ((arg == "--claim" || arg == "--release" || arg == "--set") && i + 1 < args.size()) {
            claim_steps.push_back({arg, args[++i]});
        } else if (arg == "--add-twice") {
            add_twice = true;
        } else if (arg == "--fork-probe" && i + 1 < args.size()) {
            fork_probe = args[++i];
        } else if (arg == "--int-receiver-exits") {
            int_receiver_exits = true;
        } else if (arg == "--spawn-in-routine" && i + 1 < args.size()) {
            spawn_in_routine = args[++i];
        } else {
            Line() << "unknown argument";
            return 2;
        }
    }

    if (int_receiver_exits) {
        // Blocked here before the layer starts its thread, so that only the receiver takes it.
        sigset_t just_int;
        sigemptyset(&just_int);
        sigaddset(&just_int, SIGINT);
        pthread_sigmask(SIG_BLOCK, &just_int, nullptr);
        int_receiver = std::thread(receive_one_int);
    }
    for (int i = 0; i < routine_count; ++i) add_routine(i);
    if (add_twice) add_routine(0);
    if (claim_steps.empty()) {
        for (const NamedSignal& s : named_signals) torvane::platform::claim_console_signal(s.signo);
    }
    for (const ClaimStep& step : claim_steps) run_claim_step(step);
    if (!fork_probe.empty()) probe_fork(fork_probe == "raw");
    Line() << "ready";
    for (;;) pause();
}
