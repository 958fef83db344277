"""Typical uses of torvane, checked by mypy --strict: the stub and the package's own types
must give each call the type named in its assert_type."""

import asyncio
import os
import pathlib
from typing import Any, assert_type

import torvane
from _torvane import AsyncFile


async def copy(source: str, target: pathlib.Path) -> int:
    total = 0
    async with torvane.open(target, "wb") as out:
        assert_type(out, torvane.File[bytes])
        async for chunk in torvane.iter_chunks(source, 1 << 20):
            assert_type(chunk, bytes)
            total += await out.write(chunk)
        await out.flush()
    return total


async def header(path: bytes) -> tuple[bytes, int]:
    f = await torvane.open(path, "rb")
    assert_type(f, torvane.File[bytes])
    async with f:
        magic = await f.read_at(0, 4)
        buf = bytearray(16)
        stored = await f.readinto(buf)
        assert_type(await f.seek(0, 2), int)
        assert_type(await f.tell(), int)
        assert_type(await f.readline(), bytes)
        async for line in f:
            assert_type(line, bytes)
    return magic, stored


async def text(path: str, mode: str) -> list[str]:
    async with torvane.open(path, encoding="utf-8", newline="") as f:
        assert_type(f, torvane.File[str])
        first = await f.readline()
        assert_type(await f.read(10), str)
        position = await f.tell()
        await f.seek(position)
        lines = [first] + await f.readlines()
    async with torvane.open(path, "a+") as out:
        assert_type(await out.write("more\n"), int)
        await out.writelines(["a\n", "b\n"])
        await out.flush()
    async with torvane.open(path, mode) as unknown:
        assert_type(unknown, torvane.File[Any])
    return lines


async def descriptors(fd: int) -> bytes:
    async with torvane.open(fd, "rb", owns_fd=False) as f:
        return await f.read()


async def native(path: str) -> None:
    f = AsyncFile(path, "r+b")
    assert_type(f.read(), asyncio.Future[bytes])
    assert_type(f.write(b"abc"), asyncio.Future[int])
    assert_type(f.write_at(0, memoryview(b"abc")), asyncio.Future[int])
    assert_type(f.truncate(3), asyncio.Future[None])
    assert_type(f.flush(), asyncio.Future[None])
    assert_type(f.fileno(), int)
    await f.close()
    f._close_impl()


async def conveniences(path: str) -> bytes:
    written = await torvane.write_file(path, bytearray(b"data"), mode="xb")
    assert_type(written, int)
    chunks = torvane.iter_chunks(path, read_ahead=0)
    async with chunks as entered:
        assert_type(entered, torvane.ChunkIterator)
        async for chunk in entered:
            assert len(chunk) <= torvane.DEFAULT_CHUNK_SIZE
    async with torvane.open(path, "ab") as f:
        assert_type(await torvane.write_all(f, b"more"), int)
    return await torvane.read_file(pathlib.Path(path))


async def temporary() -> str:
    async with torvane.tempfile.TemporaryFile() as scratch:
        assert_type(scratch, torvane.File[bytes])
        await scratch.write(b"scratch")
    async with torvane.tempfile.NamedTemporaryFile("w+", suffix=".txt", delete=False) as named:
        assert_type(named, torvane.File[str])
        await named.write("text")
    async with torvane.tempfile.TemporaryDirectory(prefix="t") as folder:
        assert_type(folder, str)
    return folder


def configuration() -> None:
    config = torvane.get_config()
    assert_type(config["buffer_size"], int)
    assert_type(config["io_uring_sqpoll"], bool)
    torvane.configure({"buffer_size": config["buffer_size"] * 2, "io_uring_sqpoll": True})
    info = torvane.get_backend_info()
    assert_type(info["is_truly_async"], bool)
    if info["backend"] == "io_uring":
        limits = torvane.get_handle_pool_limits()
        assert_type(limits, tuple[int, int])
        torvane.set_handle_pool_limits(*limits)
    torvane.set_iocp_worker_count(0)
    torvane.set_worker_count(0)
    torvane.reset_config()
    torvane.drain_buffer_pool()
    torvane.drain_handle_pool()
    torvane.cleanup()


async def path_calls(folder: str) -> None:
    async with torvane.open(os.path.join(folder, "f"), "wb") as f:
        await f.write(b"x")
        assert_type(await f.fsync(), None)
        assert_type(await f.fdatasync(), None)
    status = await torvane.os.stat(folder)
    assert_type(status, os.stat_result)
    assert_type(await torvane.os.exists(folder), bool)
    assert_type(await torvane.os.getsize(folder), int)
    assert_type(await torvane.os.listdir(folder), list[str])
    assert_type(await torvane.os.listdir(folder.encode()), list[bytes])
    assert_type(await torvane.os.readlink(pathlib.Path(folder)), str)
    copied = await torvane.os.copyfile(os.path.join(folder, "f"), pathlib.Path(folder, "g"))
    assert_type(copied, pathlib.Path)
    await torvane.os.rename(os.path.join(folder, "g"), os.path.join(folder, "h"))
    await torvane.os.makedirs(os.path.join(folder, "a", "b"), exist_ok=True)
    with await torvane.os.scandir(pathlib.Path(folder)) as entries:
        for entry in entries:
            assert_type(entry, torvane.os.DirEntry[str])
            assert_type(entry.path, str)
            assert_type(entry.is_dir(follow_symlinks=False), bool)
            assert_type(await entry.stat(), os.stat_result)
            assert_type(os.fspath(entry), str)
    assert_type(await torvane.os.scandir(folder.encode()), torvane.os.ScandirIterator[bytes])
    assert_type(next(await torvane.os.scandir()).name, str)


async def os_path_calls(folder: str, fd: int) -> None:
    import torvane.os.path
    from torvane.os import path

    assert_type(await path.exists(folder), bool)
    assert_type(await path.lexists(folder), bool)
    assert_type(await torvane.os.path.isfile(fd), bool)
    assert_type(await path.isdir(pathlib.Path(folder)), bool)
    assert_type(await path.islink(folder.encode()), bool)
    assert_type(await path.ismount("/"), bool)
    assert_type(await path.getsize(fd), int)
    assert_type(await path.getmtime(folder), float)
    assert_type(await path.getatime(folder), float)
    assert_type(await path.getctime(folder), float)
    assert_type(await path.samefile(folder, pathlib.Path(folder)), bool)
    assert_type(await path.sameopenfile(fd, fd), bool)
    assert_type(await path.abspath(folder), str)
    assert_type(await path.abspath(folder.encode()), bytes)
    assert_type(await path.abspath(pathlib.Path(folder)), str)
    assert_type(await torvane.os.fstat(fd), os.stat_result)
    assert_type(await torvane.os.stat(fd), os.stat_result)
    assert_type(await torvane.os.access(folder, os.R_OK, effective_ids=True), bool)
    assert_type(await torvane.os.getcwd(), str)
    assert_type(await torvane.os.statvfs(folder), os.statvfs_result)
    assert_type(await torvane.os.statvfs(fd), os.statvfs_result)
    await torvane.os.renames(os.path.join(folder, "a"), os.path.join(folder, "b", "c"))
    await torvane.os.removedirs(os.path.join(folder, "b"))


async def io_attributes(path: str) -> None:
    async with torvane.open(path, "r+b") as f:
        assert_type(f.name, str | bytes | int)
        assert_type(f.mode, str)
        assert_type(f.closed, bool)
        assert_type(f.readable() and f.writable() and f.seekable() and f.isatty(), bool)
        assert_type(await f.read(None), bytes)
        assert_type(await f.peek(), bytes)
        assert_type(await f.read1(), bytes)
        assert_type(await f.readinto1(bytearray(4)), int)
        assert_type(await f.truncate(), int)
        assert_type(await f.truncate(10), int)
        assert_type(f.fileno(), int)
    async with torvane.open(path, "r+", encoding="utf-8") as t:
        assert_type(t.encoding, str)
        assert_type(t.errors, str)
        assert_type(t.newlines, str | tuple[str, ...] | None)
        assert_type(t.line_buffering, bool)
        assert_type(t.buffer, torvane.BinaryFile)
        assert_type(await t.read(None), str)
        assert_type(await t.truncate(None), int)


def version() -> str:
    assert_type(torvane.__version__, str)
    return torvane.__version__


async def temporary_additions(folder: str) -> None:
    async with torvane.tempfile.SpooledTemporaryFile(1 << 20) as spooled:
        assert_type(spooled, torvane.tempfile.SpooledFile[bytes])
        assert_type(await spooled.write(b"data"), int)
        await spooled.rollover()
        assert_type(spooled.name, str | bytes | int | None)
        assert_type(await spooled.read(), bytes)
        assert_type(spooled.fileno(), int)
    async with torvane.tempfile.SpooledTemporaryFile(10, "w+", encoding="utf-8") as text:
        assert_type(await text.readline(), str)
        assert_type(text.encoding, str)
    async with torvane.tempfile.NamedTemporaryFile(dir=folder, delete_on_close=False) as named:
        assert_type(named.name, str | bytes | int)
    async with torvane.tempfile.TemporaryDirectory(dir=folder, delete=False) as kept:
        assert_type(kept, str)
