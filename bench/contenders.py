"""The contenders of the benchmark: torvane and the ways asyncio users do file I/O without it.

Each contender drives its library the way that library's documentation shows users doing it,
and says so in `how`. The workloads only ever call the small operations a contender hands out:
  random_readers(path, count, random_access)
                                one `op(offset)` per task, resolving to 4 KiB of bytes; with
                                random_access, every descriptor opened for them is advised
                                POSIX_FADV_RANDOM, so the kernel reads no more than was asked
  sequential_reader(path, size) `read()` of the next `size` bytes and, where the library has
                                it, `readinto(buffer)`
  sequential_writer(path)       `write(chunk)` and `finish()`, which flushes and syncs to disk
  read_small_file(path)         open, read 4 KiB, close
  path_ops()                    `stat(path)` and `rename(src, dst)`, or None for a contender
                                without path calls of its own
A `blocking` contender returns results directly instead of awaitables.
"""

import asyncio
import contextlib
import json
import os
import shutil
import subprocess
from typing import Any

BLOCK = 4096

# Every contender ends a write run at the same point: data handed to the kernel and synced to
# disk. torvane's flush() syncs, so the others follow their own flush with an fsync.
DURABILITY = "flush, then fsync"


def advise_random(fd: int) -> None:
    """No readahead on this open file: an uncached random read then fetches only its block,
    and leaves no neighbouring blocks cached for later reads to find."""
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)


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

    def random_readers(self, path: str, count: int,
                       random_access: bool = False) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def sequential_reader(self, path: str, size: int) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def sequential_writer(self, path: str) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def read_small_file(self, path: str) -> Any:
        raise NotImplementedError

    async def forget_open_files(self) -> None:
        """Drops what the library keeps from earlier opens, so that the next open really opens."""

    def path_ops(self) -> "PathOps | None":
        """The library's stat and rename, or None when it has none."""
        return None

    def text_lines(self, path: str) -> contextlib.AbstractAsyncContextManager | None:
        """The library's text file open for reading, iterated line by line as its documentation
        shows (an async iterator of str, or a plain one for a blocking contender); None when it
        has no line reading."""
        return None


class SequentialOps:
    """The calls of one sequential reader; `readinto` is None when the library lacks it."""

    def __init__(self, read, readinto=None):
        self.read = read
        self.readinto = readinto


class WriteOps:
    def __init__(self, write, finish):
        self.write = write
        self.finish = finish


class PathOps:
    def __init__(self, stat, rename):
        self.stat = stat
        self.rename = rename


def _version(module_name: str) -> str:
    from importlib import metadata
    try:
        return metadata.version(module_name)
    except metadata.PackageNotFoundError:
        return "unknown"


class FileApi(Contender):
    """A library with file objects that read and write from their own position; `opened` is
    its `async with` form of opening, which closes the file on exit."""

    def opened(self, path, mode) -> contextlib.AbstractAsyncContextManager:
        raise NotImplementedError

    def finish_writing(self, f) -> Any:
        """Awaitable: the file's written data flushed and synced to disk."""
        raise NotImplementedError

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path, size):
        async with self.opened(path, "rb") as f:
            read = f.read
            yield SequentialOps(lambda: read(size), f.readinto)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        async with self.opened(path, "wb") as f:
            yield WriteOps(f.write, lambda: self.finish_writing(f))

    async def read_small_file(self, path):
        async with self.opened(path, "rb") as f:
            return await f.read(BLOCK)


class Torvane(FileApi):
    name = "torvane"
    thread_based = False
    how = {
        "W1": "one shared AsyncFile; await f.read_at(offset, 4096)",
        "W2": "AsyncFile; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "AsyncFile 'wb'; await f.write(64 KiB) in turn, then await f.flush() (syncs)",
        "W4": "AsyncFile(path); await f.read(4096); await f.close()",
        "W6": "as W1, FADV_RANDOM on f.fileno()",
        "W7": "as W1 in each loop, a file of its own",
        "W8": "await torvane.os.stat(path) / await torvane.os.rename(src, dst)",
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
    async def opened(self, path, mode):
        f = self.module.AsyncFile(path, mode)
        try:
            yield f
        finally:
            await f.close()

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count, random_access=False):
        async with self.opened(path, "rb") as f:
            if random_access:
                advise_random(f.fileno())
            read_at = f.read_at
            yield [lambda offset: read_at(offset, BLOCK)] * count

    def finish_writing(self, f):
        return f.flush()  # syncs to disk

    async def read_small_file(self, path):
        # Without `opened`: a generator-based context manager would add its own cost to the
        # few microseconds that torvane spends on a small file.
        f = self.module.AsyncFile(path, "rb")
        try:
            return await f.read(BLOCK)
        finally:
            await f.close()

    async def forget_open_files(self):
        # A closed file's handle waits in the handle pool for the next open of the same path.
        self.module.drain_handle_pool()

    def path_ops(self):
        import torvane.os
        return PathOps(torvane.os.stat, torvane.os.rename)

    def text_lines(self, path):
        import torvane
        return torvane.open(path, encoding="utf-8")


class TorvaneOpen(Torvane):
    """torvane through its package's open(), binary mode: the native file with nothing on its
    hot path, which W1 shows by running beside AsyncFile used directly."""

    name = "torvane.open"
    how = {"W1": "one shared torvane.open(path, 'rb'); await f.read_at(offset, 4096)"}

    @contextlib.asynccontextmanager
    async def opened(self, path, mode):
        import torvane
        async with torvane.open(path, mode) as f:
            yield f


class FileObjectInThreads(FileApi):
    """A library that runs a standard file object's methods in worker threads. Its files have
    no positional read, so W1 gives every task its own handle to seek and read."""

    async def fsync(self, f):
        """The library's way to run os.fsync on the file's descriptor off the loop."""
        raise NotImplementedError

    async def finish_writing(self, f):
        await f.flush()
        await self.fsync(f)

    def fileno(self, f) -> int:
        """The descriptor under one of the library's files."""
        return f.fileno()

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count, random_access=False):
        async with contextlib.AsyncExitStack() as stack:
            files = [await stack.enter_async_context(self.opened(path, "rb")) for _ in range(count)]
            if random_access:
                for f in files:
                    advise_random(self.fileno(f))

            def reader(f):
                async def op(offset):
                    await f.seek(offset)
                    return await f.read(BLOCK)
                return op

            yield [reader(f) for f in files]


class Aiofiles(FileObjectInThreads):
    name = "aiofiles"
    how = {
        "W1": "aiofiles.open per task (no positional read): await f.seek(offset); await f.read(4096)",
        "W2": "aiofiles.open; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "aiofiles.open 'wb'; await f.write(64 KiB); await f.flush(); fsync in the loop's executor",
        "W4": "async with aiofiles.open(path, 'rb') as f: await f.read(4096)",
        "W6": "as W1, FADV_RANDOM on each f.fileno()",
        "W7": "as W1 in each loop, files of its own",
        "W8": "await aiofiles.os.stat(path) / await aiofiles.os.rename(src, dst)",
    }

    def __init__(self):
        import aiofiles
        import aiofiles.os
        self.aiofiles = aiofiles

    def path_ops(self):
        return PathOps(self.aiofiles.os.stat, self.aiofiles.os.rename)

    def text_lines(self, path):
        return self.aiofiles.open(path, encoding="utf-8")

    def details(self):
        return {"version": _version("aiofiles")}

    def opened(self, path, mode):
        return self.aiofiles.open(path, mode)

    async def fsync(self, f):
        await asyncio.get_running_loop().run_in_executor(None, os.fsync, f.fileno())


class Aiofile(Contender):
    name = "aiofile"
    how = {
        "W1": "one shared AIOFile; await f.read(4096, offset)",
        "W2": "AIOFile; await Reader(f, chunk_size=1 MiB).read_chunk(); no readinto",
        "W3": "AIOFile 'wb'; await Writer(f)(64 KiB) in turn, then await f.fsync()",
        "W4": "async with AIOFile(path, 'rb') as f: await f.read(4096, 0)",
        "W6": "as W1, FADV_RANDOM on f.fileno()",
        "W7": "as W1 in each loop, a file of its own",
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
    async def random_readers(self, path, count, random_access=False):
        async with self.aiofile.AIOFile(path, "rb") as f:
            if random_access:
                advise_random(f.fileno())
            read = f.read
            yield [lambda offset: read(BLOCK, offset)] * count

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path, size):
        async with self.aiofile.AIOFile(path, "rb") as f:
            yield SequentialOps(self.aiofile.Reader(f, chunk_size=size).read_chunk)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        async with self.aiofile.AIOFile(path, "wb") as f:
            yield WriteOps(self.aiofile.Writer(f), f.fsync)

    async def read_small_file(self, path):
        async with self.aiofile.AIOFile(path, "rb") as f:
            return await f.read(BLOCK, 0)


class Anyio(FileObjectInThreads):
    name = "anyio"
    how = {
        "W1": "anyio.open_file per task (no positional read): await f.seek(offset); await f.read(4096)",
        "W2": "anyio.open_file; await f.read(1 MiB) / await f.readinto(1 MiB bytearray)",
        "W3": "anyio.open_file 'wb'; await f.write(64 KiB); await f.flush(); fsync via anyio.to_thread",
        "W4": "async with await anyio.open_file(path, 'rb') as f: await f.read(4096)",
        "W6": "as W1, FADV_RANDOM on each f.wrapped.fileno()",
        "W7": "as W1 in each loop, files of its own",
    }

    def __init__(self):
        import anyio
        import anyio.to_thread
        self.anyio = anyio

    def details(self):
        return {"version": _version("anyio"), "async backend": "asyncio"}

    @contextlib.asynccontextmanager
    async def opened(self, path, mode):
        async with await self.anyio.open_file(path, mode) as f:
            yield f

    async def fsync(self, f):
        await self.anyio.to_thread.run_sync(os.fsync, f.wrapped.fileno())

    def fileno(self, f):
        return f.wrapped.fileno()


class Cursor:
    """A descriptor read or written from an offset the caller keeps, as the positional calls
    require; one call at a time, whichever thread runs it."""

    def __init__(self, fd: int):
        self.fd = fd
        self.offset = 0

    def read(self, size: int) -> bytes:
        data = os.pread(self.fd, size, self.offset)
        self.offset += len(data)
        return data

    def readinto(self, buffer) -> int:
        count = os.preadv(self.fd, [buffer], self.offset)
        self.offset += count
        return count

    def write(self, chunk) -> int:
        written = os.pwrite(self.fd, chunk, self.offset)
        self.offset += written
        return written

    def sync(self) -> None:
        os.fsync(self.fd)


class PlainCalls(Contender):
    """os.pread / os.pwrite and friends; `run` decides which thread makes each call."""

    @staticmethod
    def run(function):
        """`function` as this contender calls it."""
        raise NotImplementedError

    @contextlib.asynccontextmanager
    async def random_readers(self, path, count, random_access=False):
        fd = os.open(path, os.O_RDONLY)
        try:
            if random_access:
                advise_random(fd)
            pread = self.run(os.pread)
            yield [lambda offset: pread(fd, BLOCK, offset)] * count
        finally:
            os.close(fd)

    @contextlib.asynccontextmanager
    async def sequential_reader(self, path, size):
        cursor = Cursor(os.open(path, os.O_RDONLY))
        try:
            read = self.run(cursor.read)
            yield SequentialOps(lambda: read(size), self.run(cursor.readinto))
        finally:
            os.close(cursor.fd)

    @contextlib.asynccontextmanager
    async def sequential_writer(self, path):
        cursor = Cursor(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        try:
            yield WriteOps(self.run(cursor.write), self.run(cursor.sync))
        finally:
            os.close(cursor.fd)

    def read_small_file(self, path):
        return self.run(read_small_file)(path)

    def path_ops(self):
        return PathOps(self.run(os.stat), self.run(os.rename))


class ToThread(PlainCalls):
    name = "to_thread"
    how = {
        "W1": "one shared descriptor; await asyncio.to_thread(os.pread, fd, 4096, offset)",
        "W2": "await asyncio.to_thread(os.pread, ...) / to_thread(os.preadv, fd, [buffer], offset)",
        "W3": "await asyncio.to_thread(os.pwrite, fd, 64 KiB, offset), then to_thread(os.fsync, fd)",
        "W4": "await asyncio.to_thread(f) with f running os.open, os.pread 4096, os.close",
        "W6": "as W1, FADV_RANDOM on the descriptor",
        "W7": "as W1 in each loop, a descriptor of its own",
        "W8": "await asyncio.to_thread(os.stat, path) / to_thread(os.rename, src, dst)",
    }

    @staticmethod
    def run(function):
        to_thread = asyncio.to_thread
        return lambda *args: to_thread(function, *args)


class Sync(PlainCalls):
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
        "W6": "as W1, FADV_RANDOM on the descriptor: one pread at a time whatever the concurrency",
        "W7": "as W1 in each loop: two threads doing pread, a descriptor each",
        "W9": "with open(path, encoding='utf-8') as f: for line in f, on the loop thread",
        "W8": "os.stat(path) / os.rename(src, dst) on the loop thread",
    }

    @staticmethod
    def run(function):
        return function

    def text_lines(self, path):
        return open(path, encoding="utf-8")


class Missing(Contender):
    """A contender whose library could not be imported; it keeps its place in the table."""

    def __init__(self, name: str, reason: str):
        self.name = name
        self.reason = reason

    def missing(self):
        return self.reason


class Fio(Contender):
    """Not a library but a bound: fio's io_uring engine reading the same file the same way
    (4 KiB random reads, each block once), at an I/O depth equal to the concurrency. This one
    reads through the page cache (buffered, fadvise_hint random), as torvane does; FioDirect
    is the device's limit. Only the uncached reads have them; `measure` runs fio in a process
    of its own."""

    name = "fio buffered"
    thread_based = False
    direct = False
    how = {"W6": "fio --ioengine=io_uring --rw=randread --bs=4k --iodepth=<c> --direct=0 --fadvise_hint=random"}

    def __init__(self):
        self.program = shutil.which("fio")

    def missing(self):
        return None if self.program else "fio is not installed (make bench installs it with apt-get)"

    def details(self):
        version = subprocess.run([self.program, "--version"], capture_output=True, text=True).stdout.strip()
        return {"version": version}

    def measure(self, path, depth, runtime):
        """One run of fio for at most `runtime` (fio's form: "500ms"); returns (reads,
        elapsed ns, p50 ns, p99 ns, CPU seconds)."""
        command = [self.program, "--name=randread", f"--filename={path}", "--ioengine=io_uring",
                   "--rw=randread", "--bs=4k", f"--iodepth={depth}", f"--direct={int(self.direct)}",
                   "--invalidate=1", f"--runtime={runtime}", "--lat_percentiles=1",
                   "--percentile_list=50:99", "--output-format=json"]
        if not self.direct:
            command.append("--fadvise_hint=random")
        done = subprocess.run(command, capture_output=True, text=True, check=True)
        job = json.loads(done.stdout)["jobs"][0]
        reads = job["read"]["total_ios"]
        elapsed_ns = job["read"]["runtime"] * 1_000_000  # ms
        percentiles = job["read"]["lat_ns"]["percentile"]
        cpu_seconds = (job["usr_cpu"] + job["sys_cpu"]) / 100 * job["job_runtime"] / 1000
        return reads, elapsed_ns, percentiles["50.000000"], percentiles["99.000000"], cpu_seconds


class FioDirect(Fio):
    """The device's limit: fio as above with the page cache left out (O_DIRECT)."""

    name = "fio direct"
    direct = True
    how = {"W6": "fio --ioengine=io_uring --rw=randread --bs=4k --iodepth=<c> --direct=1"}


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
