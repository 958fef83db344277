"""Lifecycle inside one process: results for loops that have closed, a loop whose create_future
fails, operations racing a close, and files dropped with operations in flight.

A FIFO opened for reading and writing makes a write that stays in flight until the test drains
the FIFO: the test decides when its completion arrives."""

import asyncio
import gc
import os
import threading
import time
import weakref

import _torvane
import pytest
from _torvane import AsyncFile

from support import descriptors_of, pattern, run

FIFO_WRITE = 1 << 20  # far more than a pipe holds: in flight until drained
DEADLINE = 10.0       # seconds to wait for something the engine does on its own threads


@pytest.fixture
def fifo(tmp_path):
    """The path of a FIFO, and a non-blocking reader that keeps it open for the test."""
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    yield path, reader
    os.close(reader)


def drain(reader, count=None):
    """Reads the FIFO, letting a blocked write go on: `count` bytes, or with None until no
    writer is left (the file's descriptor closed, once its last transfer has ended)."""
    taken = 0
    deadline = time.monotonic() + DEADLINE
    while count is None or taken < count:
        assert time.monotonic() < deadline, f"still draining after {taken} bytes"
        try:
            data = os.read(reader, 1 << 16)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        if not data:
            assert count is None, f"the writer left after {taken} of {count} bytes"
            return
        taken += len(data)


def settled_write(outcome):
    """A write of FIFO_WRITE bytes that a close caught in flight ends one way or the other:
    cancelled (io_uring), or, as the thread pool cannot stop a transfer already running,
    completed once the FIFO was drained."""
    if isinstance(outcome, OSError):
        return outcome.args == (995, "I/O operation failed")
    return outcome == FIFO_WRITE


@pytest.fixture
def short_close_timeout():
    # A transfer the provider cannot cancel holds a close for the whole close timeout.
    _torvane.configure({"close_timeout_ms": 50})
    yield
    _torvane.reset_config()


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.005)


class WatchedLoop(asyncio.SelectorEventLoop):
    """Counts the callbacks that other threads (the completion workers) hand it, before and
    after it was closed."""

    def __init__(self):
        super().__init__()
        self.posts = 0
        self.refused_posts = 0

    def call_soon_threadsafe(self, callback, *args, context=None):
        if threading.current_thread() is not threading.main_thread():
            if self.is_closed():
                self.refused_posts += 1
            else:
                self.posts += 1
        return super().call_soon_threadsafe(callback, *args, context=context)


def round_trip(path):
    """One operation through the completion workers on a loop of its own: afterwards each
    worker has processed at least one batch since this call began."""
    async def read():
        f = AsyncFile(path)
        await f.read_at(0, 1 << 20)
        await f.close()

    run(read())


@pytest.mark.dispatcher_delivery_only  # a loop reaping its own results is never posted them
@pytest.mark.parametrize("closed", ["before the result arrived", "after its drain was posted"])
def test_results_for_a_closed_loop_are_released_without_retries_or_noise(fifo, make_file, capfd, closed):
    # Hunts results kept for ever for a loop that can never run them again (the worker then
    # polls without blocking), and a refused hand-over retried and printed after every wake-up.
    path, reader = fifo
    other = make_file(pattern(1 << 20))
    loop = WatchedLoop()

    async def start():
        f = AsyncFile(path, "r+")
        return f, weakref.ref(f.write(b"x" * FIFO_WRITE))

    f, write_future = loop.run_until_complete(start())
    if closed == "before the result arrived":
        loop.close()
        drain(reader, FIFO_WRITE)
        wait_until(lambda: loop.refused_posts >= 1, "the closed loop refused the result")
    else:
        drain(reader, FIFO_WRITE)
        wait_until(lambda: loop.posts >= 1, "the drain was posted")
        loop.close()

    # The future stays referenced for as long as its result waits in the dispatcher.
    deadline = time.monotonic() + DEADLINE
    while write_future() is not None:
        assert time.monotonic() < deadline, "the result for the closed loop was never released"
        round_trip(other)
        gc.collect()
    round_trip(other)
    assert loop.refused_posts == (1 if closed == "before the result arrived" else 0)
    assert capfd.readouterr().err == ""
    f._close_impl()


class NoFuture(Exception):
    pass


class LoopWithoutFutures(asyncio.SelectorEventLoop):
    """create_future() raises while `refuse` is set."""
    refuse = False

    def create_future(self):
        if self.refuse:
            raise NoFuture("no future")
        return super().create_future()


# readinto's future is not the loop's create_future(): see test_cancel.py.
@pytest.mark.parametrize("operation", [
    lambda f: f.read(2),
    lambda f: f.read_at(0, 2),
    lambda f: f.write(b"ab"),
    lambda f: f.write_at(0, b"ab"),
    lambda f: f.seek(4),
    lambda f: f.tell(),
    lambda f: f.truncate(4),
    lambda f: f.flush(),
    lambda f: f.close(),
], ids=["read", "read_at", "write", "write_at", "seek", "tell", "truncate", "flush", "close"])
def test_failing_create_future_raises_and_changes_nothing(make_file, operation):
    # The future of every other operation comes from the loop the file was opened on. When it cannot
    # be made the call raises that error, and nothing happens: no I/O, no position change,
    # and a close that raised leaves the file open.
    path = make_file(b"0123456789")
    loop = LoopWithoutFutures()

    async def main():
        f = AsyncFile(path, "r+")
        loop.refuse = True
        with pytest.raises(NoFuture):
            operation(f)
        loop.refuse = False
        assert await f.tell() == 0
        assert await f.read_at(0) == b"0123456789"
        assert f.fileno() >= 0
        await f.close()

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


class CountingFuture(asyncio.Future):
    """Counts the results and exceptions set on futures of its kind."""
    settled = 0

    def set_result(self, result):
        CountingFuture.settled += 1
        super().set_result(result)

    def set_exception(self, exception):
        CountingFuture.settled += 1
        super().set_exception(exception)


class LoopWithItsOwnFutures(asyncio.SelectorEventLoop):
    def create_future(self):
        return CountingFuture(loop=self)


def test_a_loop_that_makes_its_own_futures_gets_them_settled_through_their_own_methods(make_file):
    # asyncio's own loops have their futures made and settled without the loop's or the
    # future's Python methods; a loop with a create_future of its own must still get every
    # future from it (those of readinto and of reads above the inline limit aside, whose
    # cancel() must wait for the kernel), each settled through its own set_result /
    # set_exception, whether the operation finishes inside the call, on a completion thread or
    # fails.
    data = pattern(100000)
    path = make_file(data)
    loop = LoopWithItsOwnFutures()
    CountingFuture.settled = 0
    operations = [  # (operation, its result, whether the future is the loop's)
        (lambda f: f.read_at(0, 4), data[:4], True),          # cached: settled inside the call
        (lambda f: f.write_at(0, data[:1000]), 1000, True),   # from a completion
        (lambda f: f.read_at(1, 99999), data[1:], False),     # above the inline limit
        (lambda f: f.read_at(-1, 4), ValueError, True),       # refused
        (lambda f: f.tell(), 0, True),
        (lambda f: f.close(), None, True),
    ]

    async def main():
        f = AsyncFile(path, "r+b")
        for operation, expected, the_loops in operations:
            future = operation(f)
            assert (type(future) is CountingFuture) == the_loops
            if expected is ValueError:
                with pytest.raises(ValueError):
                    await future
            else:
                assert await future == expected

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert CountingFuture.settled == sum(the_loops for _, _, the_loops in operations)


class UnsettleableFuture(asyncio.Future):
    """A future whose set_result and set_exception cannot be looked up."""

    def __getattribute__(self, name):
        if name in ("set_result", "set_exception"):
            raise LookupError(f"no {name}")
        return super().__getattribute__(name)


class LoopWithUnsettleableFutures(asyncio.SelectorEventLoop):
    """create_future() makes UnsettleableFutures while `unsettleable` is set."""
    unsettleable = False

    def create_future(self):
        return UnsettleableFuture(loop=self) if self.unsettleable else super().create_future()


def test_a_completion_whose_future_cannot_be_settled_is_reported(make_file, monkeypatch):
    # A write completes on a completion thread. When its future has no set_result to call,
    # the result is lost: that is reported through sys.unraisablehook, naming the future,
    # rather than dropped without a word.
    path = make_file(pattern(100000))
    reported = []
    seen = threading.Event()

    def hook(unraisable):
        reported.append((unraisable.exc_type, unraisable.object))
        seen.set()

    monkeypatch.setattr("sys.unraisablehook", hook)
    loop = LoopWithUnsettleableFutures()

    async def main():
        f = AsyncFile(path, "r+b")
        loop.unsettleable = True
        future = f.write_at(1, pattern(99999))
        loop.unsettleable = False
        assert type(future) is UnsettleableFuture
        assert await loop.run_in_executor(None, seen.wait, 30)
        await f.close()
        return future

    try:
        future = loop.run_until_complete(main())
    finally:
        loop.close()
    assert reported == [(LookupError, future)]


# A loop reaping its own port takes the cancelled write's completion at once: its close
# finishes without letting other threads run, so there is no window to race.
@pytest.mark.dispatcher_delivery_only
def test_operations_racing_a_close_see_it_closing_or_closed(fifo, short_close_timeout):
    # While close() waits for a cancelled write it lets other threads run; their operations
    # must fail cleanly: "closed" while the file is closing, and once it is closed the error
    # of looking for a running loop (this thread has none).
    path, reader = fifo
    outcomes = []

    async def one_round():
        f = AsyncFile(path, "r+")
        write = f.write(b"x" * FIFO_WRITE)
        go = threading.Event()

        def racer():
            go.wait()
            try:
                future = f.tell()
            except RuntimeError as error:
                # Closed already: a file without a session makes its future on the running
                # loop, and this thread runs none.
                outcomes.append(repr(error))
                return
            outcomes.append(repr(future.exception()) if future.exception() else future.result())

        thread = threading.Thread(target=racer)
        thread.start()
        go.set()
        assert await f.close() is None
        thread.join(DEADLINE)
        await asyncio.to_thread(drain, reader)
        [outcome] = await asyncio.wait_for(asyncio.gather(write, return_exceptions=True), DEADLINE)
        assert settled_write(outcome), outcome

    for _ in range(20):
        run(one_round())
        if "ValueError('I/O operation on closed file.')" in outcomes:
            break
    assert set(outcomes) <= {0, "ValueError('I/O operation on closed file.')",
                             "RuntimeError('no running event loop')"}
    assert "ValueError('I/O operation on closed file.')" in outcomes


def test_dropping_a_file_with_a_write_in_flight_closes_it_and_settles_the_write(fifo, short_close_timeout):
    path, reader = fifo

    async def main():
        before = descriptors_of(path)
        f = AsyncFile(path, "r+")
        write = f.write(b"x" * FIFO_WRITE)
        assert descriptors_of(path) == before + 1
        del f
        gc.collect()
        await asyncio.to_thread(drain, reader)
        [outcome] = await asyncio.wait_for(asyncio.gather(write, return_exceptions=True), DEADLINE)
        assert settled_write(outcome), outcome
        # A transfer still running keeps the descriptor until it ends; then nothing is left.
        assert descriptors_of(path) == before

    run(main())


class ClosingLoop(asyncio.SelectorEventLoop):
    """Closes `closing` from inside the next create_future call: the moment between an
    operation's closed check and its issue, where another thread's close can come in (making
    the future may run Python code, which lets other threads run)."""

    closing = None

    def create_future(self):
        file, self.closing = self.closing, None
        if file is not None:
            file._close_impl()
        return super().create_future()


@pytest.mark.parametrize("operation", [
    lambda f: f.read(4),
    lambda f: f.read_at(0, 4),
    lambda f: f.write(b"late"),
    lambda f: f.write_at(0, b"late"),
], ids=["read", "read_at", "write", "write_at"])
def test_an_operation_overtaken_by_a_close_fails_as_on_a_closed_file(make_file, operation):
    path = make_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+")
        asyncio.get_running_loop().closing = f
        try:
            await operation(f)
        except BaseException as error:  # KeyboardInterrupt included: the error once reported
            return error

    loop = ClosingLoop()
    try:
        raised = loop.run_until_complete(main())
    finally:
        loop.close()
    assert repr(raised) == "ValueError('I/O operation on closed file.')"
    with open(path, "rb") as plain:
        assert plain.read() == b"0123456789"
