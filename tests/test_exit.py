"""The end of a process: files left open and writes in flight when it exits or calls
cleanup(), daemon threads busy at exit, a subinterpreter importing the module, and an engine
whose start found no descriptor. Each case runs in a child with a deadline (exit_child.py)."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import running_provider

CHILD = str(Path(__file__).with_name("exit_child.py"))
CHILD_TIMEOUT = 60  # seconds; a hang fails the test instead of stalling the suite
PIECES, PIECE = 16, 1 << 20


def run_child(scenario, path, *python_options):
    result = subprocess.run(
        [sys.executable, *python_options, CHILD, scenario, str(path)],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT, cwd=os.path.dirname(CHILD),
    )
    return result


def written_pieces():
    return b"".join(bytes([65 + i]) * PIECE for i in range(PIECES))


def test_a_text_file_open_at_exit_writes_what_it_held_back_and_warns(tmp_path):
    path = tmp_path / "text"
    result = run_child("text_left_open", path, "-W", "always::ResourceWarning")
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == b"left open\n"
    assert "ResourceWarning: unclosed file <torvane._text.TextFile" in result.stderr
    assert result.stderr.count("ResourceWarning: unclosed") == 1, result.stderr


@pytest.mark.parametrize("scenario", ["binary_left_open_with_writes_in_flight", "cleanup_with_writes_in_flight"])
def test_writes_in_flight_land_when_the_process_exits_or_cleans_up(tmp_path, scenario):
    path = tmp_path / "binary"
    result = run_child(scenario, path, "-W", "always::ResourceWarning")
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == written_pieces()
    if scenario.startswith("binary_left_open"):
        assert "ResourceWarning: unclosed file <torvane._file.BinaryFile" in result.stderr


def test_a_subinterpreter_is_refused_and_the_main_interpreter_keeps_working(tmp_path):
    path = tmp_path / "main"
    result = run_child("subinterpreter_import", path)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stderr and "subinterpreter" in result.stderr, result.stderr
    assert path.read_bytes() == b"main interpreter"


def test_an_engine_that_found_no_descriptor_starts_on_the_next_open(tmp_path):
    path = tmp_path / "started"
    result = run_child("descriptors_short_at_load", path)
    assert result.returncode == 0, result.stderr
    if running_provider() == "io_uring":
        # Its rings take descriptors; the thread pool's ports take none, and start at load.
        assert "Failed to init IOCP" in result.stdout  # the load still says so
    assert path.read_bytes() == b"started on the next open"


def test_daemon_threads_doing_io_at_exit_leave_stderr_empty(tmp_path):
    for _ in range(3):  # the moment the exit meets them differs from run to run
        result = run_child("daemon_threads_busy_at_exit", tmp_path / "churn")
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""


def test_a_read_pending_at_exit_leaves_stderr_empty(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    result = run_child("read_pending_at_exit", path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_ctrl_c_during_a_read_reports_only_the_interrupt(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    child = subprocess.Popen(
        [sys.executable, CHILD, "interrupted_during_a_read", str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(CHILD),
    )
    try:
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.2)  # into the read's wait
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=CHILD_TIMEOUT)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGINT  # as Python ends on an uncaught KeyboardInterrupt
    assert stderr.rstrip().endswith("KeyboardInterrupt"), stderr
    assert "leak" not in stderr, stderr
