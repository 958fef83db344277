"""write and write_at: results, position and size rules, argument checks and failures."""

import array
import asyncio
import os
import subprocess

import pytest
from _torvane import AsyncFile

from support import pattern, run


def read_back(path):
    with open(path, "rb") as f:
        return f.read()


def test_write_then_read_back(make_file):
    path = make_file()

    async def main():
        f = AsyncFile(path, "w+")
        assert await f.write(b"abc") == 3
        assert await f.tell() == 3
        assert await f.read_at(0) == b"abc"
        assert await f.write(b"") == 0
        assert await f.tell() == 3
        await f.close()

    run(main())
    assert read_back(path) == b"abc"


def test_write_at_beyond_the_end_extends_the_known_size(make_file):
    path = make_file()

    async def main():
        f = AsyncFile(path, "r+")
        assert await f.write_at(10, b"x") == 1
        assert await f.tell() == 0
        assert await f.seek(0, 2) == 11
        await f.close()

    run(main())
    assert read_back(path) == b"\0" * 10 + b"x"


def test_write_inside_the_file_keeps_the_size(make_file):
    path = make_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+")
        await f.seek(5)
        assert await f.write(b"abc") == 3
        assert await f.tell() == 8
        assert await f.seek(0, 2) == 10
        await f.close()

    run(main())
    assert read_back(path) == b"01234abc89"


def test_back_to_back_writes_land_on_consecutive_ranges(make_file):
    path = make_file()

    async def main():
        f = AsyncFile(path, "w")
        futures = [f.write(bytes([65 + i]) * 1000) for i in range(20)]
        assert [await fut for fut in futures] == [1000] * 20
        await f.close()

    run(main())
    assert read_back(path) == b"".join(bytes([65 + i]) * 1000 for i in range(20))


def test_appends_from_several_writers_keep_every_byte(make_file):
    # Two AsyncFile appenders and a plain one take turns: each write lands at the file's real
    # end when it is made, so no writer's bytes overwrite another's.
    path = make_file(b"")

    async def main():
        a, b = AsyncFile(path, "ab"), AsyncFile(path, "a+b")
        with open(path, "ab", buffering=0) as plain:
            for i in range(5):
                assert await a.write(b"A%09d" % i) == 10
                assert await b.write(b"B%09d" % i) == 10
                plain.write(b"C%09d" % i)
        await a.close()
        await b.close()

    run(main())
    data = read_back(path)
    assert len(data) == 150
    records = [data[i:i + 10] for i in range(0, 150, 10)]
    assert records == [b"%s%09d" % (w, i) for i in range(5) for w in (b"A", b"B", b"C")]


@pytest.mark.parametrize("sizes", [
    [10] * 200,                         # all finish inside the call
    [200_000, 10, 70_000, 10, 3] * 20,  # some run in the workers, the next ones wait for them
])
def test_appends_issued_without_awaiting_land_in_order(make_file, sizes):
    path = make_file(b"start")
    chunks = [pattern(size, seed=i % 251) for i, size in enumerate(sizes)]

    async def main():
        f = AsyncFile(path, "ab")
        other = AsyncFile(path, "ab")  # another appender moves the real end meanwhile
        futures = [f.write(chunk) for chunk in chunks]
        assert await other.write(b"other") == 5
        assert await asyncio.gather(*futures) == sizes
        await f.close()
        await other.close()

    run(main())
    data = read_back(path)
    ours = data[:5] + data[5:].replace(b"other", b"", 1)
    assert len(data) == 5 + 5 + sum(sizes)
    assert ours == b"start" + b"".join(chunks)


def test_append_mode_writes_at_the_known_end_and_refuses_write_at(make_file):
    path = make_file(b"head")

    async def main():
        f = AsyncFile(path, "a+")
        first, second = f.write(b"12"), f.write(b"12")
        assert (await first, await second) == (2, 2)
        with pytest.raises(ValueError, match=r"^write_at\(\) does not support append mode$"):
            f.write_at(0, b"x")
        await f.close()

    run(main())
    assert read_back(path) == b"head1212"


def test_bytes_written_are_those_at_call_time(make_file):
    path = make_file()
    big = 200_000  # above the pooled-buffer size as well

    async def main():
        f = AsyncFile(path, "w")
        small_data, big_data = bytearray(b"a" * 100), bytearray(b"b" * big)
        futs = [f.write(small_data), f.write(big_data)]
        small_data[:] = b"z" * 100
        big_data[:] = b"z" * big
        assert [await x for x in futs] == [100, big]
        await f.close()

    run(main())
    assert read_back(path) == b"a" * 100 + b"b" * big


@pytest.mark.parametrize("data", [b"xyz", bytearray(b"xyz"), memoryview(b"xyz"), array.array("B", b"xyz")])
def test_write_accepts_simple_buffers(make_file, data):
    path = make_file()

    async def main():
        f = AsyncFile(path, "w")
        assert await f.write(data) == 3
        assert await f.write_at(3, data) == 3
        await f.close()

    run(main())
    assert read_back(path) == b"xyzxyz"


def test_write_argument_checks(make_file):
    path = make_file()

    async def main():
        f = AsyncFile(path, "w")
        with pytest.raises(ValueError, match="^offset must be non-negative$"):
            f.write_at(-1, b"")
        with pytest.raises(ValueError, match="^offset must be non-negative$"):
            f.write_at(-1, "not even a buffer")  # checked before the buffer is requested
        with pytest.raises(OverflowError, match=r"^offset \+ buffer size exceeds INT64_MAX$"):
            f.write_at(2**63 - 1, b"x")
        with pytest.raises(OverflowError):  # as os.pwrite raises it
            f.write_at(2**63, b"")
        with pytest.raises(TypeError):
            f.write("text")
        with pytest.raises(BufferError):
            f.write(memoryview(b"abcdef")[::2])
        # An empty write at the largest offset is accepted and writes nothing.
        assert await f.write_at(2**63 - 1, b"") == 0
        await f.close()

    run(main())


@pytest.mark.parametrize("size", [1, 4096, 65536, 65537, 1 << 20])
def test_writes_of_every_size_class_store_every_byte(make_file, size):
    path = make_file()
    data = pattern(size, seed=3)

    async def main():
        f = AsyncFile(path, "w")
        assert await f.write(data) == size
        assert await f.write_at(size, data) == size
        await f.close()

    run(main())
    assert read_back(path) == data + data


def test_write_to_a_full_device_fails_with_the_mapped_error():
    async def main():
        f = AsyncFile("/dev/full", "r+")
        with pytest.raises(OSError) as info:
            await f.write(b"x" * 100)
        assert info.value.errno == 112
        await f.close()

    run(main())


@pytest.fixture
def small_file_system(tmp_path):
    """A 1 MiB tmpfs of its own (skipped where mounting is not allowed)."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


@pytest.mark.parametrize("chunk", [4096, 81920, 300_000])
def test_a_write_that_fills_the_disk_leaves_no_hole(small_file_system, chunk):
    # Writes until the disk is full, frees space, and writes on: the data continues right
    # after the last byte that landed, whatever part of the failed write did.
    filler = small_file_system / "filler"
    filler.write_bytes(b"\xff" * (256 << 10))
    path = str(small_file_system / "data")
    data = pattern(4 << 20)

    async def main():
        f = AsyncFile(path, "w+")
        written = 0
        with pytest.raises(OSError) as info:
            while True:
                written += await f.write(data[written:written + chunk])
        assert info.value.errno == 112
        landed = os.path.getsize(path)
        assert await f.tell() == landed
        assert await f.seek(0, 2) == landed
        filler.unlink()
        assert await f.write(b"after") == 5
        await f.close()
        return landed

    landed = run(main())
    assert read_back(path) == data[:landed] + b"after"
