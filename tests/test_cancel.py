"""Cancelling a pending readinto or large read: its awaiter gets CancelledError (TimeoutError
from wait_for), the transfer has stopped and the kernel has let go of the buffer before the
awaiter resumes, and the file stays usable. The cases that cancel run in a child process
(cancel_child.py) under a deadline."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = str(Path(__file__).with_name("cancel_child.py"))
TIMEOUT = 60  # seconds per child; a transfer that is never stopped fails the test
DATA_SIZE = 256 << 20


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("cancel") / "data.bin"
    with open(path, "wb") as out:
        for _ in range(DATA_SIZE >> 24):
            out.write(os.urandom(1 << 24))
        out.flush()
        os.fsync(out.fileno())
    return str(path)


def child_report(scenario, data_file, how, loop="asyncio"):
    try:
        done = subprocess.run([sys.executable, CHILD, scenario, data_file, how, loop], capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{scenario} ({how}) did not end within {TIMEOUT} s")
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    return json.loads(done.stdout.splitlines()[-1])


HOWS = {"future": "CancelledError", "task": "CancelledError", "wait_for": "TimeoutError"}


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("scenario", ["readinto_of_disk", "readinto_of_pipe", "read_of_disk", "read_of_pipe"])
def test_cancelled_read_stops_before_its_awaiter_resumes(data_file, scenario, how):
    """A 256 MiB readinto or read of a file that is not cached, or one of a pipe whose data
    comes only after the cancel: once the awaiter has its exception, the caller's bytes written
    into a readinto's buffer stay there, the read has stopped short of the end of the file, a
    following sequential read continues from the position the file reports, a read at an
    offset gets its data, and a pipe's later data goes to the next read."""
    seen = child_report(scenario, data_file, how)
    assert seen == {"raised": HOWS[how], "kept": True, "stopped": True, "follows": True, "at_offset": True}


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("scenario", ["readinto_of_disk", "readinto_of_pipe", "read_of_disk", "read_of_pipe"])
def test_cancelled_read_stops_on_uvloop_too(data_file, scenario, how):
    """As above on uvloop, whose loop makes futures of its own: a large read's transfer is
    cancelled there as a readinto's is, and a pipe's later data goes to the next read."""
    pytest.importorskip("uvloop")
    seen = child_report(scenario, data_file, how, "uvloop")
    assert seen == {"raised": HOWS[how], "kept": True, "stopped": True, "follows": True, "at_offset": True}


class LoopWithoutFutures(asyncio.SelectorEventLoop):
    """create_future() raises while `refuse` is set."""
    refuse = False

    def create_future(self):
        assert not self.refuse, "readinto made its future with create_future()"
        return super().create_future()


def test_readinto_future_is_an_asyncio_future_of_the_files_loop(make_file):
    """readinto's future is torvane's own subclass of asyncio.Future, made for the loop the
    file was opened on (not by its create_future()), and behaves as one when nobody cancels."""
    from _torvane import AsyncFile

    path = make_file(b"0123456789")
    loop = LoopWithoutFutures()

    async def main():
        f = AsyncFile(path, "rb")
        buffer = bytearray(4)
        loop.refuse = True
        future, later = f.readinto(buffer), f.readinto(bytearray(4))
        loop.refuse = False
        assert isinstance(future, asyncio.Future) and future.get_loop() is loop
        assert await future == 4 and buffer == b"0123"
        assert await later == 4
        assert not later.cancel()  # done already: nothing to cancel
        await f.close()

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
