"""`make bench`: torvane side by side with aiofiles, aiofile, anyio, asyncio.to_thread and plain
blocking calls (and fio for the uncached reads), one process per workload; prints the table,
writes JSON and a PNG chart.

    python bench/run.py [--quick] [--only W1,W3] [--contenders torvane,sync] [--dir DIR]
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import contenders as contenders_module  # noqa: E402
import report  # noqa: E402
from workloads import WORKLOADS, read_through  # noqa: E402

MiB = 1 << 20

# Full runs take a couple of minutes on two cores; quick runs a few seconds and only show the
# shape. Every figure is the median of `rounds` measurements taken in turn with the others.
PLANS = {
    "full": {"data_size": 256 * MiB, "concurrency": [1, 16, 128], "rounds": 3, "warmup_seconds": 0.1,
             "w1_seconds": 0.5, "w2_round_seconds": 0.3, "w3_bytes": 256 * MiB,
             "small_files_count": 2000, "w4_concurrency": 64, "w4_round_seconds": 0.3,
             "w5_seconds": 0.5, "w6_seconds": 0.5, "w7_concurrency": 64, "w7_seconds": 0.5,
             "w9_seconds": 1.0, "timeout_seconds": 600},
    "quick": {"data_size": 32 * MiB, "concurrency": [1, 16, 128], "rounds": 1, "warmup_seconds": 0.01,
              "w1_seconds": 0.05, "w2_round_seconds": 0.0, "w3_bytes": 16 * MiB,
              "small_files_count": 400, "w4_concurrency": 64, "w4_round_seconds": 0.0,
              "w5_seconds": 0.1, "w6_seconds": 0.1, "w7_concurrency": 64, "w7_seconds": 0.05,
              "w9_seconds": 0.1, "timeout_seconds": 120},
}

MEMORY_FILESYSTEMS = {"tmpfs", "ramfs"}


def filesystem_of(path):
    """The type of the filesystem holding `path`, from the longest matching mount point."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def scratch_parent(requested):
    """A directory on a real disk for the data files: page-cache figures from tmpfs would say
    nothing about writes and syncs."""
    if requested:
        return requested
    candidates = [tempfile.gettempdir(), "/var/tmp", os.path.join(os.path.dirname(HERE), "build")]
    for candidate in candidates:
        if os.path.isdir(candidate) and filesystem_of(candidate) not in MEMORY_FILESYSTEMS:
            return candidate
    return candidates[0]


def write_data_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(os.urandom(MiB))
    # Read it back once so that the reads measure the page cache, not the disk.
    read_through(path)


def write_small_files(directory, count):
    os.makedirs(directory)
    for i in range(count):
        with open(os.path.join(directory, f"{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(4096))


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    memory_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return {"cpu": cpu, "cores": os.cpu_count(), "memory_gib": round(memory_gib, 1),
            "kernel": platform.release(), "python": platform.python_version(),
            "system": platform.system(), "niceness": os.nice(0), "load_before": round(os.getloadavg()[0], 2)}


def run_workload(name, plan_path, out_path, timeout):
    """One workload in a fresh interpreter, so that none inherits another's threads or heap."""
    command = [sys.executable, os.path.join(HERE, "workloads.py"), name, "--plan", plan_path, "--out", out_path]
    try:
        subprocess.run(command, check=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"  {name} stopped after {timeout} s", flush=True)
        return None
    except subprocess.CalledProcessError as e:
        print(f"  {name} failed (exit status {e.returncode})", flush=True)
        return None
    with open(out_path) as f:
        return json.load(f)


def parse_args():
    parser = argparse.ArgumentParser(description="Compare torvane with the asyncio file I/O libraries users pick.")
    parser.add_argument("--quick", action="store_true", help="a run of a few seconds on a smaller file")
    parser.add_argument("--only", default=",".join(WORKLOADS), help="comma-separated workloads (default: all)")
    parser.add_argument("--contenders", default=",".join(contenders_module.NAMES),
                        help="comma-separated contenders (default: all)")
    parser.add_argument("--dir", help="where to create the data files (default: a temp dir on disk)")
    parser.add_argument("--torvane-config", type=json.loads, default=None, metavar="JSON",
                        help='options for _torvane.configure, e.g. \'{"iocp_batch_size": 1}\'')
    parser.add_argument("--results", default=os.path.join(HERE, "results"), help="where JSON and PNG go")
    args = parser.parse_args()
    args.only = [w.strip().upper() for w in args.only.split(",") if w.strip()]
    args.contenders = [c.strip() for c in args.contenders.split(",") if c.strip()]
    for w in args.only:
        if w not in WORKLOADS:
            parser.error(f"unknown workload {w}; choose from {', '.join(WORKLOADS)}")
    for c in args.contenders:
        if c not in contenders_module.NAMES:
            parser.error(f"unknown contender {c}; choose from {', '.join(contenders_module.NAMES)}")
    if "torvane" not in args.contenders:
        args.contenders.insert(0, "torvane")  # every figure is a ratio to torvane's
    return args


def main():
    args = parse_args()
    loaded = contenders_module.load(args.contenders, args.torvane_config)
    if loaded[0].missing():
        sys.exit(f"torvane itself cannot be imported: {loaded[0].missing()}")
    for c in loaded:
        if c.missing():
            print(f"{c.name}: missing, {c.missing()}; its cells stay empty")

    plan = dict(PLANS["quick" if args.quick else "full"], contenders=args.contenders,
                torvane_config=args.torvane_config)
    started = time.time()
    failed = []
    scratch = tempfile.mkdtemp(prefix="torvane-bench-", dir=scratch_parent(args.dir))
    results = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "quick": args.quick, "machine": machine(), "plan": plan, "contenders": {}, "rows": []}
    try:
        results["machine"]["scratch_filesystem"] = filesystem_of(scratch)
        print(f"Files under {scratch} ({results['machine']['scratch_filesystem']}); "
              f"{plan['data_size'] // MiB} MiB data file, {plan['small_files_count']} small files", flush=True)
        plan.update(data_file=os.path.join(scratch, "data.bin"), scratch_dir=scratch,
                    small_files_dir=os.path.join(scratch, "small"))
        write_data_file(plan["data_file"], plan["data_size"])
        if "W4" in args.only:
            write_small_files(plan["small_files_dir"], plan["small_files_count"])
        plan_path = os.path.join(scratch, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)

        for name in args.only:
            title, _, _ = WORKLOADS[name]
            print(f"{name}: {title}", flush=True)
            outcome = run_workload(name, plan_path, os.path.join(scratch, f"{name}.json"), plan["timeout_seconds"])
            if outcome is None:
                failed.append(name)
                continue
            results["rows"].extend(outcome["rows"])
            for contender, facts in outcome["contenders"].items():
                merged = results["contenders"].setdefault(contender, {"how": {}})
                merged["how"][name] = facts.pop("how")
                merged.update(facts)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    results["seconds"] = round(time.time() - started, 1)
    results["machine"]["load_after"] = round(os.getloadavg()[0], 2)
    print()
    print(report.render(results))
    os.makedirs(args.results, exist_ok=True)
    stem = os.path.join(args.results, "bench-" + time.strftime("%Y%m%d-%H%M%S") + ("-quick" if args.quick else ""))
    with open(stem + ".json", "w") as f:
        json.dump(results, f, indent=1)
    print(f"\nResults: {stem}.json")
    try:
        import chart
        chart.draw(results, stem + ".png")
        print(f"Chart:   {stem}.png")
    except ImportError as e:
        print(f"Chart:   not drawn, {e.name or e} is not installed")
    if failed:
        sys.exit(f"workloads that did not finish: {', '.join(failed)}")


if __name__ == "__main__":
    main()
