"""read, read_at and readinto: results, position rules and failures."""

import array
import asyncio
import os

import pytest
from _torvane import AsyncFile

from support import pattern, run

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
        with pytest.raises(ValueError, match=r"^readinto\(\) requires a writable buffer$"):
            await f.readinto(target)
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
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)

    async def main():
        f = AsyncFile(path)
        results = await asyncio.gather(*(f.read_at(k * size, size) for k in range(count)))
        await f.close()
        return results

    results = run(main())
    for k, result in enumerate(results):
        assert result == data[k * size:(k + 1) * size], f"read {k}"


def test_data_appended_by_others_after_opening_is_not_read(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        with open(path, "ab") as other:
            other.write(b"more")
        assert await f.read() == TEN
        assert await f.read_at(10) == b""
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
