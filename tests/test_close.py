"""Closing: close(), _close_impl(), the destructor, and what becomes of operations in flight."""

import asyncio
import gc
import os
import threading
import time

import pytest
from _torvane import AsyncFile

import torvane

from support import open_fds, pattern, run


def test_close_twice_and_close_impl_afterwards(make_file):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path)
        first = f.close()
        assert first.done() and first.result() is None
        second = f.close()
        assert second.done() and second.result() is None
        f._close_impl()
        f._close_impl()
        with pytest.raises(ValueError, match=r"^File not open\.$"):
            await f.read()

    run(main())


def test_close_impl_closes_like_close(make_file):
    path = make_file(b"abc")

    async def main():
        before = open_fds()
        f = AsyncFile(path)
        assert len(open_fds() - before) >= 1
        f._close_impl()
        assert open_fds() == before
        assert await f.close() is None

    run(main())


def test_close_outside_a_loop_after_closing_raises_the_loop_error(make_file):
    path = make_file(b"abc")

    async def open_and_close():
        f = AsyncFile(path)
        await f.close()
        return f

    f = run(open_and_close())
    with pytest.raises(RuntimeError, match="no running event loop"):
        f.close()


def test_dropping_the_last_reference_closes_the_handle(make_file):
    path = make_file(b"abc")

    async def main():
        before = open_fds()
        f = AsyncFile(path)
        assert open_fds() != before
        del f
        gc.collect()
        assert open_fds() == before

    run(main())


def test_dropping_the_last_reference_while_an_exception_propagates_keeps_that_exception(make_file):
    # Hunts a destructor that calls into Python with the propagating exception still set:
    # the file, a temporary on the interpreter's stack, is freed as the exception unwinds it.
    path = make_file(b"abc")

    async def main():
        before = open_fds()
        with pytest.raises(ZeroDivisionError):
            (AsyncFile(path), 1 / 0)
        assert open_fds() == before

    run(main())


def test_close_with_reads_in_flight_settles_every_future(make_file):
    size = 8 << 20
    path = make_file(pattern(size))

    async def main():
        f = AsyncFile(path)
        reads = [f.read_at(i * (1 << 20), 1 << 20) for i in range(8)]
        await f.close()
        results = await asyncio.wait_for(asyncio.gather(*reads, return_exceptions=True), timeout=10)
        for i, result in enumerate(results):
            if isinstance(result, bytes):
                assert result == pattern(size)[i << 20:(i + 1) << 20]
            else:
                assert isinstance(result, OSError) and result.errno == 995, result

    run(main())


def test_ten_thousand_open_close_cycles_leak_no_descriptor(make_file):
    path = make_file(b"abc")

    async def main():
        before = open_fds()
        for _ in range(10_000):
            f = AsyncFile(path)
            await f.close()
        assert open_fds() == before

    run(main())


# Each closes the one file in `files`, the only reference to it.
async def close_by_close(files):
    await files[0].close()


async def close_by_async_with(files):
    async with files[0]:
        pass


async def close_by_close_impl(files):
    files[0]._close_impl()


async def close_by_dropping(files):
    with pytest.warns(ResourceWarning, match="unclosed file"):
        files.clear()
        gc.collect()


CLOSINGS = [close_by_close, close_by_async_with, close_by_close_impl, close_by_dropping]


@pytest.mark.parametrize("closing", CLOSINGS, ids=lambda closing: closing.__name__)
@pytest.mark.parametrize("mode", ["w", "a"])
def test_closing_lets_writes_issued_and_not_awaited_land(tmp_path, closing, mode):
    # Large writes go to the provider's workers and are still in flight when the file closes:
    # every byte of them is in the file afterwards, and every future has its count.
    path = str(tmp_path / "written")
    pieces = [pattern(1 << 20, seed) for seed in range(24)]

    async def main():
        files = [await torvane.open(path, mode + "b")]
        writes = [files[0].write(piece) for piece in pieces]
        await closing(files)
        return await asyncio.wait_for(asyncio.gather(*writes, return_exceptions=True), timeout=30)

    counts = run(main())
    assert counts == [len(piece) for piece in pieces]
    with open(path, "rb") as plain:
        assert plain.read() == b"".join(pieces)


def test_close_still_cancels_reads_in_flight_that_wait(tmp_path):
    # A read of a FIFO that nobody writes waits for ever: close() cancels it, and returns long
    # before the close timeout it would spend on a write.
    path = str(tmp_path / "fifo")
    os.mkfifo(path)

    async def main():
        f = AsyncFile(path, "r+")
        read = f.read(100)
        await asyncio.sleep(0.05)
        started = time.monotonic()
        await f.close()
        took = time.monotonic() - started
        with pytest.raises(OSError) as caught:
            await asyncio.wait_for(read, timeout=10)
        assert caught.value.errno == 995
        return took

    assert run(main()) < 2.0  # the close timeout is 4 s


# 16 MiB: a write into a pipe goes on one pipe's buffer at a time, each piece a transfer of
# its own that the close's wait must move on (on the loop's own port, by reaping it).
@pytest.mark.parametrize("size", [1 << 20, 16 << 20])
def test_close_waits_for_a_write_into_a_pipe_drained_late(tmp_path, size):
    # The write waits for the FIFO's reader, which comes 0.3 s after close() began: well
    # within the close timeout, so the write lands whole instead of being cancelled.
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    data = pattern(size)
    received = bytearray()

    def drain_late():
        time.sleep(0.3)
        os.set_blocking(reader, True)
        while chunk := os.read(reader, 1 << 16):
            received.extend(chunk)

    async def main():
        f = AsyncFile(path, "r+")
        write = f.write(data)
        drainer = threading.Thread(target=drain_late)
        drainer.start()
        await f.close()
        assert await asyncio.wait_for(write, timeout=10) == len(data)
        await asyncio.to_thread(drainer.join, 10)

    try:
        run(main())
    finally:
        os.close(reader)
    assert bytes(received) == data
