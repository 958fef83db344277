"""The workloads, each run for every contender inside one event loop of one process (W7: two
loops in two threads of one process).

run.py starts this file once per workload:
    python bench/workloads.py W1 --plan plan.json --out result.json
It prints a progress line per measurement and writes the workload's rows as JSON.
"""

import argparse
import asyncio
import gc
import itertools
import json
import os
import random
import resource
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import contenders as contenders_module  # noqa: E402
from contenders import BLOCK, Fio, FioDirect, TorvaneOpen, advise_random  # noqa: E402

clock = time.perf_counter_ns
TICK_NS = 1_000_000
READ_CHUNK = 1 << 20
WRITE_CHUNK = 64 << 10


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return None
    rank = max(0, min(len(sorted_values) - 1, int(fraction * len(sorted_values) + 0.5) - 1))
    return sorted_values[rank]


def row(workload, label, unit, higher_is_better, values, note=None):
    return {"workload": workload, "label": label, "unit": unit, "higher_is_better": higher_is_better,
            "values": values, "note": note}


CPU_UNIT = "us/op"


def cpu_row(workload, prefix, values, note=None):
    """The process's CPU time per operation, every thread of it counted (kernel workers that
    run its io_uring requests included)."""
    label = f"{prefix} CPU us/op" if prefix else "CPU us/op"
    return row(workload, label, CPU_UNIT, False, values, note)


def cpu_seconds():
    """User and system CPU time of the whole process so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def with_cpu(awaitable):
    """(the awaitable's result, CPU seconds the process spent meanwhile)."""
    start = cpu_seconds()
    result = await awaitable
    return result, cpu_seconds() - start


def cpu_per_op_us(measured):
    """The median over rounds of CPU microseconds per operation, given (operations, CPU s)."""
    return statistics.median(cpu / ops * 1e6 for ops, cpu in measured if ops) if measured else None


class Progress:
    def __init__(self, workload):
        self.workload = workload

    def __call__(self, contender, text):
        print(f"  {self.workload} {contender:<10} {text}", flush=True)


def random_offsets(data_size, count=1 << 16, seed=6):
    """Block-aligned offsets spread over the whole file, the same for every contender."""
    rng = random.Random(seed)
    blocks = data_size // BLOCK
    return [rng.randrange(blocks) * BLOCK for _ in range(count)]


async def read_randomly(ops, offsets, seconds, blocking, each_once=False, window=None):
    """Each op reads in its own task until the deadline; returns (operations, elapsed ns, latencies).

    Every task goes round `offsets` from its own starting point; with `each_once` they all take
    the next offset from one shared pass instead, and stop when it ends, so no offset is read
    twice. A blocking op never yields, so its first task runs to the deadline alone: the
    figure is the loop thread's own pread rate, which is what that contender stands for.
    `window`, a (start, deadline) pair of clock() values, replaces the run's own: loops of
    several threads measured over one window, so that their rates add up.
    """
    stride = len(offsets) // len(ops)
    shared = iter(offsets)
    latencies = []
    # Each task's round of the offsets is made before the clock starts: skipping to its
    # starting point inside the run (islice over a cycle) cost up to 65K steps per task, which
    # at c=128 stalled the loop for tens of milliseconds and fell on the measured latencies.
    sources = [shared if each_once else itertools.chain(offsets[task * stride:], itertools.cycle(offsets))
               for task in range(len(ops))]
    start, deadline = window if window is not None else (None, clock() + int(seconds * 1e9))

    async def reader(op, source):
        own = []
        for offset in source:
            t0 = clock()
            if t0 >= deadline:
                break
            data = op(offset) if blocking else await op(offset)
            own.append(clock() - t0)
            if len(data) != BLOCK:
                raise AssertionError(f"read {len(data)} bytes at {offset}, expected {BLOCK}")
        latencies.extend(own)

    if start is None:
        start = clock()
    await asyncio.gather(*(reader(op, source) for op, source in zip(ops, sources)))
    return len(latencies), clock() - start, latencies


async def check_first_read(contender, ops, offset, reference_fd):
    """A contender that returns wrong bytes would measure nothing: compare one read with pread."""
    data = ops[0](offset) if contender.blocking else await ops[0](offset)
    if data != os.pread(reference_fd, BLOCK, offset):
        raise AssertionError(f"{contender.name} read wrong bytes at offset {offset}")


async def ticker(lags, stop):
    """Sleeps 1 ms at a time and records how much later than asked each wake-up came."""
    while not stop.is_set():
        t0 = clock()
        await asyncio.sleep(TICK_NS / 1e9)
        lags.append(clock() - t0 - TICK_NS)


def missing_values(contenders):
    return {c.name: None for c in contenders if c.missing()}


async def interleaved(contenders, rounds, measure_once, progress=None):
    """Runs `measure_once(contender)` for each contender in turn, `rounds` times over, so that
    a slow spell of a shared machine falls on all of them alike rather than on one. Every
    other round goes in the reverse order, so that no contender always runs first (on a
    machine still settling after the last workload) or last. Returns {name: [result of each
    round]} for the contenders that are not missing."""
    results = {c.name: [] for c in contenders if not c.missing()}
    for k in range(rounds):
        for c in contenders if k % 2 == 0 else reversed(contenders):
            if not c.missing():
                gc.collect()
                results[c.name].append(await measure_once(c))
        if progress and k + 1 < rounds:
            progress("", f"round {k + 1} of {rounds} done")
    return results


def median_rate(amount, rounds):
    """The median over rounds of amount per second, each round given as its elapsed ns."""
    return statistics.median(amount / (ns / 1e9) for ns in rounds)


async def w1_random_reads(contenders, plan, progress):
    offsets = random_offsets(plan["data_size"])
    path = plan["data_file"]
    reference = os.open(path, os.O_RDONLY)
    by_figure = {"ops/s": [], "p50": [], "p99": [], "cpu": []}
    try:
        for concurrency in plan["concurrency"]:
            async def measure_once(c):
                async with c.random_readers(path, concurrency) as ops:
                    await check_first_read(c, ops, offsets[0], reference)
                    await read_randomly(ops, offsets, plan["warmup_seconds"], c.blocking)
                    gc.collect()
                    return await with_cpu(read_randomly(ops, offsets, plan["w1_seconds"], c.blocking))

            rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
            ops_s, p50, p99, cpu = (missing_values(contenders) for _ in range(4))
            for name, measured in rounds.items():
                ops_s[name] = statistics.median(count / (elapsed / 1e9) for (count, elapsed, _), _ in measured)
                latencies = sorted(ns for (_, _, round_latencies), _ in measured for ns in round_latencies)
                p50[name] = percentile(latencies, 0.50) / 1e3
                p99[name] = percentile(latencies, 0.99) / 1e3
                cpu[name] = cpu_per_op_us([(count, seconds) for (count, _, _), seconds in measured])
                progress(name, f"c={concurrency:<4} {ops_s[name]:>11,.0f} ops/s   "
                               f"p50 {p50[name]:>9,.1f} us   p99 {p99[name]:>9,.1f} us   CPU {cpu[name]:>7,.2f} us/op")
            by_figure["ops/s"].append(row("W1", f"c={concurrency} ops/s", "ops/s", True, ops_s))
            by_figure["p50"].append(row("W1", f"c={concurrency} p50", "us", False, p50))
            by_figure["p99"].append(row("W1", f"c={concurrency} p99", "us", False, p99))
            by_figure["cpu"].append(cpu_row("W1", f"c={concurrency}", cpu))
    finally:
        os.close(reference)
    return [r for figure in by_figure.values() for r in figure]


async def repeat_for(min_seconds, run_pass):
    """Runs `run_pass` (which returns the ns it measured) until min_seconds of passes are
    measured; returns (passes, measured ns)."""
    passes = total = 0
    while passes == 0 or total < min_seconds * 1e9:
        total += await run_pass()
        passes += 1
    return passes, total


async def w2_sequential_reads(contenders, plan, progress):
    path, size = plan["data_file"], plan["data_size"]
    buffer = bytearray(READ_CHUNK)
    rows = []
    for mode in ("read", "readinto"):
        async def one_pass(c):
            async with c.sequential_reader(path, READ_CHUNK) as reader:
                total = 0
                start = clock()
                if mode == "read":
                    while got := (reader.read() if c.blocking else await reader.read()):
                        total += len(got)
                else:
                    readinto = reader.readinto
                    while got := (readinto(buffer) if c.blocking else await readinto(buffer)):
                        total += got
                elapsed = clock() - start
            if total != size:
                raise AssertionError(f"{c.name} {mode} returned {total} bytes of {size}")
            return elapsed

        async def offers_mode(c):
            async with c.sequential_reader(path, READ_CHUNK) as reader:
                return mode == "read" or reader.readinto is not None

        able = [c for c in contenders if not c.missing() and await offers_mode(c)]
        for c in contenders:
            if not c.missing() and c not in able:
                progress(c.name, f"{mode:<9} not offered by the library")
        for c in able:
            await one_pass(c)  # warm-up
        rounds = await interleaved(
            able, plan["rounds"],
            lambda c: with_cpu(repeat_for(plan["w2_round_seconds"], lambda: one_pass(c))), progress)
        figures = missing_values(contenders) | {c.name: None for c in contenders if c not in able}
        cpu = dict(figures)
        calls_per_pass = -(-size // READ_CHUNK)
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * size / 1e6 / (ns / 1e9) for (passes, ns), _ in measured)
            cpu[name] = cpu_per_op_us([(passes * calls_per_pass, seconds) for (passes, _), seconds in measured])
            progress(name, f"{mode:<9} {figures[name]:>9,.0f} MB/s   CPU {cpu[name]:>8,.1f} us/op   "
                           f"(median of {len(measured)} rounds, {sum(p for (p, _), _ in measured)} passes)")
        rows.append(row("W2", f"{mode} MB/s", "MB/s", True, figures))
        rows.append(cpu_row("W2", mode, cpu, note="per 1 MiB call"))
    return rows


async def w3_sequential_writes(contenders, plan, progress):
    total_bytes = plan["w3_bytes"]
    chunk = random.Random(3).randbytes(WRITE_CHUNK)
    path = os.path.join(plan["scratch_dir"], "w3.bin")

    async def one_pass(c):
        async with c.sequential_writer(path) as writer:
            write, finish = writer.write, writer.finish
            cpu_start = cpu_seconds()
            start = clock()
            for _ in range(total_bytes // WRITE_CHUNK):
                if c.blocking:
                    write(chunk)
                else:
                    await write(chunk)
            written = clock()
            if c.blocking:
                finish()
            else:
                await finish()
            done = clock()
            cpu = cpu_seconds() - cpu_start
        if os.path.getsize(path) != total_bytes:
            raise AssertionError(f"{c.name} left {os.path.getsize(path)} bytes of {total_bytes}")
        os.unlink(path)
        return written - start, done - start, cpu

    writes = total_bytes // WRITE_CHUNK
    rounds = await interleaved(contenders, plan["rounds"], one_pass, progress)
    with_flush, writes_only, cpu = (missing_values(contenders) for _ in range(3))
    for name, measured in rounds.items():
        with_flush[name] = median_rate(total_bytes / 1e6, [total for _, total, _ in measured])
        writes_only[name] = median_rate(total_bytes / 1e6, [written for written, _, _ in measured])
        cpu[name] = cpu_per_op_us([(writes, seconds) for _, _, seconds in measured])
        progress(name, f"{with_flush[name]:>7,.0f} MB/s with flush   {writes_only[name]:>7,.0f} MB/s "
                       f"before it   CPU {cpu[name]:>7,.1f} us/op   (median of {len(measured)} rounds)")
    return [row("W3", "MB/s incl. flush", "MB/s", True, with_flush),
            row("W3", "MB/s writes only", "MB/s", True, writes_only,
                note="time until the last write completed, before the flush"),
            cpu_row("W3", "", cpu, note="per 64 KiB write, the flush and sync included")]


async def w4_small_files(contenders, plan, progress):
    directory, count = plan["small_files_dir"], plan["small_files_count"]
    paths = [os.path.join(directory, f"{i:05d}.bin") for i in range(count)]
    concurrency = plan["w4_concurrency"]
    rows = []
    for label, forget in (("files/s", True), ("files/s reopen", False)):
        async def one_pass(c):
            if forget:
                await c.forget_open_files()
            pending = iter(paths)

            async def worker():
                for p in pending:
                    data = c.read_small_file(p) if c.blocking else await c.read_small_file(p)
                    if len(data) != BLOCK:
                        raise AssertionError(f"{c.name} read {len(data)} bytes of {p}")

            start = clock()
            await asyncio.gather(*(worker() for _ in range(concurrency)))
            return clock() - start

        for c in contenders:
            if not c.missing():
                await one_pass(c)  # warm-up
        rounds = await interleaved(
            contenders, plan["rounds"],
            lambda c: with_cpu(repeat_for(plan["w4_round_seconds"], lambda: one_pass(c))), progress)
        figures, cpu = missing_values(contenders), missing_values(contenders)
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * count / (ns / 1e9) for (passes, ns), _ in measured)
            cpu[name] = cpu_per_op_us([(passes * count, seconds) for (passes, _), seconds in measured])
            progress(name, f"{label:<14} {figures[name]:>9,.0f} files/s   CPU {cpu[name]:>7,.1f} us/file   "
                           f"(median of {len(measured)} rounds)")
        rows.append(row("W4", label, "files/s", True, figures, note=None if forget else
                        "the same files again without dropping what the library keeps from earlier opens"))
        rows.append(cpu_row("W4", label.replace("files/s", "").strip(), cpu, note="per file"))
    return rows


async def w5_loop_lag(contenders, plan, progress):
    offsets = random_offsets(plan["data_size"])
    path = plan["data_file"]
    concurrency = plan["concurrency"][-1]

    async def lags_while(load):
        """(the ticker's lags, the load's result, CPU seconds spent meanwhile)."""
        lags, stop = [], asyncio.Event()
        tick = asyncio.create_task(ticker(lags, stop))
        await asyncio.sleep(0.005)  # let the ticker start before the load does
        loaded, cpu = await with_cpu(load())
        stop.set()
        await tick
        return lags, loaded, cpu

    async def measure_once(c):
        async with c.random_readers(path, concurrency) as ops:
            await read_randomly(ops, offsets, plan["warmup_seconds"], c.blocking)
            gc.collect()
            return await lags_while(lambda: read_randomly(ops, offsets, plan["w5_seconds"], c.blocking))

    idle = sorted((await lags_while(lambda: asyncio.sleep(plan["w5_seconds"])))[0])
    progress("(idle)", f"p99 lag {percentile(idle, 0.99) / 1e6:.3f} ms over {len(idle)} ticks, no load")
    rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
    p99, worst, ticks, cpu = (missing_values(contenders) for _ in range(4))
    for name, measured in rounds.items():
        lags = sorted(lag for round_lags, _, _ in measured for lag in round_lags)
        p99[name] = percentile(lags, 0.99) / 1e6
        worst[name] = lags[-1] / 1e6
        ticks[name] = len(lags)
        cpu[name] = cpu_per_op_us([(reads, seconds) for _, (reads, _, _), seconds in measured])
        progress(name, f"p99 lag {p99[name]:>8.3f} ms   max {worst[name]:>8.3f} ms   over {len(lags)} ticks   "
                       f"CPU {cpu[name]:>6.2f} us/read")
    return [row("W5", "p99 lag ms", "ms", False, p99,
                note=f"each contender driven as in W1 at c={concurrency}; the same ticker on an idle loop: "
                     f"p99 {percentile(idle, 0.99) / 1e6:.3f} ms"),
            row("W5", "max lag ms", "ms", False, worst),
            row("W5", "ticks", "ticks", True, ticks, note="1 ms ticks that ran during the load"),
            cpu_row("W5", "", cpu, note="per read, the ticker included")]


PROBE_BLOCKS = 16


def uncached_offsets(data_size, seed=7):
    """(probe offsets, read offsets): every block of the file once, in a random order. The
    probes only check that the page cache was dropped, and are never measured."""
    blocks = list(range(data_size // BLOCK))
    random.Random(seed).shuffle(blocks)
    offsets = [b * BLOCK for b in blocks]
    return offsets[:PROBE_BLOCKS], offsets[PROBE_BLOCKS:]


def read_through(path):
    """Reads the whole file once, so that the reads after it find it in the page cache."""
    with open(path, "rb") as f:
        while f.read(8 << 20):
            pass


def drop_from_page_cache(path, probes):
    """Syncs the file and asks the kernel to drop its cached pages (POSIX_FADV_DONTNEED, which
    drops only clean ones), then reads the probe blocks twice on a descriptor without
    readahead. Returns the median µs of the first reads and of the second (cached) ones: a
    first read that is no slower than a cached one means the drop did not happen (a file
    system in memory, or pages kept by someone else)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        advise_random(fd)
        timings = []
        for _ in range(2):
            one_pass = []
            for offset in probes:
                t0 = clock()
                os.pread(fd, BLOCK, offset)
                one_pass.append(clock() - t0)
            timings.append(statistics.median(one_pass) / 1e3)
        return timings[0], timings[1]
    finally:
        os.close(fd)


def cache_was_dropped(first_us, cached_us):
    return first_us >= 3 * cached_us


async def w6_uncached_reads(contenders, plan, progress):
    path = plan["data_file"]
    probes, offsets = uncached_offsets(plan["data_size"])
    seconds = plan["w6_seconds"]
    reference = os.open(path, os.O_RDONLY)
    probe_reads = []  # (first µs, cached µs) of every drop
    by_figure = {"ops/s": [], "p50": [], "p99": [], "cpu": []}
    try:
        for concurrency in plan["concurrency"]:
            async def measure_once(c):
                """(reads, elapsed ns, p50 ns, p99 ns, CPU seconds) of one run from a cold cache."""
                if isinstance(c, Fio):
                    probe_reads.append(drop_from_page_cache(path, probes))
                    return await asyncio.to_thread(c.measure, path, concurrency, f"{int(seconds * 1000)}ms")
                async with c.random_readers(path, concurrency, random_access=True) as ops:
                    await check_first_read(c, ops, probes[0], reference)
                    probe_reads.append(drop_from_page_cache(path, probes))
                    gc.collect()
                    (count, elapsed, latencies), cpu = await with_cpu(
                        read_randomly(ops, offsets, seconds, c.blocking, each_once=True))
                latencies.sort()
                return count, elapsed, percentile(latencies, 0.50), percentile(latencies, 0.99), cpu

            rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
            ops_s, p50, p99, cpu = (missing_values(contenders) for _ in range(4))
            for name, measured in rounds.items():
                ops_s[name] = statistics.median(count / (elapsed / 1e9) for count, elapsed, *_ in measured)
                p50[name] = statistics.median(m[2] for m in measured) / 1e3
                p99[name] = statistics.median(m[3] for m in measured) / 1e3
                cpu[name] = cpu_per_op_us([(m[0], m[4]) for m in measured])
                progress(name, f"c={concurrency:<4} {ops_s[name]:>11,.0f} ops/s   "
                               f"p50 {p50[name]:>9,.1f} us   p99 {p99[name]:>9,.1f} us   CPU {cpu[name]:>7,.2f} us/op")
            by_figure["ops/s"].append(row("W6", f"c={concurrency} ops/s", "ops/s", True, ops_s))
            by_figure["p50"].append(row("W6", f"c={concurrency} p50", "us", False, p50))
            by_figure["p99"].append(row("W6", f"c={concurrency} p99", "us", False, p99))
            by_figure["cpu"].append(cpu_row("W6", f"c={concurrency}", cpu))
            aiofile_cpu = cpu.get("aiofile")
            by_figure["cpu"].append(row(
                "W6", f"c={concurrency} CPU per read, % of aiofile's", "%", False,
                {name: (100 * value / aiofile_cpu if value is not None and aiofile_cpu else None)
                 for name, value in cpu.items()}))
    finally:
        os.close(reference)
        read_through(path)  # the workloads after this one read it cached

    failed = [(first, cached) for first, cached in probe_reads if not cache_was_dropped(first, cached)]
    first_median = statistics.median(first for first, _ in probe_reads)
    cached_median = statistics.median(cached for _, cached in probe_reads)
    if failed:
        verdict = (f"the page cache could NOT be dropped before {len(failed)} of {len(probe_reads)} runs "
                   f"(their probe reads took {statistics.median(f for f, _ in failed):.1f} us, as cached ones do)")
    else:
        verdict = f"the page cache was dropped before each of the {len(probe_reads)} runs"
    progress("(cache)", f"{verdict}; probe reads {first_median:.1f} us after the drop, {cached_median:.1f} us cached")
    note = (f"each run starts from fsync + POSIX_FADV_DONTNEED of the file and reads each block at most once, "
            f"in a random order, on descriptors advised FADV_RANDOM; {verdict}; probe reads (medians) "
            f"{first_median:.1f} us after the drop, {cached_median:.1f} us cached. p50/p99: medians over rounds")
    by_figure["ops/s"][0]["note"] = note
    return [r for figure in by_figure.values() for r in figure]


async def w7_two_loops(contenders, plan, progress):
    offsets = random_offsets(plan["data_size"])
    path = plan["data_file"]
    concurrency = plan["w7_concurrency"]
    loops = 2

    def measure_blocking(c):
        """Runs W1 in `loops` event loops of their own threads at once; returns ([(reads,
        elapsed ns) of each loop], CPU seconds of the process while they measured)."""
        # One window for both loops, set as they are let go: each loop timing its own would
        # add up two rates of loops that each ran mostly alone when one started late.
        window = []

        def open_window():
            now = clock()
            window[:] = [now, now + int(plan["w7_seconds"] * 1e9)]

        started = threading.Barrier(loops + 1, action=open_window, timeout=120)
        finished = threading.Barrier(loops + 1, timeout=120)
        results, errors = [None] * loops, []

        def one_loop(k):
            async def run():
                async with c.random_readers(path, concurrency) as ops:
                    await read_randomly(ops, offsets, plan["warmup_seconds"], c.blocking)
                    started.wait()
                    count, elapsed, _ = await read_randomly(ops, offsets[k::loops], plan["w7_seconds"], c.blocking,
                                                            window=tuple(window))
                    results[k] = (count, elapsed)
                    finished.wait()
            try:
                asyncio.run(run())
            except BaseException as e:  # reported by the measuring thread
                errors.append(e)
                started.abort()
                finished.abort()

        threads = [threading.Thread(target=one_loop, args=(k,)) for k in range(loops)]
        for t in threads:
            t.start()
        try:
            started.wait()
            cpu_start = cpu_seconds()
            finished.wait()
            cpu = cpu_seconds() - cpu_start
        except threading.BrokenBarrierError:
            cpu = None
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return results, cpu

    async def measure_once(c):
        gc.collect()
        return measure_blocking(c)

    rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
    total, slower, faster, cpu = (missing_values(contenders) for _ in range(4))
    for name, measured in rounds.items():
        per_loop = [sorted(count / (elapsed / 1e9) for count, elapsed in results) for results, _ in measured]
        total[name] = statistics.median(sum(rates) for rates in per_loop)
        slower[name] = statistics.median(rates[0] for rates in per_loop)
        faster[name] = statistics.median(rates[-1] for rates in per_loop)
        cpu[name] = cpu_per_op_us([(sum(n for n, _ in results), seconds) for results, seconds in measured])
        progress(name, f"{total[name]:>11,.0f} ops/s in all   slower loop {slower[name]:>11,.0f}   "
                       f"faster loop {faster[name]:>11,.0f}   CPU {cpu[name]:>6.2f} us/op")
    return [row("W7", "total ops/s", "ops/s", True, total,
                note=f"two event loops in two threads, each as W1 at c={concurrency} on a file of its own"),
            row("W7", "slower loop ops/s", "ops/s", True, slower),
            row("W7", "faster loop ops/s", "ops/s", True, faster),
            cpu_row("W7", "", cpu)]


async def w8_path_calls(contenders, plan, progress):
    """stat, then rename back and forth, of small files by `w4_concurrency` tasks."""
    directory = os.path.join(os.path.dirname(plan["small_files_dir"]), "w8")
    os.makedirs(directory, exist_ok=True)
    count, concurrency = plan["small_files_count"], plan["w4_concurrency"]
    names = [os.path.join(directory, f"{i:05d}") for i in range(count)]
    for name in names:
        with open(name, "wb") as f:
            f.write(b"x" * BLOCK)
    with_ops = [c for c in contenders if not c.missing() and c.path_ops() is not None]

    async def one_pass(c, step):
        ops = c.path_ops()
        pending = iter(names)

        async def worker():
            for name in pending:
                result = step(ops, name)
                if not c.blocking:
                    await result

        start = clock()
        await asyncio.gather(*(worker() for _ in range(concurrency)))
        return clock() - start

    def stat(ops, name):
        return ops.stat(name)

    # Each pass renames every file to its other name and the next one back, so a pass always
    # finds what it renames.
    renamed = {}

    def rename(ops, name):
        there = renamed.get(name, False)
        renamed[name] = not there
        return ops.rename(name + ".r", name) if there else ops.rename(name, name + ".r")

    rows = []
    for label, step in (("stat/s", stat), ("rename/s", rename)):
        for c in with_ops:
            await one_pass(c, step)  # warm-up
        rounds = await interleaved(
            with_ops, plan["rounds"],
            lambda c: with_cpu(repeat_for(plan["w4_round_seconds"], lambda: one_pass(c, step))), progress)
        figures, cpu = missing_values(contenders), missing_values(contenders)
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * count / (ns / 1e9) for (passes, ns), _ in measured)
            cpu[name] = cpu_per_op_us([(passes * count, seconds) for (passes, _), seconds in measured])
            progress(name, f"{label:<9} {figures[name]:>11,.0f} calls/s   CPU {cpu[name]:>7,.1f} us/call   "
                           f"(median of {len(measured)} rounds)")
        rows.append(row("W8", label, "calls/s", True, figures,
                        note=None if label == "stat/s" else "each file renamed to another name in its directory"))
        rows.append(cpu_row("W8", label.replace("/s", ""), cpu, note="per call"))
    return rows


def write_text_file(path, size):
    """`size` bytes of UTF-8 text in lines of 20 to 120 characters, a few of them not ASCII."""
    rng = random.Random(9)
    words = ["torvane", "asyncio", "completion", "port", "ring", "überall", "naïve", "line", "file", "read"]
    with open(path, "w", encoding="utf-8") as f:
        written = 0
        while written < size:
            line = " ".join(rng.choice(words) for _ in range(rng.randrange(3, 16))) + "\n"
            written += f.write(line)


async def w9_text_lines(contenders, plan, progress):
    """Line reading of a text file, for at most `w9_seconds` per round or to its end."""
    path = os.path.join(plan["scratch_dir"], "lines.txt")
    write_text_file(path, plan["data_size"])
    with_lines = [c for c in contenders if not c.missing() and c.text_lines(path) is not None]

    async def read_lines(c):
        lines = size = 0
        deadline = clock() + plan["w9_seconds"] * 1e9
        start = clock()
        if c.blocking:
            with c.text_lines(path) as f:
                for line in f:
                    lines += 1
                    size += len(line)
                    if lines % 1024 == 0 and clock() > deadline:
                        break
        else:
            async with c.text_lines(path) as f:
                async for line in f:
                    lines += 1
                    size += len(line)
                    if lines % 1024 == 0 and clock() > deadline:
                        break
        return lines, size, clock() - start

    try:
        rounds = await interleaved(with_lines, plan["rounds"], lambda c: with_cpu(read_lines(c)), progress)
    finally:
        os.unlink(path)
    per_second, cpu = missing_values(contenders), missing_values(contenders)
    for name, measured in rounds.items():
        per_second[name] = statistics.median(lines / (ns / 1e9) for (lines, _, ns), _ in measured)
        cpu[name] = cpu_per_op_us([(lines, seconds) for (lines, _, _), seconds in measured])
        progress(name, f"{per_second[name]:>11,.0f} lines/s   CPU {cpu[name]:>7,.2f} us/line")
    return [row("W9", "lines/s", "lines/s", True, per_second,
                note=f"text (UTF-8) lines of a {plan['data_size'] >> 20} MiB file, async for line in f"),
            cpu_row("W9", "", cpu, note="per line")]


# name: (title, measuring coroutine, contenders that only this workload has)
WORKLOADS = {
    "W1": ("random 4 KiB reads of the cached file", w1_random_reads, (TorvaneOpen,)),
    "W2": ("sequential 1 MiB reads of the whole file", w2_sequential_reads, ()),
    "W3": ("sequential 64 KiB writes, then flush", w3_sequential_writes, ()),
    "W4": ("open + read 4 KiB + close of small files", w4_small_files, ()),
    "W5": ("1 ms ticker lag while W1 runs at the top concurrency", w5_loop_lag, ()),
    "W6": ("random 4 KiB reads of the file dropped from the page cache", w6_uncached_reads, (FioDirect, Fio)),
    "W7": ("W1 at c=64 in two event loops of two threads at once", w7_two_loops, ()),
    "W8": ("stat and rename of small files", w8_path_calls, ()),
    "W9": ("reading a text file line by line", w9_text_lines, ()),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workload", choices=sorted(WORKLOADS))
    parser.add_argument("--plan", required=True, help="JSON file written by run.py")
    parser.add_argument("--out", required=True, help="where to write the workload's rows")
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = json.load(f)
    _, measure, own_contenders = WORKLOADS[args.workload]
    loaded = contenders_module.load(plan["contenders"], plan.get("torvane_config"))
    own = [cls() for cls in own_contenders]
    # A workload's own contenders are there to be held against torvane (torvane.open beside
    # AsyncFile, fio beside uncached reads): each round measures them right beside it, so the
    # two meet the machine in the same state (not after the thread-based contenders have
    # left their executors' threads behind).
    beside = next((i + 1 for i, c in enumerate(loaded) if c.name == "torvane"), len(loaded))
    contenders = loaded[:beside] + own + loaded[beside:]
    rows = asyncio.run(measure(contenders, plan, Progress(args.workload)))
    result = {
        "workload": args.workload,
        "rows": rows,
        "contenders": {c.name: {"missing": c.missing(), "how": c.how.get(args.workload),
                                "thread_based": c.thread_based,
                                "details": None if c.missing() else c.details()}
                       for c in loaded + own},
    }
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
