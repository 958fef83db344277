"""Closing: close(), _close_impl(), the destructor, and what becomes of operations in flight."""

import asyncio
import gc

import pytest
from _torvane import AsyncFile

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
