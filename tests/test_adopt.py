"""Adopting a C runtime descriptor: the reopen by final path, the duplicate branch, who closes the
caller's descriptor, and every failure together with the state it leaves the descriptor in."""

import contextlib
import os
import resource

import pytest
from _torvane import AsyncFile

from support import open_fds, pattern, run

TEN = b"0123456789"
REOPEN_FAILED = "Failed to reopen fd with OVERLAPPED flag"


def is_open(fd: int) -> bool:
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


@contextlib.contextmanager
def descriptor(path, flags=os.O_RDWR):
    """A descriptor of `path` that the test closes at the end unless something else did."""
    fd = os.open(path, flags)
    try:
        yield fd
    finally:
        if is_open(fd):
            os.close(fd)


@pytest.mark.parametrize("kwargs, owned", [
    ({}, False),                    # AsyncFile(fd) takes mode "rb" and leaves the descriptor
    ({"owns_fd": False}, False),
    ({"owns_fd": True}, True),
])
def test_adopted_file_starts_at_zero_and_owns_only_its_own_handle(make_file, kwargs, owned):
    # Hunts a position inherited from the descriptor, a descriptor closed that was not handed
    # over (or kept that was), and I/O that moves the caller's descriptor.
    data = pattern(3000)
    path = make_file(data)

    async def main():
        before = open_fds()
        with descriptor(path) as fd:
            os.lseek(fd, 100, os.SEEK_SET)
            f = AsyncFile(fd, **kwargs)
            # The reopen may take the number the caller's descriptor had: count, don't probe.
            assert len(open_fds()) == len(before) + (1 if owned else 2)
            assert await f.tell() == 0
            assert await f.read(4) == data[:4]
            assert await f.read_at(2990) == data[2990:]
            await f.close()
            if owned:
                assert not is_open(fd)
            else:
                assert os.lseek(fd, 0, os.SEEK_CUR) == 100
                assert os.pread(fd, 4, 0) == data[:4]
        assert open_fds() == before

    run(main())


def test_caller_keeps_using_a_descriptor_it_did_not_hand_over(make_file):
    path = make_file(TEN)

    async def main():
        with descriptor(path) as fd:
            f = AsyncFile(fd, "r+", owns_fd=False)
            assert await f.write_at(0, b"AB") == 2
            assert os.pread(fd, 3, 0) == b"AB2"
            os.pwrite(fd, b"cd", 2)
            assert await f.read_at(0, 4) == b"ABcd"
            await f.close()
            assert os.pread(fd, 10, 0) == b"ABcd456789"

    run(main())


@pytest.mark.parametrize("mode, size_after, position", [
    ("r", 10, 0),
    ("rb", 10, 0),
    ("r+", 10, 0),
    ("a", 10, 10),    # appends start at the end
    ("xa", 10, 10),   # 'a' comes before 'x' for descriptors: no exclusive create
    ("w", 0, 0),      # 'w' truncates through the reopen, whatever the descriptor's own mode
    ("wb", 0, 0),
    ("wa", 0, 0),     # 'w' comes before 'a' for descriptors
])
def test_reopen_dispositions(make_file, mode, size_after, position):
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_RDONLY) as fd:
            f = AsyncFile(fd, mode)
            assert await f.tell() == position
            assert await f.seek(0, 2) == size_after
            assert os.path.getsize(path) == size_after
            await f.close()

    run(main())


@pytest.mark.parametrize("owns_fd", [False, True])
def test_exclusive_mode_is_refused_by_the_reopen(make_file, owns_fd):
    # Hunts a reopen that truncates or replaces the existing file, or a descriptor left open
    # (or closed) against owns_fd.
    path = make_file(TEN)

    async def main():
        before = open_fds()
        with descriptor(path) as fd:
            with pytest.raises(FileExistsError) as info:
                AsyncFile(fd, "x", owns_fd)
            assert info.value.args == (80, REOPEN_FAILED)
            assert is_open(fd) is not owns_fd
        assert open_fds() == before
        with open(path, "rb") as check:
            assert check.read() == TEN

    run(main())


@pytest.mark.parametrize("owns_fd", [False, True])
def test_reopen_for_writing_refused_by_the_system(owns_fd):
    # The reopen always asks for reading and writing; a file that no one may write (here a
    # read-only kernel setting, refused even to root) fails it whatever the mode.
    target = "/proc/sys/kernel/ostype"
    try:
        os.close(os.open(target, os.O_RDWR))
        pytest.skip(f"{target} can be opened for writing here")
    except PermissionError:
        pass
    except FileNotFoundError:
        pytest.skip(f"{target} does not exist here")

    async def main():
        before = open_fds()
        with descriptor(target, os.O_RDONLY) as fd:
            with pytest.raises(PermissionError) as info:
                AsyncFile(fd, "r", owns_fd)
            assert info.value.args == (5, REOPEN_FAILED)
            assert is_open(fd) is not owns_fd
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("mode, message", [
    ("", "Invalid mode: missing mode character"),
    ("xw", "Invalid mode: cannot combine x and w"),
])
@pytest.mark.parametrize("owns_fd", [False, True])
def test_invalid_mode_leaves_the_descriptor_open(make_file, mode, message, owns_fd):
    path = make_file(TEN)

    async def main():
        before = open_fds()
        with descriptor(path) as fd:
            with pytest.raises(ValueError, match=f"^{message}$"):
                AsyncFile(fd, mode, owns_fd)
            assert is_open(fd)
            assert os.pread(fd, 3, 0) == b"012"
        assert open_fds() == before

    run(main())


def test_construction_outside_a_loop_leaves_the_descriptor_open(make_file):
    path = make_file(TEN)
    with descriptor(path) as fd:
        with pytest.raises(RuntimeError, match="no running event loop"):
            AsyncFile(fd, "r", True)
        assert is_open(fd)


def closed_number(make_file):
    fd = os.open(make_file(TEN), os.O_RDONLY)
    os.close(fd)
    return fd


@pytest.mark.parametrize("make_fd", [closed_number, lambda _: -1, lambda _: 2**31 - 1],
                         ids=["closed", "negative", "largest"])
@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_that_is_not_open(make_file, make_fd, owns_fd):
    async def main():
        fd = make_fd(make_file)  # made inside the loop, whose own descriptors could take it
        before = open_fds()
        with pytest.raises(OSError) as info:
            AsyncFile(fd, "r", owns_fd)
        assert type(info.value) is OSError
        assert info.value.args == (6, "Failed to get handle from fd")
        assert open_fds() == before

    run(main())


def pipe_read_end(tmp_path):
    read_end, write_end = os.pipe()
    os.close(write_end)
    return read_end


def pipe_write_end(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def deleted_file(tmp_path):
    path = tmp_path / "deleted.bin"
    path.write_bytes(TEN)
    fd = os.open(path, os.O_RDWR)
    path.unlink()
    return fd


def path_of_length(tmp_path, length):
    """A file whose absolute path is `length` characters long."""
    base = str(tmp_path)
    directory = base
    while length - len(directory) - 1 > 200:
        directory = os.path.join(directory, "d" * 100)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "f" * (length - len(directory) - 1))
    assert len(path) == length
    with open(path, "wb") as out:
        out.write(TEN)
    return path


def long_path_file(tmp_path):
    # 260 characters do not fit the 260-unit final-path buffer with its terminating null.
    return os.open(path_of_length(tmp_path, 260), os.O_RDWR)


@pytest.mark.parametrize("make_fd", [pipe_read_end, pipe_write_end, deleted_file, long_path_file])
@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_without_a_usable_path_takes_the_duplicate_branch(tmp_path, make_fd, owns_fd):
    # No final path, so the handle is duplicated instead of reopened, and the adoption works.
    # Hunts a leaked duplicate and a caller's descriptor closed (or kept) against owns_fd.
    fd = make_fd(tmp_path)

    async def main():
        before = open_fds()
        try:
            f = AsyncFile(fd, "r+", owns_fd)
            assert is_open(fd) is not owns_fd
            await f.close()
            # Counted: the listing's own descriptor may take the number just freed.
            assert len(open_fds()) == len(before) - (1 if owns_fd else 0)
        finally:
            if is_open(fd):
                os.close(fd)

    run(main())


def test_duplicated_descriptors_do_their_io_through_the_port(tmp_path):
    deleted = deleted_file(tmp_path)
    read_end, write_end = os.pipe()

    async def main():
        f = AsyncFile(deleted, "r+", True)
        assert await f.read() == TEN
        assert await f.write_at(10, b"!") == 1
        assert await f.read_at(8) == b"89!"
        await f.close()

        w = AsyncFile(write_end, "w", True)
        assert await w.write(b"through the pipe") == 16
        await w.close()

    try:
        run(main())
        assert os.read(read_end, 100) == b"through the pipe"
    finally:
        os.close(read_end)


def test_final_path_of_259_characters_is_still_reopened(tmp_path):
    path = path_of_length(tmp_path, 259)

    async def main():
        with descriptor(path) as fd:
            f = AsyncFile(fd, "r", True)
            assert await f.read() == TEN
            await f.close()

    run(main())


@pytest.mark.parametrize("owns_fd", [False, True])
def test_duplication_that_fails_reports_it_and_honours_owns_fd(owns_fd):
    # With every descriptor number below the limit taken, both duplications fail.
    read_end, write_end = os.pipe()
    os.close(write_end)

    async def main():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowest_free = os.dup(read_end)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))
        try:
            with pytest.raises(OSError) as info:
                AsyncFile(read_end, "r", owns_fd)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # Code 4 (too many open files) is read as an errno by OSError itself, which narrows it.
        assert info.value.args == (4, "Failed to duplicate handle from fd")
        assert is_open(read_end) is not owns_fd

    try:
        run(main())
    finally:
        if is_open(read_end):
            os.close(read_end)


@pytest.mark.parametrize("owns_fd", [False, True])
def test_ten_thousand_adoptions_leak_no_descriptor(make_file, owns_fd):
    path = make_file(TEN)

    async def main():
        before = open_fds()
        for _ in range(10_000):
            fd = os.open(path, os.O_RDONLY)
            f = AsyncFile(fd, "r", owns_fd)
            await f.close()
            if not owns_fd:
                os.close(fd)
        assert open_fds() == before

    run(main())
