"""How results reach their loops: the hard cases of a loop that reaps its thread's completions
itself (io_uring's default), run on every delivery so the dispatcher path keeps them too.

Reads of a FIFO stay in flight until the test writes to it, which makes "in flight" exact."""

import asyncio
import gc
import os
import random
import threading
import time
import warnings
import weakref

import pytest

from _torvane import AsyncFile, configure, reset_config
from support import drop_from_page_cache, pattern

DEADLINE = 10.0  # seconds for anything the engine finishes on its own


def loop_factories():
    factories = [pytest.param(asyncio.SelectorEventLoop, id="asyncio")]
    try:
        import uvloop
    except ImportError:
        factories.append(pytest.param(None, id="uvloop", marks=pytest.mark.skip(reason="uvloop is not installed")))
    else:
        factories.append(pytest.param(uvloop.new_event_loop, id="uvloop"))
    return factories


@pytest.fixture(params=loop_factories())
def run_on(request):
    """Runs a coroutine to completion on a new loop of the kind the test is for."""
    def run(coro):
        with asyncio.Runner(loop_factory=request.param) as runner:
            return runner.run(coro)
    return run


@pytest.fixture
def fifo(tmp_path):
    """The path of a FIFO and a descriptor that writes to it, kept open for the test."""
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)  # never waits for a reader
    yield path, writer
    os.close(writer)


@pytest.fixture
def uncached(make_file):
    """A 4 MiB file out of the page cache (where the file system can), and its data."""
    data = random.Random(7).randbytes(4 << 20)
    path = make_file(data)
    drop_from_page_cache(path)
    return path, data


class RecordingFuture(asyncio.Future):
    """Remembers the thread that settled it."""
    def set_result(self, result):
        self.settled_on = threading.get_ident()
        super().set_result(result)

    def set_exception(self, exception):
        self.settled_on = threading.get_ident()
        super().set_exception(exception)


class WatchedLoop(asyncio.SelectorEventLoop):
    """Futures that say which thread settled them, and a count of the callbacks other threads
    posted to the loop."""
    def __init__(self):
        super().__init__()
        self.futures = []
        self.posts_from_other_threads = 0
        self.thread = None

    def create_future(self):
        future = RecordingFuture(loop=self)
        self.futures.append(future)
        return future

    def call_soon_threadsafe(self, callback, *args, context=None):
        if threading.get_ident() != self.thread:
            self.posts_from_other_threads += 1
        return super().call_soon_threadsafe(callback, *args, context=context)


def run_watched(coro_function):
    loop = WatchedLoop()
    loop.thread = threading.get_ident()
    try:
        result = loop.run_until_complete(coro_function())
    finally:
        loop.close()
    assert loop.futures
    assert {future.settled_on for future in loop.futures if future.done()} == {loop.thread}
    return loop, result


def read_uncached_blocks(path, data, count=64):
    """A coroutine function reading `count` random 4 KiB blocks of `path` at once, checked."""
    async def read():
        f = AsyncFile(path)
        offsets = random.Random(count).sample(range(0, len(data), 4096), count)
        blocks = await asyncio.gather(*(f.read_at(offset, 4096) for offset in offsets))
        assert blocks == [data[offset:offset + 4096] for offset in offsets]
        await f.close()
        return count
    return read


def test_results_are_settled_on_the_loop_thread(uncached):
    path, data = uncached
    run_watched(read_uncached_blocks(path, data))


@pytest.mark.loop_thread_delivery_only
def test_a_loop_reaping_its_results_is_posted_nothing_from_other_threads(uncached):
    # The point of reaping on the loop thread: no completion thread, no call_soon_threadsafe.
    path, data = uncached
    loop, _ = run_watched(read_uncached_blocks(path, data, 256))
    assert loop.posts_from_other_threads == 0


def test_loops_of_two_threads_each_get_their_own_files_results(make_file):
    datas = [random.Random(k).randbytes(2 << 20) for k in range(2)]
    paths = [make_file(data) for data in datas]
    for path in paths:
        drop_from_page_cache(path)
    outcomes = [None, None]

    def one_thread(k):
        try:
            for _ in range(3):  # a loop after a loop on the same thread, too
                run_watched(read_uncached_blocks(paths[k], datas[k], 128))
            outcomes[k] = "read"
        except BaseException as error:  # reported below, with the thread it came from
            outcomes[k] = repr(error)

    threads = [threading.Thread(target=one_thread, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert outcomes == ["read", "read"]


def test_ten_thousand_reads_in_flight_on_one_loop_all_arrive(run_on, make_file):
    # Far past the ring's depth: the rest wait in the backlog and go in as earlier ones end.
    # Reads beyond the inline limit always go to the kernel, cached or not.
    data = pattern(1 << 20)
    path = make_file(data)
    configure({"buffer_size": 4096})
    try:
        async def main():
            f = AsyncFile(path)
            offsets = [(k * 4096 * 7) % (len(data) - 8192) for k in range(10_000)]
            blocks = await asyncio.gather(*(f.read_at(offset, 8192) for offset in offsets))
            await f.close()
            return [offset for offset, block in zip(offsets, blocks) if block != data[offset:offset + 8192]]

        assert run_on(main()) == []
    finally:
        reset_config()


def process_cpu_seconds():
    times = os.times()
    return times.user + times.system


def test_a_loop_blocked_with_reads_in_flight_loses_nothing_and_spends_no_cpu(run_on, fifo, uncached):
    path, writer = fifo
    file_path, data = uncached

    async def blocked():
        stream = AsyncFile(path, "rb")
        f = AsyncFile(file_path)
        offsets = random.Random(3).sample(range(0, len(data), 4096), 128)
        reads = [asyncio.ensure_future(f.read_at(offset, 4096)) for offset in offsets]
        from_fifo = asyncio.ensure_future(stream.read(5))
        await asyncio.sleep(0)  # every read issued
        threading.Timer(0.2, os.write, (writer, b"hello")).start()
        cpu_before = process_cpu_seconds()
        time.sleep(1.0)  # the loop thread blocked: completions wait for it
        cpu_spent = process_cpu_seconds() - cpu_before
        assert await asyncio.wait_for(from_fifo, DEADLINE) == b"hello"
        assert await asyncio.wait_for(asyncio.gather(*reads), DEADLINE) == [
            data[offset:offset + 4096] for offset in offsets]
        await stream.close()
        await f.close()
        return cpu_spent

    # The timer's thread and the kernel's completion work are all that may run meanwhile.
    assert run_on(blocked()) < 0.1


def test_a_loop_closed_with_reads_in_flight_lets_go_of_them_quietly(fifo, make_file, capfd):
    path, writer = fifo
    other = make_file(pattern(1 << 16))
    loop = asyncio.new_event_loop()

    async def start():
        f = AsyncFile(path, "rb")
        future = f.read(5)
        await asyncio.sleep(0)
        return f, weakref.ref(future)

    f, read_future = loop.run_until_complete(start())
    loop.close()
    os.write(writer, b"hello")  # the read ends after its loop has gone

    async def other_loop_reads():
        g = AsyncFile(other)
        assert await g.read_at(0, 4096) == pattern(1 << 16)[:4096]
        await g.close()

    # Later loops go on reading, and the closed loop's result is let go of, not kept for ever.
    deadline = time.monotonic() + DEADLINE
    while read_future() is not None:
        assert time.monotonic() < deadline, "the result for the closed loop was never let go of"
        asyncio.run(other_loop_reads())
        gc.collect()
        time.sleep(0.01)
    asyncio.run(other_loop_reads())
    f._close_impl()
    assert capfd.readouterr().err == ""


@pytest.fixture
def long_close_timeout():
    # Long enough that a close or cancel that waits it out, rather than for its transfers to
    # end, shows.
    configure({"close_timeout_ms": 30_000})
    yield 15.0
    reset_config()


def test_close_and_cancel_with_reads_in_the_kernel_end_when_they_do(run_on, fifo, long_close_timeout):
    # Those reads' completions come to no worker on a loop that reaps its own: the closing or
    # cancelling loop thread must reap them itself while it waits, not wait out the timeout.
    path, _ = fifo

    async def main():
        f = AsyncFile(path, "rb")
        reads = [f.read(5) for _ in range(4)]
        await asyncio.sleep(0.05)  # in the kernel, waiting for the FIFO
        started = time.monotonic()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            reads[0].cancel()
            await f.close()
        waited = time.monotonic() - started
        outcomes = await asyncio.wait_for(asyncio.gather(*reads, return_exceptions=True), DEADLINE)
        return waited, [type(outcome).__name__ for outcome in outcomes]

    waited, outcomes = run_on(main())
    assert waited < long_close_timeout
    assert outcomes[0] == "CancelledError"
    assert set(outcomes[1:]) <= {"OSError", "CancelledError"}, outcomes


def test_uncached_reads_under_each_loop_kind(run_on, uncached):
    path, data = uncached
    assert run_on(read_uncached_blocks(path, data, 256)()) == 256
