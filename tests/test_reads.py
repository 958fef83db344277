"""read, read_at and readinto: results, position rules and failures."""

import array
import asyncio
import contextlib
import fcntl
import os
import tempfile
import time

import pytest
from _torvane import AsyncFile

import torvane

from support import drop_from_page_cache, pattern, read_syscalls, run

TEN = b"0123456789"


def test_sequential_reads_move_the_position_and_stop_at_the_end(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        assert await f.read() == TEN
        assert await f.tell() == 10
        assert await f.read() == b""
        assert await f.read(5) == b""
        await f.seek(3)
        assert await f.read(0) == b""
        assert await f.tell() == 3
        assert await f.read(4) == b"3456"
        await f.close()

    run(main())


def test_back_to_back_reads_take_consecutive_ranges(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        first, second, third = f.read(4), f.read(4), f.read(4)
        assert await f.tell() == 10  # issued reads moved the position already
        assert [await first, await second, await third] == [b"0123", b"4567", b"89"]
        await f.close()

    run(main())


@pytest.mark.parametrize("offset, size, expected", [
    (0, -1, TEN),
    (2, 100, TEN[2:]),
    (9, 1, b"9"),
    (10, 1, b""),
    (100, -1, b""),
    (3, 0, b""),
])
def test_read_at_clamps_to_the_known_size_and_keeps_the_position(make_file, offset, size, expected):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        assert await f.read_at(offset, size) == expected
        assert await f.tell() == 0
        await f.close()

    run(main())


def test_read_at_negative_offset_fails_the_future(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        fut = f.read_at(-1)
        assert fut.done()
        with pytest.raises(ValueError, match="^negative offset not allowed$"):
            await fut
        await f.close()

    run(main())


@pytest.mark.parametrize("make_target", [
    lambda n: bytearray(n),
    lambda n: memoryview(bytearray(n)),
    lambda n: array.array("B", bytes(n)),
])
def test_readinto_fills_writable_buffers(make_file, make_target):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        await f.seek(8)
        target = make_target(4)
        assert await f.readinto(target) == 2
        assert bytes(target[:2]) == b"89"
        assert await f.tell() == 10
        assert await f.readinto(make_target(4)) == 0
        await f.close()

    run(main())


@pytest.mark.parametrize("target", [b"abc", memoryview(b"abc"), "text", 7])
def test_readinto_refuses_objects_without_a_writable_buffer(make_file, target):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        # At the call, as Python's readinto raises it.
        with pytest.raises(TypeError, match=r"^readinto\(\) argument must be read-write bytes-like object, not "):
            f.readinto(target)
        assert await f.tell() == 0
        await f.close()

    run(main())


def test_readinto_empty_buffer_resolves_zero(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        assert await f.readinto(bytearray()) == 0
        await f.close()

    run(main())


@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 1 << 20, 3 * (1 << 20) + 17])
def test_reads_of_every_size_class_return_the_file_bytes(make_file, size):
    data = pattern(size, seed=size % 13)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        assert await f.read() == data
        target = bytearray(size)
        await f.seek(0)
        assert await f.readinto(target) == size
        assert target == data
        assert await f.read_at(size // 3, size) == data[size // 3:]
        await f.close()

    run(main())


@pytest.mark.parametrize("size", [1, 4096, 65536, 65537])
def test_concurrent_reads_of_data_not_in_the_page_cache_each_get_their_own_bytes(make_file, size):
    # Evicted data cannot be read inside the call: every read waits for the kernel, which fills
    # the bytes object the future then resolves with. Each must get its own range, whole.
    count = 64
    data = pattern(count * size, seed=5)
    path = make_file(data)
    drop_from_page_cache(path)

    async def main():
        f = AsyncFile(path)
        results = await asyncio.gather(*(f.read_at(k * size, size) for k in range(count)))
        await f.close()
        return results

    results = run(main())
    for k, result in enumerate(results):
        assert result == data[k * size:(k + 1) * size], f"read {k}"


def uncached_file(make_file, blocks):
    """A file of `blocks` 4 KiB blocks dropped from the page cache, and the offsets of all but
    its last block (which the check of the drop reads), spread so that no two are neighbours
    in the order they come."""
    data = pattern(blocks * 4096, seed=9)
    path = make_file(data)
    if not drop_from_page_cache(path):
        pytest.skip("the page cache could not be dropped here (a file system in memory?)")
    offsets = [4096 * ((k * 37) % (blocks - 1)) for k in range(blocks - 1)]
    return path, data, offsets


@pytest.mark.io_uring_only
def test_reads_that_keep_missing_the_page_cache_go_to_the_kernel_without_trying_it_first(make_file):
    # Trying a read of data that is not cached on the calling thread (RWF_NOWAIT) is a
    # system call that moves nothing: once a file's reads keep missing, only one in sixteen
    # tries it. io_uring's own reads are no read system calls, so those left are the tries.
    path, data, offsets = uncached_file(make_file, 257)

    async def main():
        f = AsyncFile(path)
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_RANDOM)  # no neighbours read along
        before = read_syscalls()
        for offset in offsets:
            assert await f.read_at(offset, 4096) == data[offset:offset + 4096]
        tried = read_syscalls() - before
        await f.close()
        return tried

    tried = run(main())
    # 4 misses before skipping, then 1 in 16 of the other 252 (about 20), with room for the
    # process's other reads (a try that finds its block cached starts the count again): far
    # from the one try per read (257) of a file that never stops trying.
    assert tried <= 64, f"{tried} read system calls for {len(offsets)} reads"


def test_reads_of_a_file_come_back_to_the_calling_thread_once_its_data_is_cached(make_file):
    # After a run of misses, reads skip the try on the calling thread; they must find out
    # when the data is cached again and finish inside the call as before.
    path, data, offsets = uncached_file(make_file, 257)

    async def main():
        f = AsyncFile(path)
        for offset in offsets[:32]:
            assert await f.read_at(offset, 4096) == data[offset:offset + 4096]
        with open(path, "rb") as cache_it:
            cache_it.read()
        settled_in_call = []
        for offset in offsets[32:96]:
            future = f.read_at(offset, 4096)
            settled_in_call.append(future.done())
            assert await future == data[offset:offset + 4096]
        await f.close()
        return settled_in_call

    settled_in_call = run(main())
    # The first one in sixteen that tries finds the data; all after it finish in the call.
    assert all(settled_in_call[16:]), settled_in_call


async def read_with_read(f):
    return await f.read()


async def read_with_size(f):
    return await f.read(1 << 20)


async def read_with_readinto(f):
    buffer = bytearray(1 << 20)
    return bytes(buffer[:await f.readinto(buffer)])


@pytest.mark.parametrize("read", [read_with_read, read_with_size, read_with_readinto])
@pytest.mark.parametrize("initial", [b"", TEN])
def test_sequential_reads_take_in_data_appended_by_others_after_opening(make_file, read, initial):
    path = make_file(initial)
    more = pattern(100_000, seed=5)

    async def main():
        f = AsyncFile(path)
        assert await read(f) == initial
        with open(path, "ab") as other:
            other.write(more[:10])
        assert await read(f) == more[:10]
        with open(path, "ab") as other:
            other.write(more[10:])
        assert await read(f) == more[10:]
        assert await read(f) == b""  # at the real end
        assert await f.tell() == len(initial) + len(more)
        # The size learnt is the one positional reads stop at too.
        assert await f.read_at(len(initial)) == more
        await f.close()

    run(main())


@pytest.mark.parametrize("size", [4096, 65536, 65537, 1 << 20])
def test_a_file_cut_short_by_others_after_opening_reads_what_is_left(make_file, size):
    data = pattern(2 * size, seed=3)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        with open(path, "r+b") as other:
            other.truncate(size + size // 2)
        first = await f.read_at(0, size)
        second = await f.read_at(size, size)
        whole = await f.read()
        await f.close()
        return first, second, whole

    first, second, whole = run(main())
    assert first == data[:size]
    assert second == data[size:size + size // 2]
    assert whole == data[:size + size // 2]


def test_operations_after_close_fail_with_file_not_open(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        assert await f.close() is None
        for fut in (f.read(), f.read_at(0), f.readinto(bytearray(3)), f.write(b"x"), f.seek(0), f.tell(),
                    f.truncate(0), f.flush()):
            assert fut.done()
            with pytest.raises(ValueError, match=r"^File not open\.$"):
                await fut
        assert f.fileno() == -1

    run(main())


class LoopThatLetsGoWhenScheduling(asyncio.SelectorEventLoop):
    """Releases the interpreter lock for a while inside every call_soon: a read finished inside
    its call settles its future through call_soon, and a completion worker that dequeued the
    read's entry meanwhile runs in the middle of that (in nearly every round, at 5 ms)."""

    def call_soon(self, callback, *args, context=None):
        time.sleep(0.005)
        return super().call_soon(callback, *args, context=context)


def test_reads_finished_in_the_call_settle_once_while_workers_run(make_file):
    # The worker that dequeues such a read's completion entry must find the read already
    # settled, never deliver it a second time or count it out twice (which would let a close
    # stop waiting for operations still in flight, and free the record under the issuer).
    path = make_file(pattern(1 << 20))
    loop = LoopThatLetsGoWhenScheduling()

    async def main():
        f = AsyncFile(path)
        for i in range(60):
            offset = (i * 4096 * 7) % (1 << 20)
            await f.seek(offset)
            futures = [f.read_at(offset, 4096), f.readinto(bytearray(4096)), f.read_at(0, 1 << 19)]
            results = await asyncio.gather(*futures)
            assert results[0] == pattern(offset + 4096)[offset:]
            assert results[1] == 4096 and results[2] == pattern(1 << 19)
        # Every operation was counted out exactly once: a read the workers run (past
        # buffer_size) is still waited for, cancelled, by close.
        big = f.read_at(0, 1 << 20)
        await f.close()
        try:
            data = await big
        except OSError as error:
            assert error.errno == 995
        else:
            assert data == pattern(1 << 20)

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


# Reads of 4 GiB and more: more than one transfer moves.

HUGE = (4 << 30) + 5  # past the 4 GiB - 1 a transfer moves
MARKS = {0: b"HEAD", (4 << 30) - 3: b"MID!", HUGE - 4: b"TAIL"}  # "MID!" straddles the first transfer's end


def available_memory() -> int:
    with open("/proc/meminfo") as info:
        return next(int(line.split()[1]) * 1024 for line in info if line.startswith("MemAvailable:"))


@contextlib.contextmanager
def holding_memory(copies: float):
    """For a test that holds `copies` of HUGE bytes at once: waits until no other test of this
    kind runs on the machine (make -j runs several pytest processes, which together would
    exhaust its memory), then skips when the memory is not available."""
    with open(os.path.join(tempfile.gettempdir(), "torvane-tests-huge-reads.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        wanted = int(copies * HUGE) + (1 << 30)
        if available_memory() < wanted:
            pytest.skip(f"needs {wanted >> 30} GiB of memory available")
        yield


@pytest.fixture(scope="module")
def huge_file(tmp_path_factory):
    """A sparse file of HUGE bytes, zeros but for MARKS: it takes a few blocks of disk."""
    path = tmp_path_factory.mktemp("huge") / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(HUGE)
        for offset, mark in MARKS.items():
            f.seek(offset)
            f.write(mark)
    return str(path)


def marks_of(data: bytes, start: int) -> dict:
    return {offset: data[offset - start : offset - start + 4] for offset in MARKS if offset >= start}


@pytest.mark.timeout(300)
def test_binary_reads_of_4_gib_and_more_are_whole(huge_file):
    """read() to the end, read(n) and read_at(offset, n) of 4 GiB or more come back whole, as
    Python reads them; each holds one object of its size at a time."""
    async def main():
        results = []
        async with torvane.open(huge_file, "rb") as f:
            data = await f.read()
            results.append((len(data), marks_of(data, 0), await f.tell()))
            del data
            await f.seek(1)
            data = await f.read(4 << 30)
            results.append((len(data), data[-4:] + data[:3], await f.tell()))
            del data
            data = await f.read_at(2, HUGE)
            results.append((len(data), marks_of(data, 2), await f.tell()))
        return results

    expected_marks = {offset: mark for offset, mark in MARKS.items() if offset >= 2}
    with holding_memory(1.1):
        results = run(main())
    assert results == [
        (HUGE, MARKS, HUGE),
        (4 << 30, b"MID!" + b"EAD", 1 + (4 << 30)),
        (HUGE - 2, expected_marks, 1 + (4 << 30)),
    ]


@pytest.mark.timeout(300)
def test_a_text_read_to_the_end_of_4_gib_and_more_is_whole(huge_file):
    async def main():
        async with torvane.open(huge_file, encoding="latin-1", newline="") as f:
            text = await f.read()
            return len(text), text[:4], text[-4:]

    with holding_memory(2.2):
        assert run(main()) == (HUGE, "HEAD", "TAIL")


def test_the_native_file_keeps_refusing_one_transfer_of_4_gib(huge_file):
    async def main():
        f = AsyncFile(huge_file, "rb")
        refused = []
        for read in (lambda: f.read(), lambda: f.read(4 << 30), lambda: f.read_at(0, HUGE)):
            with pytest.raises(OverflowError, match="4 GiB - 1"):
                await read()
            refused.append(await f.tell())
        await f.close()
        return refused

    assert run(main()) == [0, 0, 0]
