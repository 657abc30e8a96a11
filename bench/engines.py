#!/usr/bin/python3
"""The engines' table and picture from a folder of scripts/judge-engines.sh: engines.md and
engines.png beside the runs.

Usage: engines.py OUT
OUT holds run.txt (when, where and how the runs were made), runs.tsv (a judged run a line: name,
server, file stem, seconds it took), failed.txt (what could not be judged, a line each), and per
run STEM.csv (endcue-judge's rounds) and STEM.txt (its summary, with the CPU line).
"""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "judge"))
import judge_csv  # noqa: E402
from stats import median_range, spread  # noqa: E402

VERDICTS = ("ok", "early", "late", "silent", "truncated", "wrong-cue", "missing", "double")
SERVERS = {"pulse": "PulseAudio, sink at 44100 Hz", "pipewire": "PipeWire, sink at 48000 Hz"}
CPU_LINE = re.compile(r"^cpu: program ([0-9.]+|unknown)(?: s)?, server ([0-9.]+|unknown)(?: s)?, "
                      r"in ([0-9.]+) s of the program's run$", re.M)
HEADER = ("| engine | server | rounds | verdicts | EndSync after the last sample heard, ms: median "
          "/ p95 / earliest / latest | start latency, ms: median (earliest to latest) | heard gain "
          "/ difference from the file | CPU, ms per second: program / server | judged in |\n"
          "|---|---|---|---|---|---|---|---|---|\n")


def verdict_text(rows):
    """The verdicts' counts, those that occur, in the judge's order: "ok 85, early 3"."""
    counts = {v: sum(1 for r in rows if r["verdict"] == v) for v in VERDICTS}
    return ", ".join(f"{v} {n}" for v, n in counts.items() if n)


def column_ms(rows, column):
    """A column's figures, leaving out the rounds where it is empty (nothing heard)."""
    return [float(r[column]) for r in rows if r[column]]


def flagged(rows):
    """The rounds that something besides the program may have spoiled, as a note: "" for none."""
    parts = []
    for column, what in (("machine_stall", "near a stall"), ("recording_hole", "over a hole"),
                         ("server_late", "with the server held off")):
        n = sum(1 for r in rows if r[column] == "1")
        if n:
            parts.append(f"{n} {what}")
    return f" ({', '.join(parts)})" if parts else ""


def read_cpu(summary):
    """(program s, server s, run s) from a judge's summary text, None for a figure not read; None
    where the summary has no CPU line."""
    m = CPU_LINE.search(summary)
    if not m:
        return None
    return tuple(None if x == "unknown" else float(x) for x in m.groups())


def cpu_text(cpu):
    """ms of CPU per second of the program's run: "program / server"."""
    if cpu is None or not cpu[2]:
        return "not read"
    program, server, run = cpu
    return " / ".join("?" if x is None else f"{x / run * 1e3:.1f}" for x in (program, server))


def row(name, server, rows, cpu, seconds):
    """One engine's line of the table on one server."""
    gain = column_ms(rows, "gain")
    diff = column_ms(rows, "sample_diff_pct")
    heard = f"{np.median(gain):.3f} / {np.median(diff):.1f} %" if gain else "nothing heard"
    return (name, server, f"{len(rows)}{flagged(rows)}", verdict_text(rows) or "none",
            spread(column_ms(rows, "endsync_after_heard_ms")),
            median_range(column_ms(rows, "start_latency_ms")), heard, cpu_text(cpu),
            f"{float(seconds):.0f} s")


def read_runs(out):
    """[(name, server, rounds, summary text, seconds)] in the order judged."""
    runs = []
    with open(os.path.join(out, "runs.tsv")) as f:
        for line in f:
            name, server, stem, seconds = line.rstrip("\n").split("\t")
            with open(os.path.join(out, f"{stem}.txt")) as s:
                summary = s.read()
            runs.append((name, server, judge_csv.read(os.path.join(out, f"{stem}.csv")), summary,
                         seconds))
    return runs


def read_facts(out):
    facts = {}
    with open(os.path.join(out, "run.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            facts[key] = value
    return facts


def ordered(runs):
    """By server (PulseAudio first), playout first on each, then the engines by name."""
    servers = list(SERVERS)
    return sorted(runs, key=lambda r: (servers.index(r[1]) if r[1] in servers else len(servers),
                                       r[0] != "playout", r[0]))


def table(runs):
    lines = HEADER
    for name, server, rows, summary, seconds in ordered(runs):
        cells = row(name, server, rows, read_cpu(summary), seconds)
        lines += f"| {' | '.join(cells)} |\n"
    return lines


def document(out, runs):
    facts = read_facts(out)
    failed = []
    if os.path.exists(os.path.join(out, "failed.txt")):
        with open(os.path.join(out, "failed.txt")) as f:
            failed = [line.strip() for line in f if line.strip()]
    servers = sorted({r[1] for r in runs}, key=list(SERVERS).index)
    where = "; ".join(SERVERS[s] for s in servers) or "none: no run was judged"
    text = (f"# endcue on each engine, judged\n\n"
            f"Made by `{facts.get('command', '?')}` on {facts.get('date', '?')} at commit "
            f"{facts.get('commit', '?')}, on a machine of {facts.get('cores', '?')} cores with a "
            f"load average (1, 5, 15 min) of {facts.get('load_start', '?')} at the start and "
            f"{facts.get('load_end', '?')} at the end.\n\n"
            "Each engine's endcue on device 1 under endcue-judge (docs/judge.md) on a private "
            f"sound server with a null sink: {where}. "
            "The flagged rounds are judged too; a stall of the machine or a server held off may "
            "have moved them. CPU: the program's (with the children it waited for) and the "
            "server's processes' over the program's run, in ms per second of it.\n\n"
            + table(runs)
            + "\nThe picture: `engines.png`.\n")
    if failed:
        text += "\nLeft out:\n\n" + "".join(f"- {line}\n" for line in failed)
    return text


def picture(runs, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    servers = [s for s in SERVERS if any(r[1] == s for r in runs)]
    names = sorted({r[0] for r in runs}, key=lambda n: (n != "playout", n))[::-1]
    fig, axes = plt.subplots(1, len(servers), figsize=(6 * len(servers), 1.4 + 0.5 * len(names)),
                             sharex=True, sharey=True, squeeze=False)
    rng = np.random.default_rng(1)
    for ax, server in zip(axes[0], servers):
        by_name = {r[0]: (column_ms(r[2], "endsync_after_heard_ms"), len(r[2])) for r in runs
                   if r[1] == server}
        for i, name in enumerate(names, start=1):
            after, rounds = by_name.get(name, ([], 0))
            v = np.asarray(after, dtype=float)
            if rounds:
                ax.annotate(f"{len(v)} of {rounds}", (1.01, i), xycoords=("axes fraction", "data"),
                            ha="left", va="center", fontsize=7, color="grey",
                            annotation_clip=False)
            if not len(v):
                ax.text(0, i, "nothing heard" if name in by_name else "not judged", fontsize=7,
                        va="center", ha="center", color="grey")
                continue
            ax.boxplot([v], positions=[i], vert=False, whis=(0, 100), widths=0.5,
                       showfliers=False)
            ax.scatter(v, i + rng.uniform(-0.18, 0.18, len(v)), s=6, alpha=0.5, color="C0")
        ax.set_xscale("symlog", linthresh=1)
        ax.axvline(0, color="grey", lw=0.8)
        ax.set_title(SERVERS[server], fontsize=9)
        ax.set_xlabel("EndSync after the last sample heard, ms (negative: before); right: rounds "
                      "heard of those judged", fontsize=8)
        ax.grid(axis="x", which="both", alpha=0.3)
    axes[0][0].set_yticks(range(1, len(names) + 1), names, fontsize=8)
    fig.suptitle("endcue on each engine: when the end is reported against the last sample heard")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    runs = read_runs(out)
    with open(os.path.join(out, "engines.md"), "w") as f:
        f.write(document(out, runs))
    if not runs:
        return
    try:
        picture(runs, os.path.join(out, "engines.png"))
    except ImportError:
        print("engines.py: no picture without python3-matplotlib (bash scripts/setup.sh installs "
              "it)", file=sys.stderr)


if __name__ == "__main__":
    main()
