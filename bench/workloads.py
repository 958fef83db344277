"""The six workloads, each run for every contender inside one event loop of one process.

run.py starts this file once per workload:
    python bench/workloads.py W1 --plan plan.json --out result.json
It prints a progress line per measurement and writes the workload's rows as JSON.
"""

import argparse
import asyncio
import gc
import json
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import contenders as contenders_module  # noqa: E402
from contenders import BLOCK  # noqa: E402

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


async def read_randomly(ops, offsets, seconds, blocking):
    """Each op reads in its own task until the deadline; returns (operations, elapsed ns, latencies).

    A blocking op never yields, so its first task runs to the deadline alone: the figure is the
    loop thread's own pread rate, which is what that contender stands for.
    """
    deadline = clock() + int(seconds * 1e9)
    stride = len(offsets) // len(ops)
    n = len(offsets)
    latencies = []

    async def reader(op, start):
        own = []
        i = start
        while True:
            t0 = clock()
            if t0 >= deadline:
                break
            data = op(offsets[i]) if blocking else await op(offsets[i])
            own.append(clock() - t0)
            if len(data) != BLOCK:
                raise AssertionError(f"read {len(data)} bytes at {offsets[i]}, expected {BLOCK}")
            i += 1
            if i == n:
                i = 0
        latencies.extend(own)

    start = clock()
    await asyncio.gather(*(reader(op, k * stride) for k, op in enumerate(ops)))
    return len(latencies), clock() - start, latencies


async def check_first_read(contender, ops, offsets, reference_fd):
    """A contender that returns wrong bytes would measure nothing: compare one read with pread."""
    data = ops[0](offsets[0]) if contender.blocking else await ops[0](offsets[0])
    if data != os.pread(reference_fd, BLOCK, offsets[0]):
        raise AssertionError(f"{contender.name} read wrong bytes at offset {offsets[0]}")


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
    a slow spell of a shared machine falls on all of them alike rather than on one. Returns
    {name: [result of each round]} for the contenders that are not missing."""
    results = {c.name: [] for c in contenders if not c.missing()}
    for k in range(rounds):
        for c in contenders:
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
    by_figure = {"ops/s": [], "p50": [], "p99": []}
    try:
        for concurrency in plan["concurrency"]:
            async def measure_once(c):
                async with c.random_readers(path, concurrency) as ops:
                    await check_first_read(c, ops, offsets, reference)
                    await read_randomly(ops, offsets, plan["warmup_seconds"], c.blocking)
                    gc.collect()
                    return await read_randomly(ops, offsets, plan["w1_seconds"], c.blocking)

            rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
            ops_s, p50, p99 = (missing_values(contenders) for _ in range(3))
            for name, measured in rounds.items():
                ops_s[name] = statistics.median(count / (elapsed / 1e9) for count, elapsed, _ in measured)
                latencies = sorted(ns for _, _, round_latencies in measured for ns in round_latencies)
                p50[name] = percentile(latencies, 0.50) / 1e3
                p99[name] = percentile(latencies, 0.99) / 1e3
                progress(name, f"c={concurrency:<4} {ops_s[name]:>11,.0f} ops/s   "
                               f"p50 {p50[name]:>9,.1f} us   p99 {p99[name]:>9,.1f} us")
            by_figure["ops/s"].append(row("W1", f"c={concurrency} ops/s", "ops/s", True, ops_s))
            by_figure["p50"].append(row("W1", f"c={concurrency} p50", "us", False, p50))
            by_figure["p99"].append(row("W1", f"c={concurrency} p99", "us", False, p99))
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
        rounds = await interleaved(able, plan["rounds"],
                                   lambda c: repeat_for(plan["w2_round_seconds"], lambda: one_pass(c)), progress)
        figures = missing_values(contenders) | {c.name: None for c in contenders if c not in able}
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * size / 1e6 / (ns / 1e9) for passes, ns in measured)
            progress(name, f"{mode:<9} {figures[name]:>9,.0f} MB/s   "
                           f"(median of {len(measured)} rounds, {sum(p for p, _ in measured)} passes)")
        rows.append(row("W2", f"{mode} MB/s", "MB/s", True, figures))
    return rows


async def w3_sequential_writes(contenders, plan, progress):
    total_bytes = plan["w3_bytes"]
    chunk = random.Random(3).randbytes(WRITE_CHUNK)
    path = os.path.join(plan["scratch_dir"], "w3.bin")

    async def one_pass(c):
        async with c.sequential_writer(path) as writer:
            write, finish = writer.write, writer.finish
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
        if os.path.getsize(path) != total_bytes:
            raise AssertionError(f"{c.name} left {os.path.getsize(path)} bytes of {total_bytes}")
        os.unlink(path)
        return written - start, done - start

    rounds = await interleaved(contenders, plan["rounds"], one_pass, progress)
    with_flush, writes_only = missing_values(contenders), missing_values(contenders)
    for name, measured in rounds.items():
        with_flush[name] = median_rate(total_bytes / 1e6, [total for _, total in measured])
        writes_only[name] = median_rate(total_bytes / 1e6, [written for written, _ in measured])
        progress(name, f"{with_flush[name]:>7,.0f} MB/s with flush   {writes_only[name]:>7,.0f} MB/s "
                       f"before it   (median of {len(measured)} rounds)")
    return [row("W3", "MB/s incl. flush", "MB/s", True, with_flush),
            row("W3", "MB/s writes only", "MB/s", True, writes_only,
                note="time until the last write completed, before the flush")]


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
        rounds = await interleaved(contenders, plan["rounds"],
                                   lambda c: repeat_for(plan["w4_round_seconds"], lambda: one_pass(c)), progress)
        figures = missing_values(contenders)
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * count / (ns / 1e9) for passes, ns in measured)
            progress(name, f"{label:<14} {figures[name]:>9,.0f} files/s   (median of {len(measured)} rounds)")
        rows.append(row("W4", label, "files/s", True, figures, note=None if forget else
                        "the same files again without dropping what the library keeps from earlier opens"))
    return rows


async def w5_loop_lag(contenders, plan, progress):
    offsets = random_offsets(plan["data_size"])
    path = plan["data_file"]
    concurrency = plan["concurrency"][-1]

    async def lags_while(load):
        lags, stop = [], asyncio.Event()
        tick = asyncio.create_task(ticker(lags, stop))
        await asyncio.sleep(0.005)  # let the ticker start before the load does
        await load()
        stop.set()
        await tick
        return lags

    async def measure_once(c):
        async with c.random_readers(path, concurrency) as ops:
            await read_randomly(ops, offsets, plan["warmup_seconds"], c.blocking)
            gc.collect()
            return await lags_while(lambda: read_randomly(ops, offsets, plan["w5_seconds"], c.blocking))

    idle = sorted(await lags_while(lambda: asyncio.sleep(plan["w5_seconds"])))
    progress("(idle)", f"p99 lag {percentile(idle, 0.99) / 1e6:.3f} ms over {len(idle)} ticks, no load")
    rounds = await interleaved(contenders, plan["rounds"], measure_once, progress)
    p99, worst, ticks = (missing_values(contenders) for _ in range(3))
    for name, measured in rounds.items():
        lags = sorted(lag for round_lags in measured for lag in round_lags)
        p99[name] = percentile(lags, 0.99) / 1e6
        worst[name] = lags[-1] / 1e6
        ticks[name] = len(lags)
        progress(name, f"p99 lag {p99[name]:>8.3f} ms   max {worst[name]:>8.3f} ms   over {len(lags)} ticks")
    return [row("W5", "p99 lag ms", "ms", False, p99,
                note=f"each contender driven as in W1 at c={concurrency}; the same ticker on an idle loop: "
                     f"p99 {percentile(idle, 0.99) / 1e6:.3f} ms"),
            row("W5", "max lag ms", "ms", False, worst),
            row("W5", "ticks", "ticks", True, ticks, note="1 ms ticks that ran during the load")]


async def w6_path_calls(contenders, plan, progress):
    """stat, then rename back and forth, of small files by `w4_concurrency` tasks."""
    directory = os.path.join(os.path.dirname(plan["small_files_dir"]), "w6")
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
        rounds = await interleaved(with_ops, plan["rounds"],
                                   lambda c: repeat_for(plan["w4_round_seconds"], lambda: one_pass(c, step)), progress)
        figures = {c.name: None for c in contenders}
        for name, measured in rounds.items():
            figures[name] = statistics.median(passes * count / (ns / 1e9) for passes, ns in measured)
            progress(name, f"{label:<9} {figures[name]:>11,.0f} calls/s   (median of {len(measured)} rounds)")
        rows.append(row("W6", label, "calls/s", True, figures,
                        note=None if label == "stat/s" else "each file renamed to another name in its directory"))
    return rows


WORKLOADS = {
    "W1": ("random 4 KiB reads of the cached file", w1_random_reads),
    "W2": ("sequential 1 MiB reads of the whole file", w2_sequential_reads),
    "W3": ("sequential 64 KiB writes, then flush", w3_sequential_writes),
    "W4": ("open + read 4 KiB + close of small files", w4_small_files),
    "W5": ("1 ms ticker lag while W1 runs at the top concurrency", w5_loop_lag),
    "W6": ("stat and rename of small files", w6_path_calls),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workload", choices=sorted(WORKLOADS))
    parser.add_argument("--plan", required=True, help="JSON file written by run.py")
    parser.add_argument("--out", required=True, help="where to write the workload's rows")
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = json.load(f)
    contenders = contenders_module.load(plan["contenders"], plan.get("torvane_config"))
    _, measure = WORKLOADS[args.workload]
    rows = asyncio.run(measure(contenders, plan, Progress(args.workload)))
    result = {
        "workload": args.workload,
        "rows": rows,
        "contenders": {c.name: {"missing": c.missing(), "how": c.how.get(args.workload),
                                "thread_based": c.thread_based,
                                "details": None if c.missing() else c.details()}
                       for c in contenders},
    }
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
