"""Draws a benchmark run as one PNG: a panel of grouped bars per workload, one bar per contender."""

import matplotlib

matplotlib.use("Agg")  # no display: the chart only goes to a file

import matplotlib.pyplot as plt  # noqa: E402

W5_GOAL_MS = 2.0

# (title, workload, the part of its row labels to show side by side, logarithmic axis)
PANELS = [
    ("W1 random 4 KiB reads: ops/s (higher is better)", "W1", "ops/s", True),
    ("W1 random 4 KiB reads: p99 latency, us (lower is better)", "W1", "p99", True),
    ("W2 sequential 1 MiB reads: MB/s", "W2", None, False),
    ("W3 sequential 64 KiB writes: MB/s", "W3", None, False),
    ("W4 open + read 4 KiB + close: files/s", "W4", None, False),
    ("W5 1 ms ticker under load: lag, ms (lower is better)", "W5", "lag", True),
]


def draw(results, path):
    names = sorted(results["contenders"], key=lambda n: n != "torvane")
    colors = {name: plt.get_cmap("tab10")(i) for i, name in enumerate(names)}
    fig, axes = plt.subplots(2, 3, figsize=(18, 9.5))
    for ax, (title, workload, label_part, log) in zip(axes.flat, PANELS):
        rows = [r for r in results["rows"]
                if r["workload"] == workload and (label_part is None or label_part in r["label"])]
        ax.set_title(title, fontsize=10)
        if not rows:
            ax.text(0.5, 0.5, "not measured", ha="center", va="center", transform=ax.transAxes)
            ax.set_axis_off()
            continue
        width = 0.8 / len(names)
        for i, name in enumerate(names):
            xs = [k + (i - (len(names) - 1) / 2) * width for k in range(len(rows))]
            values = [r["values"].get(name) for r in rows]
            ax.bar([x for x, v in zip(xs, values) if v], [v for v in values if v],
                   width=width, color=colors[name], label=name)
        ax.set_xticks(range(len(rows)))
        ax.set_xticklabels([r["label"] for r in rows], fontsize=9)
        if log:
            ax.set_yscale("log")
        if workload == "W5":
            ax.axhline(W5_GOAL_MS, color="black", linestyle="--", linewidth=1)
            ax.annotate(f"goal: under {W5_GOAL_MS:g} ms", (0, W5_GOAL_MS), xytext=(2, 3),
                        textcoords="offset points", fontsize=8)
        ax.grid(axis="y", alpha=0.3)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=max(1, len(names)), frameon=False)
    m = results["machine"]
    fig.text(0.5, 0.01, f"{results['date']}{' (quick mode)' if results['quick'] else ''}: {m['cores']} cores, "
             f"{m['memory_gib']} GiB, Linux {m['kernel']}, Python {m['python']}", ha="center", fontsize=9)
    fig.tight_layout(rect=(0, 0.03, 1, 0.95))
    fig.savefig(path, dpi=100)
    plt.close(fig)
