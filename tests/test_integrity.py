"""Integrity under load: thousands of concurrent positional reads and writes on several files,
every byte compared with what plain Python reads back; also two loops in two threads."""

import asyncio
import random
import threading

from _torvane import AsyncFile

from support import pattern, run

FILE_SIZE = 4 << 20
# Straddle the page size and the pooled-buffer size, up to a few hundred KiB.
SIZES = [0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300_000]


def random_size(rng):
    return rng.choice(SIZES) if rng.random() < 0.3 else rng.randint(0, 400_000)


async def hammer(paths, seed, operations=1500, concurrency=64):
    """Random read_at / write_at against `paths`; every write region is owned by one task so the
    expected contents are exact."""
    rng = random.Random(seed)
    files = [AsyncFile(p, "r+") for p in paths]
    expected = [bytearray(pattern(FILE_SIZE, seed=i)) for i in range(len(paths))]
    semaphore = asyncio.Semaphore(concurrency)
    # Each file is cut into disjoint slots; a write targets a slot no other operation touches.
    slot_size = 400_000
    slots = [(fi, s * slot_size) for fi in range(len(paths)) for s in range(FILE_SIZE // slot_size)]
    rng.shuffle(slots)
    write_slots = slots[: len(slots) // 2]
    read_slots = slots[len(slots) // 2:]

    async def one(i):
        async with semaphore:
            if i % 2 and write_slots:
                fi, base = write_slots[i % len(write_slots)]
                size = random_size(rng)
                data = pattern(size, seed=i % 97)
                # Writes to a slot happen one at a time: the slot is locked by its index parity.
                async with slot_locks[(fi, base)]:
                    assert await files[fi].write_at(base, data) == size
                    expected[fi][base:base + size] = data
            else:
                fi, base = read_slots[i % len(read_slots)]
                size = random_size(rng)
                got = await files[fi].read_at(base, size)
                want = bytes(expected[fi][base:base + size])
                assert got == want, f"read_at({base}, {size}) of file {fi} differs"

    slot_locks = {slot: asyncio.Lock() for slot in slots}
    await asyncio.gather(*(one(i) for i in range(operations)))
    for f in files:
        await f.close()
    return expected


def make_files(make_file, count, seed_base=0):
    return [make_file(pattern(FILE_SIZE, seed=i)) for i in range(seed_base, seed_base + count)]


def test_concurrent_positional_io_keeps_every_byte(make_file):
    paths = make_files(make_file, 3)
    expected = run(hammer(paths, seed=1))
    for path, want in zip(paths, expected):
        with open(path, "rb") as f:
            assert f.read() == bytes(want)


def test_two_loops_in_two_threads_at_once(make_file):
    groups = [make_files(make_file, 2), make_files(make_file, 2)]
    results, errors = {}, []

    def worker(index):
        try:
            results[index] = asyncio.run(hammer(groups[index], seed=10 + index, operations=800))
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a loop thread hung"
    assert not errors, errors
    for index, paths in enumerate(groups):
        for path, want in zip(paths, results[index]):
            with open(path, "rb") as f:
                assert f.read() == bytes(want)
