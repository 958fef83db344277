"""Opening by path: modes, dispositions, and the errors opening raises."""

import asyncio
import os
import pathlib

import pytest
from _torvane import AsyncFile

from support import run


def test_constructing_outside_a_running_loop_reports_the_missing_loop(make_file):
    path = make_file(b"abc")
    with pytest.raises(RuntimeError, match="no running event loop"):
        AsyncFile(path, "rb")
    # The loop is looked up before the mode is examined.
    with pytest.raises(RuntimeError, match="no running event loop"):
        AsyncFile(path, "q")


@pytest.mark.parametrize("mode, message", [
    ("", "Invalid mode: missing mode character"),
    ("b", "Invalid mode: missing mode character"),
    ("RB", "Invalid mode: missing mode character"),
    ("xw", "Invalid mode: cannot combine x and w"),
    ("rwx", "Invalid mode: cannot combine x and w"),
])
def test_invalid_modes_raise_value_error(make_file, mode, message):
    path = make_file(b"abc")

    async def main():
        with pytest.raises(ValueError, match=f"^{message}$"):
            AsyncFile(path, mode)

    run(main())


@pytest.mark.parametrize("mode, exists, error, size_after", [
    ("r", False, FileNotFoundError, None),
    ("r", True, None, 3),
    ("r+", True, None, 3),
    ("w", True, None, 0),
    ("w", False, None, 0),
    ("a", True, None, 3),
    ("a", False, None, 0),
    ("x", True, FileExistsError, 3),
    ("x", False, None, 0),
    ("rw", True, None, 0),
    ("wa", True, None, 3),
    ("ax", True, FileExistsError, 3),
    ("rx", False, None, 0),
    ("rx", True, FileExistsError, 3),
])
def test_dispositions(tmp_path, mode, exists, error, size_after):
    path = tmp_path / "f.bin"
    if exists:
        path.write_bytes(b"abc")

    async def main():
        if error is not None:
            with pytest.raises(error):
                AsyncFile(str(path), mode)
            return
        f = AsyncFile(str(path), mode)
        await f.close()

    run(main())
    if size_after is None:
        assert not path.exists()
    else:
        assert path.stat().st_size == size_after


def test_missing_file_error_carries_code_and_path_as_given(tmp_path):
    # Unnormalised on purpose: the message repeats the path exactly as passed.
    path = str(tmp_path) + "//./missing.bin"

    async def main():
        with pytest.raises(FileNotFoundError) as info:
            AsyncFile(path, "rb")
        assert info.value.errno == 2
        assert info.value.strerror == f"No such file or directory: '{path}'"
        assert info.value.args == (2, f"No such file or directory: '{path}'")

        missing_dir = str(tmp_path / "no-such-dir" / "f.bin")
        with pytest.raises(FileNotFoundError) as info:
            AsyncFile(missing_dir, "rb")
        assert info.value.errno == 3
        assert info.value.strerror == f"No such file or directory: '{missing_dir}'"

    run(main())


def test_exclusive_create_of_existing_file(make_file):
    path = make_file(b"abc")

    async def main():
        with pytest.raises(FileExistsError) as info:
            AsyncFile(path, "x")
        assert info.value.errno == 80
        assert info.value.strerror == f"File exists: '{path}'"

    run(main())


def test_directory_is_refused_with_permission_error(tmp_path):
    async def main():
        with pytest.raises(PermissionError) as info:
            AsyncFile(str(tmp_path), "rb")
        assert info.value.errno == 5
        assert info.value.strerror == f"Permission denied: '{tmp_path}'"

    run(main())


@pytest.mark.parametrize("path", [pathlib.Path("/tmp/x"), b"/tmp/x"])
def test_non_str_paths_are_rejected_by_argument_conversion(path):
    async def main():
        with pytest.raises(TypeError):
            AsyncFile(path, "rb")

    run(main())


def test_append_mode_starts_at_end_of_existing_file(make_file):
    path = make_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "a")
        assert await f.write(b"xy") == 2
        assert await f.write(b"z") == 1
        await f.close()

    run(main())
    with open(path, "rb") as check:
        assert check.read() == b"0123456789xyz"


def test_relative_path_opens_against_current_directory(tmp_path, monkeypatch):
    (tmp_path / "rel.bin").write_bytes(b"relative")
    monkeypatch.chdir(tmp_path)

    async def main():
        f = AsyncFile("rel.bin")
        assert await f.read() == b"relative"
        await f.close()

    run(main())


def test_futures_belong_to_the_loop_the_file_was_opened_on(make_file):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path)
        fut = f.read_at(0, 3)
        assert fut.get_loop() is asyncio.get_running_loop()
        assert await fut == b"abc"
        await f.close()

    run(main())


def test_open_modes_reach_the_right_access(make_file):
    """Read-only handles refuse writes and write-only handles refuse reads, at once."""
    path = make_file(b"abc")

    async def main():
        reader = AsyncFile(path, "r")
        with pytest.raises(OSError) as info:
            await reader.write(b"x")
        assert type(info.value) is OSError
        assert info.value.args == (5, "WriteFile failed")
        await reader.close()

        writer = AsyncFile(path, "a")
        with pytest.raises(OSError) as info:
            await writer.read_at(0, 1)
        assert info.value.args == (5, "ReadFile failed")
        await writer.close()

        # 'x' beside 'r' creates the file for reading only.
        created = AsyncFile(path + ".new", "rx")
        with pytest.raises(OSError) as info:
            await created.write(b"x")
        assert info.value.args == (5, "WriteFile failed")
        assert await created.read() == b""
        await created.close()

    run(main())
    assert os.path.getsize(path) == 3
    assert os.path.getsize(path + ".new") == 0


def test_a_path_with_an_embedded_null_is_refused(tmp_path):
    (tmp_path / "a").write_bytes(b"wrong file")

    async def main():
        with pytest.raises(ValueError, match="^embedded null character$"):
            AsyncFile(str(tmp_path / "a") + "\0b", "rb")

    run(main())
