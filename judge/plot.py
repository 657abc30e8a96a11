#!/usr/bin/env python3
"""Draws endcue-judge's rounds: the distribution of EndSync after the last sample heard, and
each round over the run (EndSync after the last sample heard, start latency), by verdict.

usage: plot.py ROUNDS.csv OUT.png [TITLE]   (ROUNDS.csv as endcue-judge --csv writes it)
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import judge_csv  # noqa: E402

COLOURS = {"ok": "tab:green", "early": "tab:blue", "late": "tab:orange", "double": "tab:purple",
           "missing": "tab:red", "truncated": "tab:brown", "wrong-cue": "tab:pink",
           "silent": "tab:gray"}


def number(text):
    return float(text) if text not in ("", None) else None


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    rows = judge_csv.read(sys.argv[1])
    title = sys.argv[3] if len(sys.argv) > 3 else "endcue-judge"
    after = [number(r["endsync_after_heard_ms"]) for r in rows]
    latency = [number(r["start_latency_ms"]) for r in rows]

    fig, (dist, runs) = plt.subplots(1, 2, figsize=(11, 4.2))
    values = [a for a in after if a is not None]
    if values:
        dist.hist(values, bins=min(40, max(5, len(values) // 3)), color="tab:green")
    dist.axvline(0, color="black", linewidth=0.8)
    dist.set_xlabel("EndSync after the last sample heard (ms)")
    dist.set_ylabel("rounds")
    dist.set_title("distribution")

    for verdict, colour in COLOURS.items():
        shown = [(i + 1, a) for i, (r, a) in enumerate(zip(rows, after))
                 if r["verdict"] == verdict and a is not None]
        if shown:
            runs.scatter([s[0] for s in shown], [s[1] for s in shown], s=12, color=colour,
                         label=f"EndSync after heard: {verdict}")
    started = [(i + 1, x) for i, x in enumerate(latency) if x is not None]
    if started:
        runs.plot([s[0] for s in started], [s[1] for s in started], ".", color="tab:cyan",
                  markersize=3, label="start latency")
    unheard = [i + 1 for i, (r, a) in enumerate(zip(rows, after)) if a is None]
    if unheard:
        runs.scatter(unheard, [0] * len(unheard), marker="x", color="tab:red",
                     label="no figure (" + ", ".join(sorted({rows[i - 1]["verdict"] for i in unheard})) + ")")
    runs.axhline(0, color="black", linewidth=0.8)
    runs.set_xlabel("round")
    runs.set_ylabel("ms")
    runs.set_title("rounds over time")
    runs.legend(fontsize=7)
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
