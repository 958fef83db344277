"""torvane.tempfile: temporary files and directories made on entry and gone on exit, in
binary and text modes, with the standard library's arguments."""

import locale
import os
import pathlib

import pytest

import torvane
from support import open_fds, run

pytestmark = pytest.mark.timeout(120)


def test_a_temporary_file_has_no_name_on_disk_and_is_gone_after_the_block(tmp_path):
    async def main():
        before = open_fds()
        async with torvane.tempfile.TemporaryFile(dir=tmp_path) as f:
            assert isinstance(f, torvane.BinaryFile)
            assert list(tmp_path.iterdir()) == []
            await f.write(b"one\ntwo\n")
            await f.seek(0)
            assert [line async for line in f] == [b"one\n", b"two\n"]
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("mode, data", [("w+b", b"bytes\n"), ("w+", "text é\n"), ("w+t", "€\n")])
@pytest.mark.parametrize("delete", [True, False])
def test_a_named_temporary_file_is_named_and_removed_unless_kept(tmp_path, mode, data, delete):
    async def main():
        async with torvane.tempfile.NamedTemporaryFile(mode, suffix=".tmp", prefix="pre-", dir=tmp_path,
                                                       delete=delete, encoding=None) as f:
            name = pathlib.Path(f.name)
            assert name.parent == tmp_path and name.name.startswith("pre-") and name.suffix == ".tmp"
            await f.write(data)
            await f.seek(0)
            assert await f.read() == data
            assert isinstance(f, torvane.TextFile if "b" not in mode else torvane.BinaryFile)
        return name

    name = run(main())
    assert name.exists() == (not delete)
    if not delete:
        expected = data if isinstance(data, bytes) else data.encode(locale.getencoding())
        assert name.read_bytes() == expected


def test_a_named_file_removed_inside_the_block_is_no_error(tmp_path):
    async def main():
        async with torvane.tempfile.NamedTemporaryFile(dir=tmp_path) as f:
            os.unlink(f.name)

    run(main())


def test_temporary_files_refuse_bad_arguments_before_making_anything(tmp_path):
    with pytest.raises(ValueError, match="invalid mode"):
        torvane.tempfile.TemporaryFile("w+q", dir=tmp_path)
    with pytest.raises(ValueError, match="binary mode doesn't take an encoding argument"):
        torvane.tempfile.NamedTemporaryFile("w+b", encoding="utf-8", dir=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_a_temporary_directory_is_removed_with_its_contents(tmp_path):
    async def main():
        async with torvane.tempfile.TemporaryDirectory(prefix="d-", dir=tmp_path) as folder:
            assert os.path.isdir(folder) and os.path.basename(folder).startswith("d-")
            async with torvane.open(os.path.join(folder, "inner"), "w") as f:
                await f.write("x")
            os.mkdir(os.path.join(folder, "sub"))
        return folder

    folder = run(main())
    assert not os.path.exists(folder)
    assert list(tmp_path.iterdir()) == []


def test_a_missing_directory_for_temporary_files_raises_file_not_found(tmp_path):
    async def main():
        with pytest.raises(FileNotFoundError):
            async with torvane.tempfile.TemporaryFile(dir=tmp_path / "missing"):
                pass

    run(main())
