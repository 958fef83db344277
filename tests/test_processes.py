"""Letting go of everything, seen from outside: cleanup(), console events and the end of the
process, each in child processes of their own (lifecycle_child.py), each with a timeout."""

import json
import os
import signal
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
    }


# ---- console events ------------------------------------------------------------------------

@pytest.mark.parametrize("signame, main_thread_saw", [
    ("SIGINT", "KeyboardInterrupt"),  # Python's own handler, passed the event on
    ("SIGQUIT", "SIGQUIT"),           # a Python handler installed before the import
])
def test_interrupt_refuses_reads_and_writes_from_then_on(data_file, signame, main_thread_saw):
    facts = child_report("interrupt", data_file, SIGNAL=signame)
    assert facts["main_thread_saw"] == main_thread_saw
    for opened in ("opened before", "opened after"):
        operations = facts[opened]
        for name in ("read", "read_at", "write", "write_at"):
            assert operations[name] == INTERRUPTED, (opened, name)
        # Everything else still works, readinto included.
        assert operations["readinto"] == "4", opened
        assert (operations["seek"], operations["tell"]) == ("1", "1"), opened
        assert (operations["truncate"], operations["flush"]) == ("None", "None"), opened
        assert operations["fileno"] >= 0, opened


@pytest.mark.xfail(strict=True, reason="asyncio.run() installs its own SIGINT handler with "
                   "signal.signal(), which replaces the console handler's, so Ctrl+C inside "
                   "asyncio.run() never reaches it on Linux")
def test_interrupt_inside_asyncio_run_refuses_reads(data_file):
    assert child_report("interrupt_in_asyncio_run", data_file) == {"read": INTERRUPTED}


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGHUP"])
def test_close_event_ends_the_process_by_its_signal(data_file, signame):
    returncode, stdout, stderr = finish(start_child("close_event", data_file, SIGNAL=signame))
    assert returncode == -getattr(signal, signame), (stdout, stderr)
    assert stdout == "ready\n"
    assert stderr == ""


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGHUP"])
def test_close_event_closes_every_file_before_the_program_hears_of_it(data_file, signame):
    # A Python handler installed before the import runs after the console handler returned:
    # by then every file is closed, its reads settled, and new files are interrupted.
    facts = child_report("close_event", data_file, SIGNAL=signame, HANDLER="python")
    assert facts["handler_ran"]
    assert facts["descriptors_left"] == 0
    assert facts["reads"] and set(facts["reads"]) <= READ_SETTLED, facts["reads"]
    assert facts["operations"] == all_not_open(facts["operations"])
    assert facts["new_read"] == INTERRUPTED


# ---- the end of the process without cleanup() -----------------------------------------------

def assert_no_crash_report(stderr):
    for sign in ("Traceback", "Fatal Python error", "terminate called", "Segmentation fault"):
        assert sign not in stderr, stderr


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
    # close that waits with the interpreter lock released, or holding an AsyncFile (which the
    # binding layer may then report as leaked). Hunts crashes of that thread as it comes back.
    children = [start_child(scenario, data_file) for _ in range(20)]
    for returncode, stdout, stderr in finish_all(children):
        assert returncode == 7, (stdout, stderr)
        assert_no_crash_report(stderr)


def test_exception_escaping_main_prints_only_its_own_traceback(data_file):
    children = [start_child("exit_by_exception", data_file) for _ in range(10)]
    for returncode, _, stderr in finish_all(children):
        assert returncode == 1
        assert stderr.count("Traceback") == 1, stderr
        assert stderr.endswith("LookupError: escaped from main\n"), stderr
