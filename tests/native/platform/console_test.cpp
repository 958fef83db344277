// tests/native/platform/console_test.cpp: console control events: real signals sent to a child
// process (console_child) that adds handler routines, judged by what it reports and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/win32.h"

namespace {

using namespace torvane::win;
using Clock = std::chrono::steady_clock;

// Only catches hangs: a child that works answers in milliseconds.
constexpr auto child_deadline = std::chrono::seconds(30);

std::string child_program() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "console_child").string();
}

// How a child process ended.
struct Ending {
    bool hung = false;
    int exit_code = -1;    // when it exited
    int signal = 0;        // when a signal ended it
};

std::ostream& operator<<(std::ostream& out, const Ending& ending) {
    if (ending.hung) return out << "hung (killed after the deadline)";
    if (ending.signal != 0) return out << "ended by signal " << ending.signal << " (" << strsignal(ending.signal) << ")";
    return out << "exited with " << ending.exit_code;
}

// console_child run with its standard output on a pipe read line by line. Killed if still
// running when destroyed, so that a failed assertion never leaves a process behind.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& args) : deadline_(Clock::now() + child_deadline) {
        std::string const program = child_program();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = fork();
        if (pid_ == 0) {
            // Give the child known dispositions and mask whatever the test runner was started
            // with (a background job starts with SIGINT and SIGQUIT ignored), and no stray
            // descriptors, so that it reports only what the layer did.
            for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(signo, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int const null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close_range(3, UINT_MAX, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_fd_ = out[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }

    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // Reads until the child has printed `line`; false on end of output or the deadline.
    bool wait_for_line(const std::string& line) {
        while (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) {
            if (!read_more()) return false;
        }
        return true;
    }

    // Reads until the child has printed `expected`, or something else, or stopped printing.
    void wait_for_transcript(const std::vector<std::string>& expected) {
        while (lines_.size() < expected.size() && std::equal(lines_.begin(), lines_.end(), expected.begin())) {
            if (!read_more()) return;
        }
    }

    void send(int signo) { ASSERT_EQ(kill(pid_, signo), 0) << strerror(errno); }

    // Reads the rest of the output and reaps the child.
    Ending finish() {
        Ending ending;
        while (read_more()) {
        }
        if (Clock::now() >= deadline_) {
            ending.hung = true;
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) ending.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
        return ending;
    }

  private:
    // One read of the pipe, split into lines. False on end of output or when the deadline passed.
    bool read_more() {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{out_fd_, POLLIN, 0};
        int const ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char buffer[512];
        ssize_t const got = read(out_fd_, buffer, sizeof buffer);
        if (got <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
            lines_.push_back(partial_.substr(0, end));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    Clock::time_point deadline_;
    std::string partial_;
    std::vector<std::string> lines_;
};

// One scenario: the child's set-up, the signal under test, the transcript up to that point,
// and, when the child survives the signal, a finishing signal that must end it through the
// same console thread. Since that thread handles one delivery completely before the next, the
// finisher also proves that nothing more came of the signal under test.
// The child writes "routine <index> <event> <thread>" for each routine call and
// "earlier <signal> [from <sender pid>] <thread>" for each call of an earlier handler; <thread>
// is "main", "console" (the thread of the first routine call) or "other". Routines belong on
// the console thread; an earlier handler belongs, in signal context, on the main thread, where
// the kernel prefers to deliver a signal sent to the child, as it would run without the layer.
struct EventCase {
    const char* name;
    std::vector<std::string> args;
    int signal;
    std::vector<std::string> lines;  // the whole transcript until the finisher; "{sender}" is this process
    int finisher;                    // 0: the signal under test ends the child
    std::vector<std::string> finisher_lines;
    int ends_by;
};

void PrintTo(const EventCase& c, std::ostream* out) {
    *out << c.name << ": console_child";
    for (const std::string& arg : c.args) *out << ' ' << arg;
    *out << ", signal " << c.signal << ", finisher " << c.finisher;
}

std::string with_sender(std::string line) {
    std::string const placeholder = "{sender}";
    if (std::size_t at = line.find(placeholder); at != std::string::npos) {
        line.replace(at, placeholder.size(), std::to_string(getpid()));
    }
    return line;
}

class ConsoleEvents : public testing::TestWithParam<EventCase> {};

// Hunts events that reach the wrong code, the wrong thread or the wrong earlier disposition,
// and processes that end (or survive) differently from the way the routine's answer requires.
TEST_P(ConsoleEvents, RoutineThenEarlierDisposition) {
    const EventCase& c = GetParam();
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(with_sender(line));

    ChildProcess child(c.args);
    ASSERT_TRUE(child.wait_for_line("ready")) << testing::PrintToString(child.lines());
    child.send(c.signal);
    if (c.finisher != 0) {
        child.wait_for_transcript(expected);
        ASSERT_EQ(child.lines(), expected) << "before the finisher";
        child.send(c.finisher);
        for (const std::string& line : c.finisher_lines) expected.push_back(with_sender(line));
    }
    Ending const ending = child.finish();
    EXPECT_EQ(child.lines(), expected);
    EXPECT_FALSE(ending.hung) << ending;
    EXPECT_EQ(ending.signal, c.ends_by) << ending;
}

std::string case_name(const testing::TestParamInfo<EventCase>& info) { return info.param.name; }

const std::vector<std::string> ended_by_shutdown{"routine 0 6 console"};
const std::vector<std::string> ended_by_close{"routine 0 2 console"};

INSTANTIATE_TEST_SUITE_P(
    Routing, ConsoleEvents,
    testing::Values(
        // CTRL_C_EVENT
        EventCase{"CtrlCFalseDefault", {"--routines", "false"}, SIGINT, {"ready", "routine 0 0 console"}, 0, {}, SIGINT},
        EventCase{"CtrlCFalseFunction", {"--earlier", "INT=function", "--routines", "false"}, SIGINT,
                  {"ready", "routine 0 0 console", "earlier 2 main"}, SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"CtrlCFalseSiginfo", {"--earlier", "INT=siginfo", "--routines", "false"}, SIGINT,
                  {"ready", "routine 0 0 console", "earlier 2 from {sender} main"}, SIGTERM, ended_by_shutdown,
                  SIGTERM},
        EventCase{"CtrlCTrueDefault", {"--routines", "true"}, SIGINT, {"ready", "routine 0 0 console"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        EventCase{"CtrlCTrueFunction", {"--earlier", "INT=function", "--routines", "true"}, SIGINT,
                  {"ready", "routine 0 0 console"}, SIGTERM, ended_by_shutdown, SIGTERM},
        // CTRL_BREAK_EVENT
        EventCase{"CtrlBreakFalseDefault", {"--routines", "false"}, SIGQUIT, {"ready", "routine 0 1 console"}, 0, {},
                  SIGQUIT},
        EventCase{"CtrlBreakFalseFunction", {"--earlier", "QUIT=function", "--routines", "false"}, SIGQUIT,
                  {"ready", "routine 0 1 console", "earlier 3 main"}, SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"CtrlBreakTrueDefault", {"--routines", "true"}, SIGQUIT, {"ready", "routine 0 1 console"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        // CTRL_CLOSE_EVENT: TRUE means the files are closed; the earlier disposition still runs.
        EventCase{"CloseTrueDefault", {"--routines", "true"}, SIGHUP, {"ready", "routine 0 2 console"}, 0, {}, SIGHUP},
        EventCase{"CloseFalseDefault", {"--routines", "false"}, SIGHUP, {"ready", "routine 0 2 console"}, 0, {}, SIGHUP},
        EventCase{"CloseTrueFunction", {"--earlier", "HUP=function", "--routines", "true"}, SIGHUP,
                  {"ready", "routine 0 2 console", "earlier 1 main"}, SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"CloseFalseFunction", {"--earlier", "HUP=function", "--routines", "false"}, SIGHUP,
                  {"ready", "routine 0 2 console", "earlier 1 main"}, SIGTERM, ended_by_shutdown, SIGTERM},
        // CTRL_SHUTDOWN_EVENT
        EventCase{"ShutdownTrueDefault", {"--routines", "true"}, SIGTERM, {"ready", "routine 0 6 console"}, 0, {},
                  SIGTERM},
        EventCase{"ShutdownFalseDefault", {"--routines", "false"}, SIGTERM, {"ready", "routine 0 6 console"}, 0, {},
                  SIGTERM},
        EventCase{"ShutdownTrueSiginfo", {"--earlier", "TERM=siginfo", "--routines", "true"}, SIGTERM,
                  {"ready", "routine 0 6 console", "earlier 15 from {sender} main"}, SIGHUP, ended_by_close, SIGHUP},
        // Signals ignored when the routine was added stay ignored.
        EventCase{"CloseIgnored", {"--earlier", "HUP=ignore", "--routines", "true"}, SIGHUP, {"ready"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        EventCase{"CtrlCIgnored", {"--earlier", "INT=ignore", "--routines", "false"}, SIGINT, {"ready"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        // Several routines: the newest runs first; FALSE passes the event to the one before.
        EventCase{"ChainNewestFirst", {"--earlier", "INT=function", "--routines", "true,false"}, SIGINT,
                  {"ready", "routine 1 0 console", "routine 0 0 console"}, SIGTERM,
                  {"routine 1 6 console", "routine 0 6 console"}, SIGTERM},
        EventCase{"ChainStopsAtTrue", {"--earlier", "INT=function", "--routines", "false,true"}, SIGINT,
                  {"ready", "routine 1 0 console"}, SIGTERM, {"routine 1 6 console"}, SIGTERM},
        EventCase{"ChainAllFalse", {"--earlier", "INT=function", "--routines", "false,false,false"}, SIGINT,
                  {"ready", "routine 2 0 console", "routine 1 0 console", "routine 0 0 console", "earlier 2 main"},
                  SIGTERM, {"routine 2 6 console", "routine 1 6 console", "routine 0 6 console"}, SIGTERM},
        // The thread that took the signal is gone when the earlier handler is due: the console
        // thread calls it itself.
        EventCase{"ReceiverGoneEarlierOnConsoleThread",
                  {"--earlier", "INT=function", "--routines", "false", "--int-receiver-exits"}, SIGINT,
                  {"ready", "routine 0 0 console", "earlier 2 console"}, SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"AddedTwiceRunsOnce", {"--earlier", "INT=function", "--routines", "false", "--add-twice"}, SIGINT,
                  {"ready", "routine 0 0 console", "earlier 2 main"}, SIGTERM, ended_by_shutdown, SIGTERM}),
    case_name);

// Claims: a signal raises events only while claimed, and is passed on to what its latest claim
// found in place. Without claim steps the child claims all four signals; with them, each step
// prints its outcome before "ready".
INSTANTIATE_TEST_SUITE_P(
    Claims, ConsoleEvents,
    testing::Values(
        EventCase{"UnclaimedSignalRaisesNoEvent", {"--routines", "true", "--claim", "TERM"}, SIGINT,
                  {"claim TERM 1", "ready"}, 0, {}, SIGINT},
        EventCase{"ClaimCapturesWhatIsInPlaceThen",
                  {"--routines", "false", "--set", "INT=function", "--claim", "INT", "--claim", "TERM"}, SIGINT,
                  {"set INT=function", "claim INT 1", "claim TERM 1", "ready", "routine 0 0 console", "earlier 2 main"},
                  SIGTERM, ended_by_shutdown, SIGTERM},
        // The program takes the signal: it is theirs alone until claimed again.
        EventCase{"ReplacedAfterClaimRaisesNoEvent",
                  {"--routines", "true", "--claim", "INT", "--claim", "TERM", "--set", "INT=function"}, SIGINT,
                  {"claim INT 1", "claim TERM 1", "set INT=function", "ready", "earlier 2 main"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        // The program restores the default and the layer claims again: the default is what the
        // event goes on to, not the handler of the first capture.
        EventCase{"ReclaimCapturesAfresh",
                  {"--earlier", "INT=function", "--routines", "false", "--claim", "INT", "--set", "INT=default",
                   "--claim", "INT"},
                  SIGINT, {"claim INT 1", "set INT=default", "claim INT 1", "ready", "routine 0 0 console"}, 0, {},
                  SIGINT},
        // A second claim must not capture the layer's own handler as the earlier disposition.
        EventCase{"ClaimTwiceKeepsTheFirstCapture",
                  {"--earlier", "INT=function", "--routines", "false", "--claim", "INT", "--claim", "INT", "--claim",
                   "TERM"},
                  SIGINT, {"claim INT 1", "claim INT 1", "claim TERM 1", "ready", "routine 0 0 console", "earlier 2 main"},
                  SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"ClaimOfIgnoredSignalRefused", {"--earlier", "HUP=ignore", "--routines", "true", "--claim", "HUP",
                                                  "--claim", "TERM"},
                  SIGHUP, {"claim HUP 0", "claim TERM 1", "ready"}, SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"ReleaseRestoresTheCapture",
                  {"--earlier", "INT=function", "--routines", "true", "--claim", "INT", "--claim", "TERM", "--release",
                   "INT"},
                  SIGINT, {"claim INT 1", "claim TERM 1", "release INT 1", "ready", "earlier 2 main"}, SIGTERM,
                  ended_by_shutdown, SIGTERM},
        EventCase{"ReleaseLeavesALaterDisposition",
                  {"--routines", "true", "--claim", "INT", "--claim", "TERM", "--set", "INT=function", "--release",
                   "INT"},
                  SIGINT, {"claim INT 1", "claim TERM 1", "set INT=function", "release INT 0", "ready", "earlier 2 main"},
                  SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"ReleaseOfUnclaimedSignalChangesNothing",
                  {"--routines", "true", "--claim", "TERM", "--release", "INT"}, SIGINT,
                  {"claim TERM 1", "release INT 0", "ready"}, 0, {}, SIGINT}),
    case_name);

// Processes made while the layer runs: a fork keeps neither routines nor a share of the wake
// pipe (its own SIGTERM ends it, and the parent's console thread still serves the parent), and
// a program started from a routine inherits no descriptor and no blocked signal of the layer,
// also when it is started without the atfork hooks.
INSTANTIATE_TEST_SUITE_P(
    Children, ConsoleEvents,
    testing::Values(
        EventCase{"ForkRestoresEarlierDispositions",
                  {"--earlier", "INT=function", "--routines", "true", "--fork-probe", "libc"}, SIGINT,
                  {"fork-child INT=function TERM=default", "fork-child ended by signal 15", "ready",
                   "routine 0 0 console"},
                  SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"ForkBeforeAtforkHooksKeepsSignalsToItself",
                  {"--earlier", "INT=function", "--routines", "true", "--fork-probe", "raw"}, SIGINT,
                  {"fork-child INT=layer TERM=layer", "fork-child ended by signal 15", "ready", "routine 0 0 console"},
                  SIGTERM, ended_by_shutdown, SIGTERM},
        EventCase{"ForkExecFromRoutineInheritsNothing", {"--routines", "true", "--spawn-in-routine", "fork"}, SIGINT,
                  {"ready", "routine 0 0 console", "open-fds 0 blocked 0", "spawned exit 0"}, SIGTERM,
                  {"routine 0 6 console", "open-fds 0 blocked 0", "spawned exit 0"}, SIGTERM},
        EventCase{"PosixSpawnFromRoutineInheritsNothing",
                  {"--routines", "true", "--spawn-in-routine", "posix_spawn"}, SIGINT,
                  {"ready", "routine 0 0 console", "open-fds 0 blocked 0", "spawned exit 0"}, SIGTERM,
                  {"routine 0 6 console", "open-fds 0 blocked 0", "spawned exit 0"}, SIGTERM}),
    case_name);

// Hunts lost wake-ups, deadlocks between the handler and the console thread, and deliveries
// dispatched twice or passed on twice, under a burst of signals that the kernel partly merges
// and hands to whichever thread looks first, the console thread included.
TEST(ConsoleBurst, EveryDispatchedInterruptPassedOnOnce) {
    constexpr int burst_size = 500;
    ChildProcess child({"--earlier", "INT=function", "--routines", "false"});
    ASSERT_TRUE(child.wait_for_line("ready")) << testing::PrintToString(child.lines());
    for (int i = 0; i < burst_size; ++i) child.send(SIGINT);
    child.send(SIGTERM);
    Ending const ending = child.finish();
    EXPECT_FALSE(ending.hung) << ending;
    EXPECT_EQ(ending.signal, SIGTERM) << ending;

    int routine_calls = 0, earlier_calls = 0;
    std::vector<std::string> unexpected;
    for (std::size_t i = 1; i < child.lines().size(); ++i) {
        const std::string& line = child.lines()[i];
        if (line == "routine 0 0 console") {
            ++routine_calls;
        } else if (line == "earlier 2 main") {
            ++earlier_calls;
        } else if (line != "routine 0 6 console" || i + 1 != child.lines().size()) {
            unexpected.push_back(line);
        }
    }
    EXPECT_TRUE(unexpected.empty()) << testing::PrintToString(unexpected);
    EXPECT_GE(routine_calls, 1) << testing::PrintToString(child.lines());
    EXPECT_LE(routine_calls, burst_size);
    EXPECT_EQ(earlier_calls, routine_calls);
    ASSERT_FALSE(child.lines().empty());
    EXPECT_EQ(child.lines().back(), "routine 0 6 console");
}

// Calls refused before anything is installed.
struct RefusedCall {
    const char* name;
    PHANDLER_ROUTINE routine;
    BOOL add;
};

BOOL never_called(DWORD) { return FALSE; }

class ConsoleRefusals : public testing::TestWithParam<RefusedCall> {};

// Hunts a refused call that still takes over a signal of the test process.
TEST_P(ConsoleRefusals, InvalidParameterAndNothingInstalled) {
    const RefusedCall& c = GetParam();
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SetConsoleCtrlHandler(c.routine, c.add), FALSE) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleRefusals,
                         testing::Values(RefusedCall{"NullRoutine", nullptr, TRUE},
                                         RefusedCall{"RemoveRoutine", never_called, FALSE},
                                         RefusedCall{"RemoveNull", nullptr, FALSE}),
                         [](const testing::TestParamInfo<RefusedCall>& info) { return info.param.name; });

// Claims and releases refused without touching the test process: signals the layer does not
// watch, and a release of a signal never claimed.
struct RefusedClaim {
    const char* name;
    bool (*call)(int signo);
    int signo;
};

class ClaimRefusals : public testing::TestWithParam<RefusedClaim> {};

TEST_P(ClaimRefusals, FalseAndDispositionUnchanged) {
    const RefusedClaim& c = GetParam();
    struct sigaction before {};
    ASSERT_EQ(sigaction(c.signo, nullptr, &before), 0);
    EXPECT_FALSE(c.call(c.signo)) << c.name;
    struct sigaction after {};
    ASSERT_EQ(sigaction(c.signo, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Console, ClaimRefusals,
    testing::Values(RefusedClaim{"ClaimUnwatchedSignal", torvane::platform::claim_console_signal, SIGUSR1},
                    RefusedClaim{"ReleaseUnwatchedSignal", torvane::platform::release_console_signal, SIGUSR1},
                    RefusedClaim{"ReleaseNeverClaimed", torvane::platform::release_console_signal, SIGINT}),
    [](const testing::TestParamInfo<RefusedClaim>& info) { return info.param.name; });

}  // namespace
