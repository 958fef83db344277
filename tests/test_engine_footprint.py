"""What the engine keeps and spends between operations: event loops that have closed are let
go, and a worker waiting for a busy loop (or for nothing) uses no processor time."""

import asyncio
import gc
import os
import resource
import time
import weakref

import pytest
from _torvane import AsyncFile

from support import drop_from_page_cache, pattern


def live_loops():
    gc.collect()
    return sum(isinstance(o, asyncio.AbstractEventLoop) for o in gc.get_objects())


def test_closed_loops_are_let_go(make_file):
    # What a pytest-asyncio suite does: a new loop per test, each opening files.
    path = make_file(pattern(1 << 16))

    async def open_read_close():
        f = AsyncFile(path)
        assert await f.read_at(0, 4096) == pattern(4096)
        await f.close()

    before = live_loops()
    for _ in range(5000):
        asyncio.run(open_read_close())
    # The last loop's services go when the next loop opens a file; none of the others remain.
    assert live_loops() <= before + 1


def test_results_for_a_forgotten_loop_are_dropped_quietly(make_file, capfd):
    # A file left open, with a read in flight, on a loop that closes: the next loop's first
    # file lets go of the closed loop while the read still runs. Its result then arrives for a
    # dispatcher only the file keeps alive, and is released undelivered.
    path = make_file(pattern(8 << 20))
    loop = asyncio.new_event_loop()

    async def start():
        f = AsyncFile(path)
        return f, weakref.ref(f.read_at(0, 8 << 20))

    f, in_flight = loop.run_until_complete(start())
    loop.close()

    async def another_loop():
        g = AsyncFile(path)
        data = await g.read_at(0, 4096)
        await g.close()
        return data

    deadline = time.monotonic() + 10
    while in_flight() is not None:
        assert time.monotonic() < deadline, "the result for the forgotten loop was never released"
        assert asyncio.run(another_loop()) == pattern(4096)
        gc.collect()
    f._close_impl()
    assert capfd.readouterr().err == ""


def process_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def test_no_processor_time_while_the_loop_is_blocked_or_nothing_happens(make_file):
    path = make_file(pattern(4 << 20))

    async def measure():
        f = AsyncFile(path)
        await f.read_at(0, 1 << 20)
        # Past buffer_size: finished by the workers, whose result then waits for this loop.
        in_flight = f.read_at(1 << 20, 2 << 20)
        start = process_cpu_seconds()
        time.sleep(1.0)  # the loop thread blocked
        blocked = process_cpu_seconds() - start
        assert await in_flight == pattern(3 << 20)[1 << 20:]
        start = process_cpu_seconds()
        await asyncio.sleep(1.0)  # an idle engine
        idle = process_cpu_seconds() - start
        await f.close()
        return blocked, idle

    blocked, idle = asyncio.run(measure())
    assert blocked < 0.1, f"{blocked:.3f} s of CPU while the loop was blocked for 1 s"
    assert idle < 0.1, f"{idle:.3f} s of CPU while idle for 1 s"


@pytest.mark.parametrize("concurrency", [1, 16, 128])
def test_no_processor_time_once_reads_from_the_device_are_over(make_file, concurrency):
    # Reads of data that is not cached go through the kernel, and their completion thread
    # waits for them there, several at a time when many are in flight; afterwards it must
    # sleep for good, not keep looking for more.
    size = 4 << 20
    path = make_file(pattern(size, seed=3))
    if not drop_from_page_cache(path):
        pytest.skip("the page cache could not be dropped here (a file system in memory?)")
    offsets = [4096 * ((k * 37) % 1023) for k in range(1023)]

    async def measure():
        f = AsyncFile(path)
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_RANDOM)
        pending = iter(offsets)

        async def reader():
            for offset in pending:
                assert await f.read_at(offset, 4096) == pattern(offset + 4096, seed=3)[offset:]

        await asyncio.wait_for(asyncio.gather(*(reader() for _ in range(concurrency))), 60)
        await asyncio.sleep(0.05)  # let the last hand-over settle
        start = process_cpu_seconds()
        await asyncio.sleep(1.0)
        idle = process_cpu_seconds() - start
        await f.close()
        return idle

    idle = asyncio.run(measure())
    assert idle < 0.1, f"{idle:.3f} s of CPU while idle for 1 s after reads at c={concurrency}"
