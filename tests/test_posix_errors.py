"""Errors of the torvane package are Python's: the class open() and os raise, the POSIX errno,
os.strerror's text and the file name, for opening and for every operation that fails.
_torvane.AsyncFile used directly keeps its Windows codes."""

import asyncio
import errno
import io
import json
import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from _torvane import AsyncFile

import torvane
from support import run

pytestmark = pytest.mark.timeout(120)

CHILD = str(Path(__file__).with_name("errors_child.py"))
CHILD_TIMEOUT = 60  # seconds; a hang fails the test instead of stalling the suite


def describe(error):
    return type(error), error.errno, error.strerror, error.filename


def python_error(call):
    with pytest.raises(OSError) as caught:
        call()
    return describe(caught.value)


def torvane_error(path, mode):
    async def main():
        with pytest.raises(OSError) as caught:
            async with torvane.open(path, mode):
                pass
        return describe(caught.value)

    return run(main())


# (name, path below the test's directory, mode, expected class)
OPENING_CASES = [
    ("a missing file", "missing", "rb", FileNotFoundError),
    ("a missing folder", "no/such/f", "rb", FileNotFoundError),
    ("a missing folder, creating", "no/f", "wb", FileNotFoundError),
    ("an existing file with x", "exists", "xb", FileExistsError),
    ("an existing file with x, text", "exists", "x", FileExistsError),
    ("a directory", ".", "rb", IsADirectoryError),
    ("a directory for writing", ".", "wb", IsADirectoryError),
    ("a path through a regular file", "exists/f", "rb", NotADirectoryError),
    ("a path through a regular file, creating", "exists/f", "w", NotADirectoryError),
    ("a name too long", "n" * 300, "rb", OSError),
]


@pytest.mark.parametrize("relative, mode, expected", [case[1:] for case in OPENING_CASES],
                         ids=[case[0] for case in OPENING_CASES])
def test_opening_fails_as_open_fails(tmp_path, relative, mode, expected):
    (tmp_path / "exists").write_bytes(b"abc")
    path = str(tmp_path / relative)
    theirs = python_error(lambda: open(path, mode).close())
    mine = torvane_error(path, mode)
    assert mine == theirs
    assert mine[0] is expected and mine[3] == path
    assert mine[2] == os.strerror(mine[1])
    assert (tmp_path / "exists").read_bytes() == b"abc"


class BytesPathLike:
    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


PATH_FORMS = [str, os.fsencode, Path, BytesPathLike]


@pytest.mark.parametrize("form", PATH_FORMS, ids=["str", "bytes", "pathlib", "bytes-path-like"])
@pytest.mark.parametrize("relative, mode", [("missing", "rb"), (".", "w")], ids=["missing", "directory"])
def test_an_error_names_the_file_as_open_names_it(tmp_path, form, relative, mode):
    """os.fspath of the path: bytes for a bytes path, str for str and pathlib's."""
    path = form(tmp_path / relative)
    theirs = python_error(lambda: open(path, mode).close())
    assert torvane_error(path, mode) == theirs
    assert theirs[3] == os.fspath(path)


@pytest.mark.parametrize("form", PATH_FORMS, ids=["str", "bytes", "pathlib", "bytes-path-like"])
def test_a_file_is_named_as_open_names_it(tmp_path, form):
    path = form(tmp_path / "f")
    with open(path, "wb") as theirs:
        expected = theirs.name

    async def main():
        async with torvane.open(path, "rb") as binary, torvane.open(path) as text:
            return binary.name, text.name

    assert run(main()) == (expected, expected)


def run_child(scenario, path):
    child = subprocess.run([sys.executable, CHILD, scenario, str(path)], capture_output=True, text=True,
                           timeout=CHILD_TIMEOUT, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def test_too_many_open_files_is_emfile(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    result = run_child("too-many-open-files", path)
    assert result["torvane"] == result["python"] == ["OSError", errno.EMFILE, str(path)]


def test_permission_denied_is_eacces(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    path.chmod(0)
    result = run_child("permission-denied", path)
    assert result["torvane"] == result["python"]
    assert result["torvane"][:2] == ["PermissionError", errno.EACCES]


# Failures of operations on an open file.

def test_writing_a_full_device_is_enospc():
    async def main():
        async with torvane.open("/dev/full", "wb") as f:
            with pytest.raises(OSError) as caught:
                await f.write(b"abc")
            return caught.value

    fd = os.open("/dev/full", os.O_WRONLY)
    try:
        theirs = python_error(lambda: os.write(fd, b"abc"))
    finally:
        os.close(fd)
    mine = run(main())
    assert describe(mine) == theirs
    assert type(mine) is OSError and mine.errno == errno.ENOSPC


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KiB tmpfs mounted for the test, or a skip where mounting is not allowed."""
    mount_point = tmp_path / f"full-{uuid.uuid4().hex[:8]}"
    mount_point.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command to make a small file system")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)],
                          capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {made.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], capture_output=True, timeout=30)


@pytest.mark.parametrize("mode", ["wb", "w"])
def test_a_full_file_system_is_enospc(small_tmpfs, mode):
    data = b"x" * (1 << 20)

    async def main():
        with pytest.raises(OSError) as caught:
            async with torvane.open(small_tmpfs / "mine", mode) as f:
                await f.write(data if "b" in mode else data.decode())
                await f.flush()
        return caught.value

    with pytest.raises(OSError) as caught:
        with open(small_tmpfs / "theirs", "wb") as f:
            f.write(data)
    theirs = caught.value
    os.remove(small_tmpfs / "theirs")
    mine = run(main())
    assert describe(mine) == describe(theirs)
    assert type(mine) is OSError and mine.errno == errno.ENOSPC


@pytest.mark.parametrize("mode, operation, message", [
    ("rb", lambda f: f.write(b"abc"), "File not open for writing"),
    ("rb", lambda f: f.write_at(0, b"abc"), "File not open for writing"),
    ("rb", lambda f: f.writelines([b"abc"]), "File not open for writing"),
    ("wb", lambda f: f.read(), "File not open for reading"),
    ("ab", lambda f: f.read_at(0, 3), "File not open for reading"),
    ("ab", lambda f: f.readinto(bytearray(3)), "File not open for reading"),
    ("wb", lambda f: f.readline(), "File not open for reading"),
    ("r", lambda f: f.write("abc"), "not writable"),
    ("a", lambda f: f.read(), "not readable"),
    ("w", lambda f: f.readline(), "not readable"),
])
def test_a_transfer_the_mode_does_not_allow_is_unsupported(make_file, mode, operation, message):
    path = make_file(b"contents")

    async def main():
        async with torvane.open(path, mode) as f:
            with pytest.raises(io.UnsupportedOperation, match=f"^{message}$"):
                await operation(f)

    run(main())
    assert Path(path).read_bytes() == (b"contents" if mode[0] in "ra" else b"")


@pytest.mark.parametrize("mode, operation", [
    ("rb", lambda f: f.read()),
    ("r+b", lambda f: f.read(3)),
    ("r+b", lambda f: f.readline()),
    ("rb", lambda f: f.readinto(bytearray(3))),
    ("r", lambda f: f.read()),
    ("r+", lambda f: f.readline()),
])
def test_a_read_the_adopted_descriptor_does_not_allow_is_ebadf_as_python(make_file, mode, operation):
    """A descriptor opened for writing only, adopted in a mode that reads: the mode lets the
    read through and the descriptor refuses it, as read(2) does."""
    path = make_file(b"contents\n")
    fd = os.open(path, os.O_WRONLY)
    try:
        with open(fd, mode, closefd=False) as theirs:
            expected = python_error(lambda: operation(theirs))

        async def main():
            async with torvane.open(fd, mode, closefd=False) as f:
                with pytest.raises(OSError) as caught:
                    await operation(f)
                return describe(caught.value)

        assert run(main()) == expected
    finally:
        os.close(fd)
    assert expected[:2] == (OSError, errno.EBADF)


@pytest.mark.parametrize("offset, whence", [(-3, 0), (-4, 1), (-20, 2)])
def test_a_seek_before_the_start_is_einval_and_moves_nothing(make_file, offset, whence):
    path = make_file(b"0123456789")
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, 3, 0)
        theirs = python_error(lambda: os.lseek(fd, offset, whence))
    finally:
        os.close(fd)

    async def main():
        async with torvane.open(path, "rb") as f:
            await f.seek(3)
            with pytest.raises(OSError) as caught:
                await f.seek(offset, whence)
            assert await f.tell() == 3
            assert await f.read(2) == b"34"
            return describe(caught.value)

    assert run(main()) == theirs
    assert theirs[:2] == (OSError, errno.EINVAL)


def test_operations_on_a_closed_file_raise_value_error(make_file):
    path = make_file(b"abc\n")

    async def main():
        for mode in ("rb", "r"):
            f = await torvane.open(path, mode)
            await f.close()
            for operation in (lambda: f.read(), lambda: f.readline(), lambda: f.seek(0), lambda: f.tell(),
                              lambda: f.flush()):
                with pytest.raises(ValueError):
                    await operation()

    run(main())


# The native class keeps its own errors.

@pytest.mark.parametrize("make_path, mode, expected", [
    (lambda d: d / "no" / "f", "rb", (FileNotFoundError, 3)),
    (lambda d: d, "rb", (PermissionError, 5)),
    (lambda d: d / "exists", "xb", (FileExistsError, 80)),
])
def test_async_file_used_directly_keeps_its_windows_codes(tmp_path, make_path, mode, expected):
    (tmp_path / "exists").write_bytes(b"abc")

    async def main():
        with pytest.raises(OSError) as caught:
            AsyncFile(str(make_path(tmp_path)), mode)
        return type(caught.value), caught.value.errno

    assert run(main()) == expected


def test_async_file_used_directly_keeps_its_transfer_errors_and_seeks(make_file):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "rb")
        with pytest.raises(OSError) as caught:
            await f.write(b"x")
        assert (type(caught.value), caught.value.errno, caught.value.strerror) == (OSError, 5, "WriteFile failed")
        assert await f.seek(-3) == 2**64 - 3
        await f.close()
        full = AsyncFile("/dev/full", "wb")
        with pytest.raises(OSError) as caught:
            await full.write(b"x")
        assert caught.value.errno == 112
        await full.close()

    run(main())


# Integer arguments that cannot be what the call takes: each torvane call, and the io or os
# call that takes the same value, with the error class that call raises.
OUT_OF_RANGE = [
    ("seek offset 2**63", lambda f: f.seek(2**63), lambda raw, fd: raw.seek(2**63)),
    ("seek offset -2**63-1", lambda f: f.seek(-(2**63) - 1), lambda raw, fd: raw.seek(-(2**63) - 1)),
    ("seek whence 2**31", lambda f: f.seek(0, 2**31), lambda raw, fd: raw.seek(0, 2**31)),
    ("seek float", lambda f: f.seek(1.5), lambda raw, fd: raw.seek(1.5)),
    ("read size 2**63", lambda f: f.read(2**63), lambda raw, fd: os.read(fd, 2**63)),
    ("read_at offset 2**63", lambda f: f.read_at(2**63, 1), lambda raw, fd: os.pread(fd, 1, 2**63)),
    ("read_at size 2**63", lambda f: f.read_at(0, 2**63), lambda raw, fd: os.pread(fd, 2**63, 0)),
    ("read_at str offset", lambda f: f.read_at("0", 1), lambda raw, fd: os.pread(fd, 1, "0")),
    ("write_at offset 2**63", lambda f: f.write_at(2**63, b"x"), lambda raw, fd: os.pwrite(fd, b"x", 2**63)),
    ("truncate 2**63", lambda f: f.truncate(2**63), lambda raw, fd: raw.truncate(2**63)),
    ("readinto bytes", lambda f: f.readinto(b"read-only"), lambda raw, fd: raw.readinto(b"read-only")),
    ("readinto str", lambda f: f.readinto("text"), lambda raw, fd: raw.readinto("text")),
]


@pytest.mark.parametrize("package", [False, True], ids=["AsyncFile", "torvane.open"])
@pytest.mark.parametrize("case, call, python_call", OUT_OF_RANGE, ids=[case[0] for case in OUT_OF_RANGE])
def test_arguments_out_of_range_raise_what_python_raises(make_file, package, case, call, python_call):
    path = make_file(b"0123456789")
    with open(path, "r+b", buffering=0) as raw:
        with pytest.raises(Exception) as expected:
            python_call(raw, raw.fileno())

    async def main():
        f = await torvane.open(path, "r+b") if package else AsyncFile(path, "r+", _posix_errors=True)
        with pytest.raises(Exception) as caught:
            call(f)  # at the call, as Python's: no future is made
        await f.close()
        return caught.value

    raised = run(main())
    assert type(raised) is expected.type, (raised, expected.value)
