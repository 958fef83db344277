"""How many loop wake-ups (call_soon_threadsafe calls) torvane's batching costs.

Issues N concurrent 4 KiB read_at on a cached file and counts the calls the dispatcher made,
then compares the rate with aiofiles when it is installed. Prints one line per contender.
Usage: python bench/dispatch_count.py [N]
"""

import asyncio
import os
import random
import sys
import tempfile
import time

import _torvane

FILE_SIZE = 64 << 20
BLOCK = 4096


class CountingLoop(asyncio.SelectorEventLoop):
    """An event loop that counts the wake-ups other threads ask of it."""

    def __init__(self):
        super().__init__()
        self.wakeups = 0

    def call_soon_threadsafe(self, callback, *args, context=None):
        self.wakeups += 1
        return super().call_soon_threadsafe(callback, *args, context=context)


async def torvane_reads(path, offsets):
    f = _torvane.AsyncFile(path, "rb")
    start = time.perf_counter()
    results = await asyncio.gather(*(f.read_at(o, BLOCK) for o in offsets))
    elapsed = time.perf_counter() - start
    await f.close()
    assert all(len(r) == BLOCK for r in results)
    return elapsed


async def aiofiles_reads(path, offsets):
    import aiofiles
    import aiofiles.os

    # aiofiles has no positional read on its file objects; its own wrapper runs os.pread in
    # the loop's executor, one thread hop per call, which is what its file methods do too.
    pread = aiofiles.os.wrap(os.pread)
    async with aiofiles.open(path, "rb") as f:
        fd = f.fileno()
        start = time.perf_counter()
        results = await asyncio.gather(*(pread(fd, BLOCK, o) for o in offsets))
        elapsed = time.perf_counter() - start
    assert all(len(r) == BLOCK for r in results)
    return elapsed


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        with open(path, "rb") as f:  # make sure it is cached
            while f.read(1 << 20):
                pass
        offsets = [rng.randrange(0, FILE_SIZE // BLOCK) * BLOCK for _ in range(count)]

        # Cached 4 KiB reads finish inside the call (no loop wake-up at all); with a buffer
        # size below 4 KiB every read takes the kernel path and its completion comes back
        # through the worker and the dispatcher, which is what batching is for.
        for label, buffer_size in (("cached, finished on the spot", 65536), ("forced through the port", 1024)):
            _torvane.configure({"buffer_size": buffer_size})
            with asyncio.Runner(loop_factory=CountingLoop) as runner:
                runner.run(torvane_reads(path, offsets))  # warm-up
                loop = runner.get_loop()
                loop.wakeups = 0
                elapsed = runner.run(torvane_reads(path, offsets))
                print(f"torvane   {count} concurrent 4 KiB read_at ({label}): {count / elapsed:,.0f} ops/s, "
                      f"call_soon_threadsafe calls: {loop.wakeups} ({loop.wakeups / count:.4f} per operation)")
        _torvane.reset_config()
        print(f"backend: {_torvane.get_backend_info()}")
        try:
            import aiofiles  # noqa: F401
        except ImportError:
            print("aiofiles  not installed")
            return
        with asyncio.Runner(loop_factory=CountingLoop) as runner:
            runner.run(aiofiles_reads(path, offsets))
            loop = runner.get_loop()
            loop.wakeups = 0
            elapsed = runner.run(aiofiles_reads(path, offsets))
            print(f"aiofiles  {count} concurrent 4 KiB pread via its executor: {count / elapsed:,.0f} ops/s, "
                  f"call_soon_threadsafe calls: {loop.wakeups}")


if __name__ == "__main__":
    main()
