"""Draws a benchmark run as one PNG: a panel of grouped bars per workload, one bar per contender."""

import matplotlib

matplotlib.use("Agg")  # no display: the chart only goes to a file

import matplotlib.pyplot as plt  # noqa: E402

W5_GOAL_MS = 2.0

# (title, workload, the unit of the rows to show side by side, the part of their labels that
# picks them, logarithmic axis)
PANELS = [
    ("W1 random 4 KiB reads: ops/s (higher is better)", "W1", "ops/s", None, True),
    ("W1 random 4 KiB reads: p99 latency, us (lower is better)", "W1", "us", "p99", True),
    ("W2 sequential 1 MiB reads: MB/s", "W2", "MB/s", None, False),
    ("W3 sequential 64 KiB writes: MB/s", "W3", "MB/s", None, False),
    ("W4 open + read 4 KiB + close: files/s", "W4", "files/s", None, False),
    ("W5 1 ms ticker under load: lag, ms (lower is better)", "W5", "ms", None, True),
    ("W6 uncached random 4 KiB reads: ops/s (higher is better)", "W6", "ops/s", None, True),
    ("W6 uncached random 4 KiB reads: p99 latency, us (lower is better)", "W6", "us", "p99", True),
    ("W7 two loops in two threads: ops/s", "W7", "ops/s", None, True),
    ("W8 stat and rename of small files: calls/s", "W8", "calls/s", None, True),
    ("W9 text lines: lines/s", "W9", "lines/s", None, True),
    ("CPU time per operation, us (lower is better)", None, "us/op", None, True),
]


def draw(results, path):
    names = sorted(results["contenders"], key=lambda n: n != "torvane")
    colors = {name: plt.get_cmap("tab10")(i) for i, name in enumerate(names)}
    fig, axes = plt.subplots(6, 2, figsize=(18, 29))
    for ax, (title, workload, unit, label_part, log) in zip(axes.flat, PANELS):
        rows = [r for r in results["rows"]
                if workload in (None, r["workload"]) and r["unit"] == unit
                and (label_part is None or label_part in r["label"])]
        ax.set_title(title, fontsize=10)
        if not rows:
            ax.text(0.5, 0.5, "not measured", ha="center", va="center", transform=ax.transAxes)
            ax.set_axis_off()
            continue
        width = 0.8 / len(names)
        for i, name in enumerate(names):
            xs = [k + (i - (len(names) - 1) / 2) * width for k in range(len(rows))]
            values = [r["values"].get(name) for r in rows]
            if not any(values):
                continue  # no empty entry for the legend, whose colour would be the default one
            ax.bar([x for x, v in zip(xs, values) if v], [v for v in values if v],
                   width=width, color=colors[name], label=name)
        ax.set_xticks(range(len(rows)))
        ax.set_xticklabels([r["label"] if workload else f"{r['workload']} {r['label'].replace('CPU us/op', '')}".strip()
                            for r in rows], fontsize=8, rotation=0 if workload else 60)
        if log:
            ax.set_yscale("log")
        if workload == "W5":
            ax.axhline(W5_GOAL_MS, color="black", linestyle="--", linewidth=1)
            ax.annotate(f"goal: under {W5_GOAL_MS:g} ms", (0, W5_GOAL_MS), xytext=(2, 3),
                        textcoords="offset points", fontsize=8)
        ax.grid(axis="y", alpha=0.3)
    legend = {}  # every contender once, whichever panel shows it
    for ax in axes.flat:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            legend.setdefault(label, handle)
    handles, labels = [legend[n] for n in names if n in legend], [n for n in names if n in legend]
    fig.legend(handles, labels, loc="upper center", ncol=max(1, len(names)), frameon=False)
    m = results["machine"]
    fig.text(0.5, 0.01, f"{results['date']}{' (quick mode)' if results['quick'] else ''}: {m['cores']} cores, "
             f"{m['memory_gib']} GiB, Linux {m['kernel']}, Python {m['python']}", ha="center", fontsize=9)
    fig.tight_layout(rect=(0, 0.02, 1, 0.97))
    fig.savefig(path, dpi=100)
    plt.close(fig)
