"""The contenders of the benchmark: torvane and the ways asyncio users do file I/O without it.

Each contender drives its library the way that library's documentation shows users doing it,
and says so in `how`. The workloads only ever call the small operations a contender hands out:
  random_readers(path, count)   one `op(offset)` per task, resolving to 4 KiB of bytes
  sequential_reader(path)       `read(size)` and, where the library has it, `readinto(buffer)`
  sequential_writer(path)       `write(chunk)` and `finish()`, which flushes and syncs to disk
  read_small_file(path)         open, read 4 KiB, close
A `blocking` contender returns results directly instead of awaitables.
"""

import asyncio
import contextlib
import os
from typing import Any

BLOCK = 4096

# Every contender ends a write run at the same point: data handed to the kernel and synced to
# disk. torvane's flush() syncs, so the others follow their own flush with an fsync.
DURABILITY = "flush, then fsync"


def read_small_file(path: str) -> bytes:
    """The blocking open + read 4 KiB + close that the thread-based contenders run."""
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.pread(fd, BLOCK, 0)
    finally:
        os.close(fd)


class Contender:
    """What every contender offers; a subclass fills in its library's way of doing each step."""

    name = ""
    blocking = False
    thread_based = True  # each operation hops to a worker thread
    how: dict[str, str] = {}

    def missing(self) -> str | None:
        """Why the contender cannot run here (its library failed to import), or None."""
        return None

    def details(self) -> dict[str, Any]:
        """Facts about the library worth recording next to its figures (version, backend)."""
        return {}

    def random_readers(self, path: str, count: int) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def sequential_reader(self, path: str) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def sequential_writer(self, path: str) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def read_small_file(self, path: str) -> Any:
        raise NotImplementedError

    async def forget_open_files(self) -> None:
        """Drops what the library keeps from earlier opens, so that the next open really opens."""


class SequentialOps:
    """The calls of one sequential reader; `readinto` is None when the library lacks it."""

    def __init__(self, read, readinto=None):
        self.read = read
        self.readinto = readinto


class WriteOps:
    def __init__(self, write, finish):
        self.write = write
        self.finish = finish


def _version(module_name: str) -> str:
    from importlib import metadata
    try:
        return metadata.version(module_name)
    except metadata.PackageNotFoundError:
        return "unknown"


class Torvane(Contender):
    name = "torvane"
    thread_based = False
    how = {
        "W1": "one shared AsyncFile; await f.read_at(offset, 4096)",
        "W2": "AsyncFile; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "AsyncFile 'wb'; await f.write(64 KiB) in turn, then await f.flush() (syncs)",
        "W4": "AsyncFile(path); await f.read(4096); await f.close()",
    }

    def __init__(self, config=None):
        import _torvane
        self.module = _torvane
        if config:
            # Options under study (run.py --torvane-config); recorded with the results.
            self.module.configure(config)

    def details(self):
        return {"backend": self.module.get_backend_info(), "config": self.module.get_config()}

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        f = self.module.AsyncFile(path, "rb")
        read_at = f.read_at
        try:
            yield [lambda offset: read_at(offset, BLOCK)] * count
        finally:
            await f.close()

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        f = self.module.AsyncFile(path, "rb")
        try:
            yield SequentialOps(f.read, f.readinto)
        finally:
            await f.close()

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        f = self.module.AsyncFile(path, "wb")
        try:
            yield WriteOps(f.write, f.flush)
        finally:
            await f.close()

    async def read_small_file(self, path):
        f = self.module.AsyncFile(path, "rb")
        try:
            return await f.read(BLOCK)
        finally:
            await f.close()

    async def forget_open_files(self):
        # A closed file's handle waits in the handle pool for the next open of the same path.
        self.module.drain_handle_pool()


class Aiofiles(Contender):
    name = "aiofiles"
    how = {
        "W1": "aiofiles.open per task (no positional read): await f.seek(offset); await f.read(4096)",
        "W2": "aiofiles.open; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "aiofiles.open 'wb'; await f.write(64 KiB); await f.flush(); fsync in the loop's executor",
        "W4": "async with aiofiles.open(path, 'rb') as f: await f.read(4096)",
    }

    def __init__(self):
        import aiofiles
        self.aiofiles = aiofiles

    def details(self):
        return {"version": _version("aiofiles")}

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        async with contextlib.AsyncExitStack() as stack:
            files = [await stack.enter_async_context(self.aiofiles.open(path, "rb")) for _ in range(count)]

            def reader(f):
                async def op(offset):
                    await f.seek(offset)
                    return await f.read(BLOCK)
                return op

            yield [reader(f) for f in files]

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        async with self.aiofiles.open(path, "rb") as f:
            yield SequentialOps(f.read, f.readinto)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        async with self.aiofiles.open(path, "wb") as f:
            async def finish():
                await f.flush()
                await asyncio.get_running_loop().run_in_executor(None, os.fsync, f.fileno())
            yield WriteOps(f.write, finish)

    async def read_small_file(self, path):
        async with self.aiofiles.open(path, "rb") as f:
            return await f.read(BLOCK)


class Aiofile(Contender):
    name = "aiofile"
    how = {
        "W1": "one shared AIOFile; await f.read(4096, offset)",
        "W2": "AIOFile; await f.read(1 MiB, offset) with the offset kept by the caller; no readinto",
        "W3": "AIOFile 'wb'; await f.write(64 KiB, offset) in turn, then await f.fsync()",
        "W4": "async with AIOFile(path, 'rb') as f: await f.read(4096, 0)",
    }

    def __init__(self):
        import aiofile
        import caio
        self.aiofile = aiofile
        # caio picks io_uring, Linux AIO or a thread pool at import; only the last hops threads.
        self.backend = caio.AsyncioContext.__module__
        self.thread_based = "thread" in self.backend or "python" in self.backend

    def details(self):
        return {"version": _version("aiofile"), "caio": _version("caio"), "backend": self.backend}

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        async with self.aiofile.AIOFile(path, "rb") as f:
            read = f.read
            yield [lambda offset: read(BLOCK, offset)] * count

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        async with self.aiofile.AIOFile(path, "rb") as f:
            offset = 0

            async def read(size):
                nonlocal offset
                data = await f.read(size, offset)
                offset += len(data)
                return data

            yield SequentialOps(read)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        async with self.aiofile.AIOFile(path, "wb") as f:
            offset = 0

            async def write(chunk):
                nonlocal offset
                written = await f.write(chunk, offset)
                offset += len(chunk)
                return written

            yield WriteOps(write, f.fsync)

    async def read_small_file(self, path):
        async with self.aiofile.AIOFile(path, "rb") as f:
            return await f.read(BLOCK, 0)


class Anyio(Contender):
    name = "anyio"
    how = {
        "W1": "anyio.open_file per task (no positional read): await f.seek(offset); await f.read(4096)",
        "W2": "anyio.open_file; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "anyio.open_file 'wb'; await f.write(64 KiB); await f.flush(); fsync via anyio.to_thread",
        "W4": "async with await anyio.open_file(path, 'rb') as f: await f.read(4096)",
    }

    def __init__(self):
        import anyio
        import anyio.to_thread
        self.anyio = anyio

    def details(self):
        return {"version": _version("anyio"), "async backend": "asyncio"}

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        async with contextlib.AsyncExitStack() as stack:
            files = [await stack.enter_async_context(await self.anyio.open_file(path, "rb")) for _ in range(count)]

            def reader(f):
                async def op(offset):
                    await f.seek(offset)
                    return await f.read(BLOCK)
                return op

            yield [reader(f) for f in files]

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        async with await self.anyio.open_file(path, "rb") as f:
            yield SequentialOps(f.read, f.readinto)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        async with await self.anyio.open_file(path, "wb") as f:
            async def finish():
                await f.flush()
                await self.anyio.to_thread.run_sync(os.fsync, f.wrapped.fileno())
            yield WriteOps(f.write, finish)

    async def read_small_file(self, path):
        async with await self.anyio.open_file(path, "rb") as f:
            return await f.read(BLOCK)


class ToThread(Contender):
    name = "to_thread"
    how = {
        "W1": "one shared descriptor; await asyncio.to_thread(os.pread, fd, 4096, offset)",
        "W2": "await asyncio.to_thread(os.pread, ...) / to_thread(os.preadv, fd, [buffer], offset)",
        "W3": "await asyncio.to_thread(os.pwrite, fd, 64 KiB, offset), then to_thread(os.fsync, fd)",
        "W4": "await asyncio.to_thread(f) with f running os.open, os.pread 4096, os.close",
    }

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        fd = os.open(path, os.O_RDONLY)
        try:
            to_thread, pread = asyncio.to_thread, os.pread
            yield [lambda offset: to_thread(pread, fd, BLOCK, offset)] * count
        finally:
            os.close(fd)

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        fd = os.open(path, os.O_RDONLY)
        offset = 0

        async def read(size):
            nonlocal offset
            data = await asyncio.to_thread(os.pread, fd, size, offset)
            offset += len(data)
            return data

        async def readinto(buffer):
            nonlocal offset
            count = await asyncio.to_thread(os.preadv, fd, [buffer], offset)
            offset += count
            return count

        try:
            yield SequentialOps(read, readinto)
        finally:
            os.close(fd)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        offset = 0

        async def write(chunk):
            nonlocal offset
            written = await asyncio.to_thread(os.pwrite, fd, chunk, offset)
            offset += written
            return written

        try:
            yield WriteOps(write, lambda: asyncio.to_thread(os.fsync, fd))
        finally:
            os.close(fd)

    def read_small_file(self, path):
        return asyncio.to_thread(read_small_file, path)


class Sync(Contender):
    """Plain blocking calls on the loop thread: the bound for cached data, with no overhead
    beyond the system call, and a loop that runs nothing else meanwhile."""

    name = "sync"
    blocking = True
    thread_based = False
    how = {
        "W1": "os.pread(fd, 4096, offset) on the loop thread, no await",
        "W2": "os.pread(fd, 1 MiB, offset) / os.preadv(fd, [buffer], offset) on the loop thread",
        "W3": "os.pwrite(fd, 64 KiB, offset) on the loop thread, then os.fsync(fd)",
        "W4": "os.open, os.pread 4096, os.close on the loop thread",
    }

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count):
        fd = os.open(path, os.O_RDONLY)
        try:
            pread = os.pread
            yield [lambda offset: pread(fd, BLOCK, offset)] * count
        finally:
            os.close(fd)

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path):
        fd = os.open(path, os.O_RDONLY)
        offset = 0

        def read(size):
            nonlocal offset
            data = os.pread(fd, size, offset)
            offset += len(data)
            return data

        def readinto(buffer):
            nonlocal offset
            count = os.preadv(fd, [buffer], offset)
            offset += count
            return count

        try:
            yield SequentialOps(read, readinto)
        finally:
            os.close(fd)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        offset = 0

        def write(chunk):
            nonlocal offset
            written = os.pwrite(fd, chunk, offset)
            offset += written
            return written

        try:
            yield WriteOps(write, lambda: os.fsync(fd))
        finally:
            os.close(fd)

    def read_small_file(self, path):
        return read_small_file(path)


class Missing(Contender):
    """A contender whose library could not be imported; it keeps its place in the table."""

    def __init__(self, name: str, reason: str):
        self.name = name
        self.reason = reason

    def missing(self):
        return self.reason


ALL = (Torvane, Aiofiles, Aiofile, Anyio, ToThread, Sync)
NAMES = tuple(c.name for c in ALL)


def load(names=NAMES, torvane_config=None) -> list[Contender]:
    """The contenders called `names`, in table order; one whose library is absent is Missing."""
    loaded = []
    for cls in ALL:
        if cls.name not in names:
            continue
        try:
            loaded.append(cls(torvane_config) if cls is Torvane else cls())
        except ImportError as e:
            loaded.append(Missing(cls.name, f"not installed ({e.name or e})"))
    return loaded
