"""Letting go of everything, seen from outside: cleanup(), console events and the end of the
process, each in child processes of their own (lifecycle_child.py), each with a timeout."""

import ctypes
import json
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import pattern

CHILD = str(Path(__file__).with_name("lifecycle_child.py"))
TIMEOUT = 30  # seconds per child; a hang fails the test instead of stalling the suite
DATA_SIZE = 8 << 20

NOT_OPEN = "ValueError('File not open.',)"
INTERRUPTED = "KeyboardInterrupt('interrupted',)"
READ_SETTLED = {"bytes 1048576", "OSError(995, 'I/O operation failed')"}


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("lifecycle") / "data.bin"
    path.write_bytes(pattern(DATA_SIZE))
    return str(path)


def start_child(scenario, data_file, **env):
    return subprocess.Popen([sys.executable, CHILD, scenario, data_file], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, **env})


def finish(child, deadline=None):
    """Waits for `child` until `deadline` (time.monotonic(); by default TIMEOUT from now) and
    returns (returncode, stdout, stderr). A child still running then is killed."""
    if deadline is None:
        deadline = time.monotonic() + TIMEOUT
    try:
        stdout, stderr = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{child.args} did not end within {TIMEOUT} s")
    return child.returncode, stdout, stderr


def finish_all(children):
    """finish() for children started together: one deadline for all of them."""
    deadline = time.monotonic() + TIMEOUT
    try:
        return [finish(child, deadline) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


def child_report(scenario, data_file, **env):
    """Runs a reporting scenario that must end normally, and returns what it reported."""
    returncode, stdout, stderr = finish(start_child(scenario, data_file, **env))
    assert (returncode, stderr) == (0, ""), stdout
    return json.loads(stdout.splitlines()[-1])


def all_not_open(operations):
    return {**{name: NOT_OPEN for name in operations if name != "fileno"}, "fileno": -1}


# ---- cleanup() -----------------------------------------------------------------------------

def test_cleanup_twice_then_files_opened_before_are_gone(data_file):
    facts = child_report("cleanup_twice", data_file)
    assert (facts["first"], facts["second"]) == ("None", "None")
    assert facts["close"] == "None"
    assert facts["operations"] == all_not_open(facts["operations"])
    assert facts["config"] == 65536  # the configuration outlives cleanup()


def test_cleanup_before_any_file_was_opened(data_file):
    assert child_report("cleanup_before_any_file", data_file) == {"result": "None", "again": "None"}


def test_cleanup_settles_every_read_in_flight(data_file):
    # Hunts futures left pending for ever when cleanup() stops the engine with their results
    # (or their cancellations) queued for the loop.
    facts = child_report("cleanup_in_flight", data_file)
    assert facts["reads"] and set(facts["reads"]) <= READ_SETTLED, facts["reads"]
    assert facts["close"] == "None"
    assert facts["operations"] == all_not_open(facts["operations"])
    assert facts["descriptors_left"] == 0


@pytest.mark.parametrize("let_go", ["close", "cleanup"])
def test_a_write_waiting_on_a_fifo_settles_when_its_file_is_let_go(data_file, let_go):
    # Hunts a transfer that nothing stops once it waits in a system call (a pool worker's
    # write to a FIFO nobody reads): close() or cleanup() must settle its future as aborted.
    assert child_report("let_go_of_a_waiting_fifo_write", data_file, LET_GO=let_go) == {
        "let_go": "None", "write": "OSError(995, 'I/O operation failed')"}


def test_cleanup_after_a_loop_closed_with_deferred_results(data_file):
    assert child_report("cleanup_after_a_loop_closed_with_deferred_results", data_file) == {
        "unsettled_after_first_loop": True, "second_loop_reads": [4096], "cleanup": "None"}


def test_opening_after_cleanup_is_refused_and_leaks_nothing(data_file):
    facts = child_report("open_after_cleanup", data_file)
    refused = "RuntimeError('the completion engine is not running (cleanup() was called or it failed to start)',)"
    assert facts == {
        "by_path": refused,
        "owns_fd=False": refused,
        "owns_fd=False closed": False,
        # Handed over, the descriptor went with the reopen, before the engine refused.
        "owns_fd=True": refused,
        "owns_fd=True closed": True,
        "fds_unchanged": True,
        "x+b new": refused,
        "wb new": refused,
        "wb existing": refused,
        "wb adopted": refused,
        "created": False,
        "size": DATA_SIZE,
    }


# ---- console events ------------------------------------------------------------------------
# torvane acts on SIGINT, SIGQUIT, SIGHUP and SIGTERM only while their disposition is the
# default one; a signal the program handles itself is the program's alone.

WORKING = {"read": "bytes 4", "read_at": "bytes 4", "readinto": "4", "write": "1", "write_at": "1",
           "seek": "1", "tell": "1", "truncate": "None", "flush": "None"}
FULL_READ = "bytes 1048576"


def wait_for_ready(child, deadline):
    """Reads the child's output up to its "ready" line, byte by byte so that the rest stays in
    the pipe for finish(). A child that ends or stays silent fails the test."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([child.stdout], [], [], max(0.0, deadline - time.monotonic()))
        byte = os.read(child.stdout.fileno(), 1) if ready else b""
        if not byte:
            child.kill()
            pytest.fail(f"{child.args} never became ready: {line!r} {finish(child)}")
        line += byte
    assert line == b"ready\n", line


def signalled(scenario, data_file, signame, **env):
    """Starts `scenario` with SIGNAL=`signame`, sends it that signal once it is ready, and
    returns finish()."""
    child = start_child(scenario, data_file, SIGNAL=signame, **env)
    wait_for_ready(child, time.monotonic() + TIMEOUT)
    child.send_signal(getattr(signal, signame))
    return finish(child)


def assert_still_working(facts, descriptors):
    assert facts["reads"] == [FULL_READ]
    assert {name: facts["operations"][name] for name in WORKING} == WORKING
    assert facts["operations"]["fileno"] >= 0
    assert facts["new_file"] == ["bytes 4", "1"]
    assert facts["descriptors"] == descriptors


@pytest.mark.parametrize("before", ["", "asyncio.run", "add_signal_handler", "signal.signal"])
def test_interrupt_refuses_reads_and_writes_from_then_on(data_file, before):
    # SIGINT with Python's default handler, also once the program took SIGINT and gave it back
    # (asyncio.run() does on its way out): the engine is interrupted, and KeyboardInterrupt
    # still reaches the main thread.
    facts = child_report("interrupt", data_file, BEFORE=before)
    assert facts["main_thread_saw"] == "KeyboardInterrupt"
    for opened in ("opened before", "opened after"):
        operations = facts[opened]
        for name in ("read", "read_at", "write", "write_at"):
            assert operations[name] == INTERRUPTED, (opened, name)
        # Everything else still works, readinto included.
        assert operations["readinto"] == "4", opened
        assert (operations["seek"], operations["tell"]) == ("1", "1"), opened
        assert (operations["truncate"], operations["flush"]) == ("None", "None"), opened
        assert operations["fileno"] >= 0, opened


def test_interrupt_inside_asyncio_run_is_asyncios(data_file):
    # asyncio.run()'s own SIGINT handler cancels the main task; its finally block still reads,
    # writes and opens files, and asyncio.run() then raises KeyboardInterrupt.
    returncode, stdout, stderr = signalled("interrupt_in_asyncio_run", data_file, "SIGINT")
    assert (returncode, stderr) == (0, ""), stdout
    facts = json.loads(stdout.splitlines()[-1])
    assert (facts["main_task"], facts["asyncio.run"]) == ("cancelled", "KeyboardInterrupt")
    assert_still_working(facts, descriptors=1)


@pytest.mark.parametrize("how, signame", [
    ("signal before import", "SIGTERM"),
    ("signal before import", "SIGHUP"),
    ("signal before import", "SIGQUIT"),
    ("signal before import", "SIGINT"),
    ("signal after import", "SIGTERM"),
    ("add_signal_handler", "SIGTERM"),
    ("add_signal_handler", "SIGHUP"),
])
def test_a_signal_the_program_handles_leaves_its_files_alone(data_file, how, signame):
    # The program's own handler starts a graceful shutdown: the reads in flight finish, files
    # opened before still read and write, new files open, and nothing was closed.
    returncode, stdout, stderr = signalled("own_handler", data_file, signame, HOW=how)
    assert (returncode, stderr) == (0, ""), stdout
    assert_still_working(json.loads(stdout.splitlines()[-1]), descriptors=4)


IN_CLOSE = 0x08 | 0x10  # IN_CLOSE_WRITE | IN_CLOSE_NOWRITE


class CloseWatch:
    """The order in which files are closed, seen through inotify."""

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.paths = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), IN_CLOSE)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.paths[wd] = path

    def closes(self):
        """The paths closed since the last call, in order."""
        closed = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return closed
            offset = 0
            while offset < len(data):
                wd, mask, _, name_length = struct.unpack_from("iIII", data, offset)
                offset += 16 + name_length
                if mask & IN_CLOSE:
                    closed.append(self.paths[wd])

    def close(self):
        os.close(self.fd)


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGHUP", "SIGQUIT"])
def test_default_disposition_ends_the_process_by_its_signal(data_file, tmp_path, signame):
    # SIGTERM and SIGHUP close every file first: each watched file's close comes before the
    # kernel closes the two markers as the process ends, one opened before the watched files
    # and one after them (the kernel closes a dying process's descriptors in order, one way
    # round or the other). SIGQUIT marks the engine interrupted and goes on to its default.
    watched = [tmp_path / f"watched{i}" for i in range(4)]
    markers = [tmp_path / "first_marker", tmp_path / "last_marker"]
    for path in watched + markers:
        path.write_bytes(b"x" * 4096)
    watch = CloseWatch(watched + markers)
    try:
        child = start_child("close_event", str(tmp_path), IN_FLIGHT_FILE=data_file)
        wait_for_ready(child, time.monotonic() + TIMEOUT)
        watch.closes()  # whatever opening them closed
        child.send_signal(getattr(signal, signame))
        returncode, stdout, stderr = finish(child)
        closes = watch.closes()
    finally:
        watch.close()
    assert returncode == -getattr(signal, signame), (stdout, stderr)
    assert (stdout, stderr) == ("", "")
    assert sorted(closes) == sorted(watched + markers), closes
    if signame != "SIGQUIT":
        assert set(closes[:4]) == set(watched), closes


def test_close_events_at_random_moments_end_every_process_by_its_signal(data_file):
    # Hunts the program running on between the first close and the end of the process: it
    # meets closed files, and its traceback and exit status 1 come before the signal's. Each
    # child keeps two loops busy with every kind of operation; the signals come at random.
    rng = random.Random()
    children = [start_child("busy_until_signalled", data_file) for _ in range(32)]
    try:
        deadline = time.monotonic() + TIMEOUT
        plan = []
        for child in children:
            wait_for_ready(child, deadline)
            plan.append((time.monotonic() + rng.uniform(0.0, 0.3), child, rng.choice([signal.SIGTERM, signal.SIGHUP])))
        for when, child, signum in sorted(plan, key=lambda step: step[0]):
            time.sleep(max(0.0, when - time.monotonic()))
            child.send_signal(signum)
        endings = finish_all(children)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()
    wanted = [-signum for _, _, signum in plan]
    assert [(returncode, stderr) for returncode, _, stderr in endings] == [(w, "") for w in wanted]


def test_set_signal_behaves_as_before_the_import(data_file):
    # The wrapper torvane puts in the place of _signal.signal keeps its signature, results,
    # errors and tracebacks.
    facts = child_report("set_signal_unchanged", data_file)
    assert facts["wrapped"]
    assert facts["after"] == facts["before"]


# ---- the end of the process without cleanup() -----------------------------------------------

@pytest.mark.parametrize("scenario, runs", [
    ("exit_in_flight", 50),          # sys.exit() in a loop with reads and writes in flight
    ("exit_several_loops", 10),      # three loops, each closed with I/O in flight
    ("exit_after_loop_closed", 10),  # results arriving for a closed loop
    ("exit_with_cleanup_at_exit", 10),
    ("exit_during_a_waiting_fifo_write", 10),  # a FIFO write nobody reads in flight
    ("exit_os_exit", 10),            # no exit hooks at all
])
def test_exit_without_cleanup_keeps_the_programs_status(data_file, scenario, runs):
    # Hunts hangs at exit, crashes of threads that outlive the interpreter, and errors printed
    # by deliveries to loops that are gone. The children run side by side.
    children = [start_child(scenario, data_file) for _ in range(runs)]
    for returncode, stdout, stderr in finish_all(children):
        assert (returncode, stderr) == (7, ""), stdout


@pytest.mark.parametrize("scenario", ["exit_daemon_loop", "exit_daemon_closing"])
def test_exit_while_a_daemon_thread_loop_is_busy(data_file, scenario):
    # The daemon thread stops wherever it stands when the interpreter ends, often inside a
    # close that waits with the interpreter lock released, or holding an AsyncFile that is
    # then never freed. Hunts crashes of that thread as it comes back, and leak reports.
    children = [start_child(scenario, data_file) for _ in range(20)]
    for returncode, stdout, stderr in finish_all(children):
        assert (returncode, stderr) == (7, ""), stdout


@pytest.mark.parametrize("wait_in", ["create_future", "call_soon"])
def test_exit_while_a_daemon_loop_waits_in_python_code_inside_a_call(data_file, wait_in):
    # The interpreter ends a daemon thread that takes the interpreter lock back while it
    # finalises, from wherever the thread stands: here in the loop's own Python code, called
    # from inside a read (create_future) or from inside the callback that hands the loop its
    # results (call_soon, scheduling the task's wake-up). That end must not crash the process.
    children = [start_child("exit_while_a_daemon_loop_waits_inside_a_call", data_file, WAIT_IN=wait_in)
                for _ in range(3)]
    for returncode, stdout, stderr in finish_all(children):
        assert (returncode, stderr) == (7, ""), stdout


def test_exception_escaping_main_prints_only_its_own_traceback(data_file):
    children = [start_child("exit_by_exception", data_file) for _ in range(10)]
    for returncode, _, stderr in finish_all(children):
        assert returncode == 1
        assert stderr.count("Traceback") == 1, stderr
        assert stderr.endswith("LookupError: escaped from main\n"), stderr
