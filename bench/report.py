"""The text of a benchmark run: the table (Markdown, readable in a terminal too), how each
contender was driven, and the goals torvane is held to."""

REFERENCE = "torvane"


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "ms":
        return f"{value:,.3f}"
    if unit == "us":
        return f"{value:,.1f}"
    if unit == "us/op":
        return f"{value:,.2f}"
    return f"{value:,.0f}"


def cell(value, reference, unit):
    text = fmt(value, unit)
    if value is None or not reference:
        return text
    return f"{text} ({value / reference:.2f}x)"


def table(results):
    names = [n for n in results["contenders"]]
    names.sort(key=lambda n: n != REFERENCE)
    lines = ["| workload | figure | " + " | ".join(names) + " |",
             "|---|---|" + "---:|" * len(names)]
    for r in results["rows"]:
        reference = r["values"].get(REFERENCE)
        cells = [fmt(r["values"].get(n), r["unit"]) if n == REFERENCE
                 else cell(r["values"].get(n), reference, r["unit"]) for n in names]
        lines.append(f"| {r['workload']} | {r['label']} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def find(results, workload, label):
    return next((r["values"] for r in results["rows"] if r["workload"] == workload and r["label"] == label), None)


def goals(results):
    """(description, measured text, met or None when it could not be judged, shortfall text)."""
    top = results["plan"]["concurrency"][-1]
    thread_based = [n for n, facts in results["contenders"].items() if facts.get("thread_based") and not facts.get("missing")]
    checks = []

    def ratio_goal(text, workload, label, others, target):
        values = find(results, workload, label)
        mine = values and values.get(REFERENCE)
        theirs = [values.get(o) for o in others if values and values.get(o)] if values else []
        if not mine or not theirs:
            checks.append((text, "not measured", None, ""))
            return
        best = max(theirs)
        ratio = mine / best
        met = ratio >= target
        short = "" if met else f"short by {(1 - ratio / target) * 100:.0f}% (needs {target * best:,.0f}, has {mine:,.0f})"
        checks.append((text, f"{ratio:.2f}x", met, short))

    ratio_goal(f"W1 c={top}: at least 10x aiofiles' ops/s", "W1", f"c={top} ops/s", ["aiofiles"], 10)
    ratio_goal(f"W1 c={top}: at least half of the synchronous bound", "W1", f"c={top} ops/s", ["sync"], 0.5)
    ratio_goal("W2 readinto: at least half of the synchronous bound", "W2", "readinto MB/s", ["sync"], 0.5)
    ratio_goal("W3 incl. flush: at least 2x the best thread-based peer (" + ", ".join(thread_based) + ")",
               "W3", "MB/s incl. flush", thread_based, 2)

    # The second round of speed goals, against the synchronous bound.
    ratio_goal(f"W1 c={top}: at least 0.7x the synchronous bound", "W1", f"c={top} ops/s", ["sync"], 0.7)
    ratio_goal("W2 read: at least 0.8x the synchronous bound", "W2", "read MB/s", ["sync"], 0.8)
    ratio_goal("W2 readinto: at least 0.9x the synchronous bound", "W2", "readinto MB/s", ["sync"], 0.9)
    ratio_goal("W4: at least 0.6x the synchronous bound", "W4", "files/s", ["sync"], 0.6)
    ratio_goal("W7: at least 0.9x sync's two-loop figure", "W7", "total ops/s", ["sync"], 0.9)

    uncached_goals(results, checks)
    ratio_goal("W8 stat: at least 4x aiofiles.os", "W8", "stat/s", ["aiofiles"], 4)
    ratio_goal("W8 rename: at least 0.9x the synchronous bound", "W8", "rename/s", ["sync"], 0.9)

    for limit in (2.0, 0.5):
        text = f"W5: p99 lag under {limit:g} ms"
        lag = find(results, "W5", "p99 lag ms")
        if lag and lag.get(REFERENCE) is not None:
            value = lag[REFERENCE]
            met = value < limit
            checks.append((text, f"{value:.3f} ms", met,
                           "" if met else f"over by {value - limit:.3f} ms ({value / limit:.1f}x the limit)"))
        else:
            checks.append((text, "not measured", None, ""))

    # The package's open() in binary mode hands out the native file: no cost of its own.
    values = find(results, "W1", f"c={top} ops/s") or {}
    text = f"W1 c={top} through torvane.open: within 5% of AsyncFile used directly"
    if values.get(REFERENCE) and values.get("torvane.open"):
        ratio = values["torvane.open"] / values[REFERENCE]
        met = ratio >= 0.95
        checks.append((text, f"{ratio:.2f}x", met, "" if met else f"short by {(0.95 - ratio) * 100:.0f} points"))
    else:
        checks.append((text, "not measured", None, ""))
    return checks


def uncached_goals(results, checks):
    """The goals of the uncached reads (W6), against the device's limit (fio with O_DIRECT),
    aiofile and synchronous reads."""
    def judged(text, measured, met, short):
        checks.append((text, measured, met, "" if met else short))

    def at_least(text, mine, theirs, target):
        if mine and theirs:
            ratio = mine / theirs
            judged(text, f"{ratio:.2f}x", ratio >= target,
                   f"short by {(1 - ratio / target) * 100:.0f}% (needs {target * theirs:,.0f}, has {mine:,.0f})")
        else:
            checks.append((text, "not measured", None, ""))

    def at_most(text, mine, theirs, target):
        if mine and theirs:
            ratio = mine / theirs
            judged(text, f"{ratio:.2f}x", ratio <= target, f"over by {(ratio / target - 1) * 100:.0f}%")
        else:
            checks.append((text, "not measured", None, ""))

    device = "fio direct"
    for concurrency, of_device, of_aiofile in ((1, 0.8, None), (16, 0.8, 1.2), (128, 0.9, 1.0)):
        values = find(results, "W6", f"c={concurrency} ops/s") or {}
        at_least(f"W6 c={concurrency}: at least {of_device}x the device's ops/s (fio direct)",
                 values.get(REFERENCE), values.get(device), of_device)
        if of_aiofile is not None:
            at_least(f"W6 c={concurrency}: at least {of_aiofile}x aiofile's ops/s",
                     values.get(REFERENCE), values.get("aiofile"), of_aiofile)

    p99 = find(results, "W6", "c=128 p99") or {}
    at_most("W6 c=128: p99 at most 1.5x the device's p99", p99.get(REFERENCE), p99.get(device), 1.5)
    cpu = find(results, "W6", "c=1 CPU us/op") or {}
    at_most("W6 c=1: CPU per read at most 1.5x sync's", cpu.get(REFERENCE), cpu.get("sync"), 1.5)
    cpu = find(results, "W6", "c=128 CPU us/op") or {}
    at_most("W6 c=128: CPU per read at most aiofile's", cpu.get(REFERENCE), cpu.get("aiofile"), 1.0)


def render(results):
    m = results["machine"]
    torvane = results["contenders"].get(REFERENCE, {}).get("details") or {}
    backend = torvane.get("backend", {}).get("backend", "unknown")
    out = [f"torvane benchmark, {results['date']}{', quick mode' if results['quick'] else ''}: "
           f"{m['cores']} cores ({m['cpu']}), {m['memory_gib']} GiB, Linux {m['kernel']}, Python {m['python']}, "
           f"torvane backend {backend}, files on {m.get('scratch_filesystem', 'unknown')}",
           f"Load average (1 min) {m.get('load_before', '?')} before the run, {m.get('load_after', '?')} after; "
           f"on {m['cores']} cores anything above about 1 means other processes competed for the CPU"
           + (f" (this run had niceness {m['niceness']})." if m.get("niceness") else "."),
           *([f"torvane configured with {results['plan']['torvane_config']}"]
             if results["plan"].get("torvane_config") else []),
           "(Nx) is the figure divided by torvane's: above 1 is faster for ops/s, MB/s and files/s, "
           "slower for latencies and lags.",
           "",
           table(results),
           "",
           "How each contender was driven:"]
    for name, facts in results["contenders"].items():
        if facts.get("missing"):
            out.append(f"  {name}: missing, {facts['missing']}")
            continue
        details = {k: v for k, v in (facts.get("details") or {}).items() if k != "config"}
        if details and name != REFERENCE:
            out.append(f"  {name} ({', '.join(f'{k} {v}' for k, v in details.items())}):")
        else:
            out.append(f"  {name}:")
        for workload, how in facts["how"].items():
            if how:
                out.append(f"    {workload}: {how}")
    notes = [f"  {r['workload']} {r['label']}: {r['note']}" for r in results["rows"] if r.get("note")]
    if notes:
        out += ["", "Notes:"] + notes
    out += ["", "Goals:"]
    for text, measured, met, short in goals(results):
        status = {True: "met", False: "MISSED", None: "n/a"}[met]
        out.append(f"  [{status:^6}] {text}: {measured}" + (f"; {short}" if short else ""))
    out.append(f"\nTotal time {results.get('seconds', '?')} s.")
    return "\n".join(out)


def main():
    import argparse
    import json

    parser = argparse.ArgumentParser(description="Prints the text of an earlier run from its JSON file.")
    parser.add_argument("results", help="a bench/results/bench-*.json file")
    with open(parser.parse_args().results) as f:
        print(render(json.load(f)))


if __name__ == "__main__":
    main()
