"""Adopting a C runtime descriptor: the reopen of its file, the duplicate branch, the access and
modes the file keeps, who closes the caller's descriptor, and every failure together with the
state it leaves the descriptor in."""

import contextlib
import fcntl
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest
from _torvane import AsyncFile

from support import is_open, open_fds, pattern, run

TEN = b"0123456789"
REOPEN_FAILED = "Failed to reopen fd with OVERLAPPED flag"


def status_flags(fd: int) -> int:
    """The status flags of the open file behind `fd`, as /proc shows them."""
    with open(f"/proc/self/fdinfo/{fd}") as info:
        for line in info:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"/proc/self/fdinfo/{fd} has no flags line")


def torvane_flags(f) -> int:
    """The status flags of torvane's own descriptor of `f` (fileno() duplicates it)."""
    fd = f.fileno()
    try:
        return status_flags(fd)
    finally:
        os.close(fd)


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
    ("w", 0, 0),      # 'w' truncates through the reopen
    ("wb", 0, 0),
    ("wa", 0, 0),     # 'w' comes before 'a' for descriptors
])
def test_reopen_dispositions(make_file, mode, size_after, position):
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_RDWR) as fd:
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
def test_file_no_one_may_write_is_adopted_for_reading(owns_fd):
    # A read-only kernel setting, refused for writing even to root: a reopen that asks for more
    # than the descriptor's access fails whoever runs it.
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
            f = AsyncFile(fd, "rb", owns_fd)
            assert is_open(fd) is not owns_fd
            assert torvane_flags(f) & os.O_ACCMODE == os.O_RDONLY
            await f.close()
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


@pytest.mark.parametrize("make_fd, mode", [
    (pipe_read_end, "r"),     # duplicated: a pipe cannot be reopened as itself
    (pipe_write_end, "r+"),
    (deleted_file, "r+"),     # reopened through the open file, which has no name left
    (long_path_file, "r+"),
])
@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_without_a_usable_path_is_adopted(tmp_path, make_fd, mode, owns_fd):
    # Hunts a leaked reopen or duplicate and a caller's descriptor closed (or kept) against
    # owns_fd.
    fd = make_fd(tmp_path)

    async def main():
        before = open_fds()
        try:
            f = AsyncFile(fd, mode, owns_fd)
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


def test_read_only_descriptor_reads_and_every_write_fails(make_file):
    # Hunts a reopen that grants write access the descriptor never had.
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_RDONLY) as fd:
            f = AsyncFile(fd, "rb")
            assert torvane_flags(f) & os.O_ACCMODE == os.O_RDONLY
            assert await f.read() == TEN
            for attempt, call in [(lambda: f.write_at(0, b"ABCDEFGH"), "WriteFile failed"),
                                  (lambda: f.write(b"ABCDEFGH"), "WriteFile failed"),
                                  (lambda: f.truncate(2), "SetEndOfFile failed")]:
                with pytest.raises(OSError) as info:
                    await attempt()
                assert info.value.args == (5, call)
            await f.close()

    run(main())
    assert Path(path).read_bytes() == TEN


@pytest.mark.parametrize("mode", ["r+b", "wb", "w+", "ab", "xb"])
@pytest.mark.parametrize("owns_fd", [False, True])
def test_mode_that_writes_is_refused_for_a_read_only_descriptor(make_file, mode, owns_fd):
    # Hunts a refusal that comes after 'w' emptied the file, and a descriptor closed (or
    # kept) against owns_fd.
    path = make_file(TEN)

    async def main():
        before = open_fds()
        with descriptor(path, os.O_RDONLY) as fd:
            with pytest.raises(PermissionError) as info:
                AsyncFile(fd, mode, owns_fd)
            assert info.value.args == (5, REOPEN_FAILED)
            assert is_open(fd) is not owns_fd
        assert open_fds() == before

    run(main())
    assert Path(path).read_bytes() == TEN


@pytest.mark.parametrize("mode, content_after", [
    ("rb", b"AB23456789"),
    ("r+b", b"AB23456789"),
    ("ab", TEN + b"AB"),
])
def test_write_only_descriptor_writes_and_every_read_fails(make_file, mode, content_after):
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_WRONLY) as fd:
            f = AsyncFile(fd, mode)
            assert torvane_flags(f) & os.O_ACCMODE == os.O_WRONLY
            start = await f.tell()
            await f.seek(0)  # in append mode the position starts at the end, where reads end at once
            for attempt in (lambda: f.read_at(0, 4), lambda: f.read(4)):
                with pytest.raises(OSError) as info:
                    await attempt()
                assert info.value.args == (5, "ReadFile failed")
            await f.seek(start)
            assert await f.write(b"AB") == 2
            await f.close()

    run(main())
    assert Path(path).read_bytes() == content_after


@pytest.mark.parametrize("mode, content_before", [("rb", TEN), ("r+b", TEN), ("wb", b"")])
def test_append_descriptor_makes_an_append_mode_file(make_file, mode, content_before):
    # Hunts O_APPEND dropped by the reopen, and a file whose writes the kernel sends to the end
    # while torvane thinks they land at its position.
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_RDWR | os.O_APPEND) as fd:
            f = AsyncFile(fd, mode)
            assert torvane_flags(f) & os.O_APPEND
            assert await f.tell() == len(content_before)
            with pytest.raises(ValueError, match="append mode"):
                await f.write_at(0, b"no")
            assert await f.write(b"AB") == 2
            assert await f.write(b"CD") == 2
            assert await f.read_at(0) == content_before + b"ABCD"
            await f.close()

    run(main())
    assert Path(path).read_bytes() == content_before + b"ABCD"


@pytest.mark.parametrize("flags", [os.O_SYNC, os.O_DSYNC, os.O_SYNC | os.O_APPEND],
                         ids=["O_SYNC", "O_DSYNC", "O_SYNC|O_APPEND"])
@pytest.mark.parametrize("deleted", [False, True], ids=["named", "deleted"])
def test_sync_descriptor_keeps_its_flags(make_file, flags, deleted):
    # A write through an O_SYNC or O_DSYNC file must reach the device before it completes; a
    # reopen without the flags finishes it in the page cache.
    path = make_file(TEN)
    expected = TEN + b"AB" if flags & os.O_APPEND else b"AB" + TEN[2:]

    async def main():
        with descriptor(path, os.O_RDWR | flags) as fd:
            if deleted:
                os.unlink(path)  # reopened without a name to go by
            f = AsyncFile(fd, "r+b")
            assert torvane_flags(f) & flags == flags
            assert await f.write(b"AB") == 2
            await f.close()
            assert os.pread(fd, 100, 0) == expected

    run(main())


@pytest.mark.parametrize("removed", [False, True], ids=["renamed", "removed"])
def test_reopen_reaches_the_descriptors_file_when_its_path_names_another(make_file, tmp_path, removed):
    # Hunts a reopen by name: 'w' must empty the file the descriptor has open, also when it
    # has no name left, and never the one that took its old name.
    path = make_file(TEN)
    moved = tmp_path / "moved.bin"

    async def main():
        with descriptor(path) as fd:
            os.rename(path, moved)
            Path(path).write_bytes(b"impostor")
            if removed:
                moved.unlink()
            f = AsyncFile(fd, "wb")
            assert await f.write(b"new") == 3
            await f.close()
            assert os.pread(fd, 100, 0) == b"new"

    run(main())
    assert Path(path).read_bytes() == b"impostor"


def test_adopted_file_has_an_open_file_of_its_own(make_file):
    # Hunts a handle that shares the caller's open file: flags the caller sets later would
    # change where torvane's writes land.
    path = make_file(TEN)

    async def main():
        with descriptor(path) as fd:
            f = AsyncFile(fd, "r+b")
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
            assert not torvane_flags(f) & os.O_APPEND
            assert await f.write_at(0, b"AB") == 2
            await f.close()

    run(main())
    assert Path(path).read_bytes() == b"AB" + TEN[2:]


@pytest.mark.parametrize("owns_fd", [False, True])
def test_direct_descriptor_is_refused(make_file, owns_fd):
    # torvane's transfers are not aligned to the device's blocks, which O_DIRECT needs; the
    # flag must be neither dropped nor kept, and the refusal comes before 'w' empties the file.
    path = make_file(TEN)
    try:
        fd = os.open(path, os.O_RDWR | os.O_DIRECT)
    except OSError as error:
        pytest.skip(f"this file system refuses O_DIRECT: {error}")

    async def main():
        before = open_fds()
        with pytest.raises(ValueError, match="^O_DIRECT descriptors cannot be adopted"):
            AsyncFile(fd, "wb", owns_fd)
        assert is_open(fd) is not owns_fd
        assert len(open_fds()) == len(before) - (1 if owns_fd else 0)  # counted, as above

    try:
        run(main())
    finally:
        if is_open(fd):
            os.close(fd)
    assert Path(path).read_bytes() == TEN


UNPRIVILEGED_CHILD = r"""
import asyncio, json, os, sys
from _torvane import AsyncFile

read_only, read_write = int(sys.argv[1]), int(sys.argv[2])
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
try:
    os.close(os.open(f"/proc/self/fd/{read_only}", os.O_RDWR))
    print(json.dumps({"privileged": True}))
    sys.exit(0)
except PermissionError:
    pass

async def main():
    facts = {"privileged": False}
    f = AsyncFile(read_only, "rb")
    facts["read"] = (await f.read()).decode()
    await f.close()
    # Opened for writing before the file lost its write permission: no reopen can give it
    # that access again, a duplicate keeps it.
    f = AsyncFile(read_write, "r+b")
    facts["written"] = await f.write_at(0, b"AB")
    facts["read back"] = (await f.read_at(0)).decode()
    await f.close()
    return facts

print(json.dumps(asyncio.run(main())))
"""


def test_unprivileged_process_adopts_descriptors_of_a_file_it_may_not_write(make_file):
    # Hunts a reopen that asks for more than the descriptor has (refused without privilege),
    # and a descriptor whose access the process could not get by opening the file again.
    # Run in a child that gives up root first, with a deadline.
    path = make_file(TEN)
    read_write = os.open(path, os.O_RDWR)
    os.chmod(path, 0o444)
    read_only = os.open(path, os.O_RDONLY)
    try:
        child = subprocess.run([sys.executable, "-c", UNPRIVILEGED_CHILD, str(read_only), str(read_write)],
                               pass_fds=(read_only, read_write), capture_output=True, text=True, timeout=60)
    finally:
        os.close(read_only)
        os.close(read_write)
    assert child.returncode == 0, child.stderr
    facts = json.loads(child.stdout)
    if facts["privileged"]:
        pytest.skip("the child may write a 0444 file even without root (CAP_DAC_OVERRIDE)")
    assert facts == {"privileged": False, "read": "0123456789", "written": 2, "read back": "AB23456789"}


# torvane.open(fd): the descriptor adopted as open(fd) takes it.

import torvane  # noqa: E402

AS_OPEN_MODES = ["rb", "r+b", "wb", "w+b", "ab", "a+b", "xb", "x+b"]


def python_uses(fd, mode):
    """What open(fd, mode) does with a descriptor at offset 3: unbuffered, so that its offset
    is where its reads and writes left it."""
    with open(fd, mode, buffering=0, closefd=False) as f:
        start = f.tell()
        read = f.read(4) if f.readable() else None
        written = f.write(b"XY") if f.writable() else None
        return start, read, written, f.tell()


async def torvane_uses(fd, mode):
    async with torvane.open(fd, mode, closefd=False) as f:
        start = await f.tell()
        read = await f.read(4) if "r" in mode or "+" in mode else None
        written = await f.write(b"XY") if mode != "rb" else None
        return start, read, written, await f.tell()


@pytest.mark.parametrize("mode", AS_OPEN_MODES)
def test_a_descriptor_is_used_from_its_offset_and_left_after_what_moved(make_file, mode):
    expected_path, actual_path = make_file(TEN), make_file(TEN)
    outcomes = []
    for path, use in ((expected_path, python_uses), (actual_path, lambda fd, mode: run(torvane_uses(fd, mode)))):
        with descriptor(path) as fd:
            os.lseek(fd, 3, os.SEEK_SET)
            result = use(fd, mode)
            outcomes.append((result, os.lseek(fd, 0, os.SEEK_CUR), Path(path).read_bytes()))
    assert outcomes[1] == outcomes[0]
    # Nothing was emptied: "w" and "x" take the descriptor's file as it is.
    assert len(outcomes[1][2]) >= len(TEN)


def test_the_descriptors_offset_follows_every_operation(make_file):
    """What the caller reads or writes through the descriptor between operations, without
    closing the file, goes on where the file stopped, and the file goes on where the caller
    stopped, as with an unbuffered open(fd)."""
    path = make_file(b"line one\nline two\nline three\n")

    async def main():
        with descriptor(path) as fd:
            async with torvane.open(fd, "r+b", closefd=False) as f:
                assert await f.readline() == b"line one\n"
                assert os.read(fd, 5) == b"line "
                assert await f.read(4) == b"two\n"
                assert os.lseek(fd, 0, os.SEEK_CUR) == 18
                await f.write(b"LINE")
                os.write(fd, b" 3")
                await f.seek(0, 2)
                assert os.lseek(fd, 0, os.SEEK_CUR) == 29
        return Path(path).read_bytes()

    assert run(main()) == b"line one\nline two\nLINE 3hree\n"


def test_closefd_closes_the_descriptor_with_the_file_and_leaks_none(make_file):
    path = make_file(TEN)

    async def main():
        before = open_fds()
        for _ in range(100):
            f = await torvane.open(os.open(path, os.O_RDONLY), "rb")
            assert await f.read(3) == b"012"
            await f.close()
        for _ in range(10):
            async with torvane.open(os.open(path, os.O_RDONLY), "r") as f:
                assert await f.read() == TEN.decode()
        leaked = open_fds() - before
        fd = os.open(path, os.O_RDONLY)
        async with torvane.open(fd, "rb", closefd=False):
            pass
        kept = is_open(fd)
        os.close(fd)
        return leaked, kept

    assert run(main()) == (set(), True)


def test_a_failed_adoption_leaves_the_descriptor_open(make_file):
    """As open(fd) leaves it: the caller still has it to close."""
    path = make_file(TEN)

    async def main():
        with descriptor(path, os.O_RDONLY) as fd:
            with pytest.raises(PermissionError):
                await torvane.open(fd, "wb")
            return is_open(fd)

    assert run(main())


@pytest.mark.parametrize("mode", ["r", "w", "a", "x", "r+", "w+", "a+", "x+", "rb", "wb", "ab+"])
def test_opener_gets_opens_flags_and_its_descriptor_goes_with_the_file(tmp_path, mode):
    def recording(calls):
        def opener(path, flags):
            calls.append((path, flags))
            return os.open(path, flags, 0o666)
        return opener

    expected_calls, actual_calls = [], []
    outcomes = []
    for name, calls in (("expected", expected_calls), ("actual", actual_calls)):
        path = tmp_path / name
        if "x" not in mode:
            path.write_bytes(TEN)
        before = open_fds()
        if name == "expected":
            with open(path, mode, opener=recording(calls)) as f:
                fileno_name = f.name
        else:
            async def main():
                async with torvane.open(path, mode, opener=recording(calls)) as f:
                    return f.name
            fileno_name = run(main())
        outcomes.append((fileno_name == path, path.read_bytes(), open_fds() - before))
    assert [flags for _, flags in actual_calls] == [flags for _, flags in expected_calls]
    assert [type(p) for p, _ in actual_calls] == [type(p) for p, _ in expected_calls]
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize("returned, error", [(-1, ValueError), ("3", TypeError)])
def test_an_opener_that_gives_no_descriptor_is_refused_as_open_refuses_it(tmp_path, returned, error):
    def opener(path, flags):
        return returned

    with pytest.raises(error) as expected:
        open(tmp_path / "f", "w", opener=opener)

    async def main():
        with pytest.raises(error) as caught:
            await torvane.open(tmp_path / "f", "w", opener=opener)
        return str(caught.value)

    assert run(main()) == str(expected.value)


STDOUT_CHILD = """
import asyncio, sys, torvane
sys.stdout.write("printed before\\n")
sys.stdout.flush()

async def main():
    async with {opening} as out:
        await out.write({first})
        sys.stdout.write("printed inside\\n")
        sys.stdout.flush()
        await out.write({second})
    sys.stdout.write("printed after\\n")
    sys.stdout.flush()

asyncio.run(main())
"""


@pytest.mark.parametrize("opening, first, second", [
    ('torvane.open(1, "wb", closefd=False)', 'b"torvane one\\n"', 'b"torvane two\\n"'),
    ('torvane.open(sys.stdout.fileno(), "w", buffering=1, closefd=False)', '"torvane one\\n"', '"torvane two\\n"'),
    ('torvane.open(1, "ab", closefd=False)', 'b"torvane one\\n"', 'b"torvane two\\n"'),
], ids=["wb", "w line-buffered", "ab"])
def test_stdout_redirected_to_a_file_loses_nothing(tmp_path, opening, first, second):
    """A program printing to a file, with torvane writing to the same descriptor in between."""
    out = tmp_path / "out.txt"
    with open(out, "wb") as target:
        child = subprocess.run([sys.executable, "-c", STDOUT_CHILD.format(opening=opening, first=first, second=second)],
                               stdout=target, stderr=subprocess.PIPE, text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    assert out.read_text() == "printed before\ntorvane one\nprinted inside\ntorvane two\nprinted after\n"
