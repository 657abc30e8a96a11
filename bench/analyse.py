#!/usr/bin/python3
"""Turns the raw measurements of bench/run.sh into the table and the plot.

Usage: analyse.py WORK RESULTS_MD PLOT_PNG
WORK holds what bench/run.sh and bench/sink.sh wrote; bench/README.md explains each figure.
"""
import os
import sys

import numpy as np

RATE = 44100
POLL_NS = 100e6

work, results_md, plot_png = sys.argv[1:4]


def path(name):
    return os.path.join(work, name)


def read_summaries(name):
    """The key=value lines that `endcue-bench run` prints, one per run."""
    runs = []
    with open(path(name)) as f:
        for line in f:
            d = dict(field.split("=", 1) for field in line.split())
            run = {k: int(v) for k, v in d.items() if k != "cpu_samples"}
            samples = [s.split(":") for s in d.get("cpu_samples", "").split(",") if s]
            run["cpu"] = np.array([[int(t), int(c)] for t, c in samples], dtype=float).reshape(-1, 2)
            runs.append(run)
    return runs


def read_lines(name):
    """(arrival ns, text) for every line the program wrote to its pty."""
    out = []
    with open(path(name)) as f:
        for line in f:
            t, _, text = line.rstrip("\n").partition("\t")
            out.append((int(t), text))
    return out


def cpu_per_second(run):
    """CPU milliseconds per wall second, for each one-second slice of the sampled window."""
    c = run["cpu"]
    if len(c) < 2:
        return np.array([])
    return np.diff(c[:, 1]) / np.diff(c[:, 0]) * 1e3


def stat(values):
    values = np.asarray(values, dtype=float)
    return np.median(values), values.max()


def fmt_ms(x):
    return f"{x:.3f} ms" if abs(x) < 10 else f"{x:.1f} ms"


rows = []  # (figure, what, median, worst, goal, met)
notes = []
plot_series = []  # (label, values in ms)


def row(figure, what, median, worst, goal="", met=""):
    rows.append((figure, what, median, worst, goal, met))


def yes_no(ok):
    return "yes" if ok else "**no**"


# --- 1a. End of playback on the no-sound device -------------------------------------------------
d = np.loadtxt(path("engine_end.txt"), skiprows=1, ndmin=2)
play, first_write, engine_end, callback, frames = d.T
vs_engine = (callback - engine_end) / 1e6
vs_wall = (callback - (play + frames / RATE * 1e9)) / 1e6
for label, v in (("no-sound device, against the engine's clock", vs_engine),
                 ("no-sound device, against the wall clock", vs_wall)):
    m, w = stat(v)
    ok = m <= 2 and w <= 2 and v.min() >= 0
    row("1 end callback after the last sample is played", f"{label} ({len(v)} plays)",
        fmt_ms(m), fmt_ms(w), "within 2 ms", yes_no(ok))
    if v.min() < 0:
        notes.append(f"1a: {int((v < 0).sum())} callbacks came before the end ({label}), "
                     f"earliest {v.min():.3f} ms.")
plot_series.append(("endcue, no-sound device:\ncallback - engine clock's end", vs_engine))
plot_series.append(("endcue, no-sound device:\ncallback - wall clock's end", vs_wall))
start_latency = (first_write - play) / 1e6
notes.append(f"1a: from BASS_ChannelPlay to the engine's first write to the no-sound device: median "
             f"{np.median(start_latency):.3f} ms, worst {start_latency.max():.3f} ms (the gap "
             f"between the two clocks).")


# --- 1b. End of playback on the null sink, beside paplay and aplay --------------------------------
peer_late = {}


def analyse_sink():
    raw = np.fromfile(path("rec.raw"), dtype="<i2").reshape(-1, 2)
    stamps = np.loadtxt(path("rec.ts"), dtype=np.int64, ndmin=2)
    chunk_t = stamps[:, 0].astype(float)
    chunk_n = stamps[:, 1].astype(float)
    # Each chunk arrived at chunk_t holding the frames up to chunk_n: the frame index's time on
    # the monitor is at most chunk_t - (chunk_n - index) / RATE. The lower envelope of
    # chunk_t - chunk_n / RATE is when the monitor saw frame 0 (taken per half second, since the
    # sink's clock and ours drift apart by about 0.1 ms a second).
    offset = chunk_t - chunk_n * 1e9 / RATE

    def audible_time(index, phase_start, phase_end, latency_ns):
        """When frame `index` was played by the sink: the monitor sees a block when the sink
        renders it, one configured latency before the sink's clock plays it."""
        m = (chunk_t > phase_start + 0.3e9) & (chunk_t < phase_end)
        t, off = chunk_t[m], offset[m]
        edges = np.arange(t[0], t[-1] + 1, 0.5e9)
        centres, lows = [], []
        for a in edges:
            w = (t >= a) & (t < a + 0.5e9)
            if w.sum() >= 20:
                centres.append(a + 0.25e9)
                lows.append(off[w].min())
        approx = np.interp(index, chunk_n, chunk_t)
        return np.interp(approx, centres, lows) + latency_ns + index * 1e9 / RATE

    audible = np.any(raw != 0, axis=1)
    idx = np.flatnonzero(audible)
    breaks = np.flatnonzero(np.diff(idx) > RATE * 0.005)  # 5 ms of silence parts two sounds
    burst_start = np.r_[idx[0], idx[breaks + 1]].astype(float)
    burst_end = np.r_[idx[breaks], idx[-1]].astype(float) + 1  # just after the last sample

    def latency_ns(name):
        with open(path(f"latency_{name}.txt")) as f:
            words = f.read().split()
        if not words:
            raise RuntimeError(f"no sink latency was noted while {name} played")
        return int(words[0]) * 1e3

    # endcue, device 1
    run = read_summaries("sink_endcue.summary")[0]
    lines = read_lines("sink_endcue.lines")
    started = [t for t, text in lines if text == "Starting playback."]
    syncs = [t for t, text in lines if text.startswith("EndSync")]
    lengths = [text for t, text in lines if text.startswith("Length is")]
    total, cue = (int(x) for x in lengths[0].replace(",", "").split()[2::3])
    tail_ms = (total - cue) / 4 / RATE * 1e3
    lat = latency_ns("endcue")
    b_start = audible_time(burst_start, run["start_ns"], run["end_ns"], lat)
    b_end = audible_time(burst_end, run["start_ns"], run["end_ns"], lat)
    late, by_peer_rule, wrong_length = [], [], 0
    rounds = min(len(started), len(syncs))
    for r in range(rounds):
        k = np.searchsorted(b_start, started[r])
        if k >= len(b_start):
            break
        if abs((burst_end[k] - burst_start[k]) / RATE * 1e3 - tail_ms) > 0.05:
            wrong_length += 1
        late.append((syncs[r] - b_end[k]) / 1e6)
        by_peer_rule.append((syncs[r] - started[r]) / 1e6 - tail_ms)
    ours_sink = np.array(late)
    m, w = stat(ours_sink)
    worst_abs = np.abs(ours_sink).max()
    row("1 end callback after the last sample is played",
        f"null sink, against the recorded monitor ({len(late)} rounds)",
        fmt_ms(m), fmt_ms(w) + (f" (earliest {ours_sink.min():.3f} ms)" if ours_sink.min() < 0 else ""),
        "within 5 ms", yes_no(worst_abs <= 5))
    plot_series.append(("endcue, null sink:\nEndSync line - audible end", ours_sink))
    if wrong_length:
        notes.append(f"1b: {wrong_length} of {len(late)} rounds' recorded tail differed from the "
                     f"file's {tail_ms:.2f} ms.")
    else:
        notes.append(f"1b: every round's recorded tail was the file's full {tail_ms:.2f} ms.")
    peer_rule = np.array(by_peer_rule)

    file_ms = total / 4 / RATE * 1e3  # the peers play the whole file
    for peer in ("paplay", "aplay"):
        runs = read_summaries(f"{peer}.summary")
        lat = latency_ns(peer)
        phase = (runs[0]["start_ns"], runs[-1]["end_ns"])
        b_start = audible_time(burst_start, *phase, lat)
        b_end = audible_time(burst_end, *phase, lat)
        exit_late, after_audible, failed = [], [], 0
        for r in runs:
            if r["status"] != 0:
                failed += 1
                continue
            mine = (b_start >= r["start_ns"]) & (b_start < r["end_ns"])
            if not mine.any():
                failed += 1
                continue
            end = b_end[mine].max()
            exit_late.append((r["end_ns"] - r["start_ns"]) / 1e6 - file_ms)
            after_audible.append((r["end_ns"] - end) / 1e6)
        if failed:
            notes.append(f"1b: {failed} {peer} runs failed or left no sound in the recording.")
        peer_late[peer] = (np.array(exit_late), np.array(after_audible))
    for peer, (exit_late, after_audible) in peer_late.items():
        m, w = stat(exit_late)
        row("1 when a peer learns the end: start to exit minus the audio's length",
            f"{peer}, same file and sink ({len(exit_late)} runs)", fmt_ms(m), fmt_ms(w),
            "ours earlier", yes_no(ours_sink.max() < exit_late.min()))
        plot_series.append((f"{peer}, null sink:\nstart to exit - length", exit_late))
        m, w = stat(after_audible)
        row("1 when a peer learns the end: exit after the audible end", f"{peer}", fmt_ms(m),
            fmt_ms(w) + (f" (earliest {after_audible.min():.1f} ms)" if after_audible.min() < 0
                         else ""), "(accuracy, for comparison)", "")
        if after_audible.max() < 0:
            notes.append(f"1b: {peer} exits before its last sample has been played (median "
                         f"{-np.median(after_audible):.1f} ms before): it learns of the end when "
                         f"the server has taken the last sample, not when the sink plays it; "
                         f"under the start-to-exit rule that early exit offsets its start-up.")
        plot_series.append((f"{peer}, null sink:\nexit - audible end", after_audible))
    m, w = stat(peer_rule)
    row("1 endcue by the peers' rule: Starting playback. to EndSync minus the tail",
        "endcue, null sink", fmt_ms(m), fmt_ms(w), "(for comparison)", "")
    plot_series.append(("endcue, null sink:\nStarting playback. to EndSync - tail", peer_rule))
    notes.append("1b: the peers' rule counts each tool's start-up and its device's start latency; "
                 "endcue's own start latency on the sink (its device buffer of silence ahead of a "
                 f"new stream) is in the last row: median {np.median(peer_rule):.1f} ms.")
    return ours_sink


def tail_ms(lines):
    for t, text in lines:
        if text.startswith("Length is"):
            total, cue = (int(x) for x in text.replace(",", "").split()[2::3])
            return (total - cue) / 4 / RATE * 1e3
    return None


started_tail_ms = tail_ms(read_lines("overhead.lines"))


ours_sink = None
if os.path.exists(path("sink_failed.txt")) or not os.path.exists(path("rec.ts")):
    notes.append("1b, 2: the sound-server part did not run, so the null-sink figures are missing.")
else:
    try:
        ours_sink = analyse_sink()
    except Exception as e:  # the other figures still count
        notes.append(f"1b, 2: the null-sink figures could not be worked out: {e}")

# --- 2. CPU per second of playback -------------------------------------------------------------------
ours_cpu = {"endcue, no-sound device": cpu_per_second(read_summaries("overhead.summary")[0])}
peers_cpu = {}  # name -> (per run or per second values, how)
if ours_sink is not None:
    ours_cpu["endcue, null sink"] = cpu_per_second(read_summaries("sink_endcue.summary")[0])
    for peer in ("paplay", "aplay"):
        runs = [r for r in read_summaries(f"{peer}.summary") if r["status"] == 0]
        whole = [(r["utime_us"] + r["stime_us"]) / ((r["end_ns"] - r["start_ns"]) / 1e6)
                 for r in runs]
        peers_cpu[f"{peer} whole runs"] = np.array(whole)
        peers_cpu[f"{peer} steady"] = cpu_per_second(read_summaries(f"cpu_{peer}.summary")[0])
peer_median = {k: np.median(v) for k, v in peers_cpu.items() if len(v)}
for name, v in ours_cpu.items():
    if not len(v):
        continue
    m, w = stat(v)
    ratios = ", ".join(f"{m / pm:.2f}x {p}" for p, pm in peer_median.items())
    whole_ok = all(m < pm for p, pm in peer_median.items() if p.endswith("whole runs"))
    steady_ok = all(m < pm for p, pm in peer_median.items() if p.endswith("steady"))
    met = (f"{yes_no(whole_ok)} against whole runs, {yes_no(steady_ok)} against steady play"
           if peer_median else "no peers measured")
    row("2 CPU per second of playback (ms per s)", f"{name}; ratio to {ratios}", f"{m:.2f}",
        f"{w:.2f}", "below both peers", met)
for name, v in peers_cpu.items():
    if not len(v):
        continue
    m, w = stat(v)
    peer, how = name.split(" ", 1)
    what = (f"{peer}, the same 1 s file, whole runs ({len(v)})" if how == "whole runs" else
            f"{peer}, a long file of the same kind, steady play ({len(v)} one-second slices)")
    row("2 CPU per second of playback (ms per s)", what, f"{m:.2f}", f"{w:.2f}", "", "")

# --- 3. Round overhead -------------------------------------------------------------------------------
lines = read_lines("overhead.lines")
creating = [i for i, (t, text) in enumerate(lines) if text.startswith("Creating stream")]
overhead = []
for a, b in zip(creating, creating[1:]):
    mine = lines[a:b]
    polls = [t for t, text in mine if text.startswith("Waiting")]
    overhead.append((lines[b][0] - lines[a][0] - len(polls) * POLL_NS) / 1e6)
overhead = np.array(overhead)
outside = []  # the no-sound device's end as users see it: the line, against the wall clock
for a, b in zip(creating, creating[1:] + [len(lines)]):
    times = {text.split()[0]: t for t, text in lines[a:b]}
    if "Starting" in times and "EndSync" in times:
        outside.append((times["EndSync"] - times["Starting"]) / 1e6)
if outside and started_tail_ms is not None:
    v = np.array(outside) - started_tail_ms
    notes.append(f"1a: seen from outside, endcue 0's \"Starting playback.\" line to its \"EndSync\" "
                 f"line minus the {started_tail_ms:.0f} ms tail: median {np.median(v):.3f} ms, worst "
                 f"{v.max():.3f} ms ({len(v)} rounds of figure 3).")
notes.append(f"3: round overhead percentiles: 90 % {np.percentile(overhead, 90):.3f} ms, 95 % "
             f"{np.percentile(overhead, 95):.3f} ms, 99 % {np.percentile(overhead, 99):.3f} ms; "
             f"{int((overhead > 1).sum())} of {len(overhead)} rounds over 1 ms.")
m, w = stat(overhead)
row("3 round overhead beyond the audio and the 100 ms poll", f"no-sound device ({len(overhead)} rounds)",
    fmt_ms(m), fmt_ms(w), "under 1 ms", yes_no(m < 1 and w < 1))
sleep_overrun = np.loadtxt(path("sleep_overrun.txt"), ndmin=1) / 1e6
notes.append(f"3: on this machine a bare 100 ms nanosleep ends late by median "
             f"{np.median(sleep_overrun):.3f} ms, worst {sleep_overrun.max():.3f} ms "
             f"({len(sleep_overrun)} sleeps, measured just before the rounds); every round has one.")

# --- 4. Opening a stream -------------------------------------------------------------------------------
opens = {}
for size, label in ((1048576, "1 MiB"), (104857600, "100 MiB"), (2147483648, "2 GiB")):
    o = np.loadtxt(path(f"open-{size}.txt"), skiprows=1, ndmin=2)
    opens[label] = o
t_small, t_big = np.median(opens["1 MiB"][:, 0]), np.median(opens["2 GiB"][:, 0])
heap = [np.median(o[:, 2]) for o in opens.values()]
rss_first = [o[0, 1] for o in opens.values()]
rss_median = [np.median(o[:, 1]) for o in opens.values()]
flat_time = t_big <= 1.5 * t_small + 20e3
flat_mem = (max(heap) - min(heap) <= 4096 and max(rss_first) - min(rss_first) <= 8192
            and max(rss_median) - min(rss_median) <= 4096)
for label, o in opens.items():
    m, w = stat(o[:, 0] / 1e3)
    row("4 opening a stream: time", f"{label} WAV ({len(o)} opens)", f"{m:.1f} us", f"{w:.1f} us",
        "flat", yes_no(flat_time))
for label, o in opens.items():
    m, w = stat(o[:, 1] / 1024)
    row("4 opening a stream: resident memory growth", f"{label} WAV (first opening: "
        f"{o[0, 1] / 1024:.0f} KiB; heap in use by the open stream: "
        f"{np.median(o[:, 2]) / 1024:.1f} KiB)", f"{m:.0f} KiB", f"{w:.0f} KiB", "flat",
        yes_no(flat_mem))

# --- 5. Soak -----------------------------------------------------------------------------------------
lines = read_lines("soak.lines")
soak_run = read_summaries("soak.summary")[0]
samples = {}
for t, text in lines:
    if text.startswith("#sample"):
        f = dict(x.split("=") for x in text.split()[1:])
        samples[int(f["round"])] = (int(f["rss_kb"]), int(f["fds"]))
started = [i for i, (t, text) in enumerate(lines) if text == "Starting playback."]
rounds_done = len(started) - 1  # the last one started is the round the run was stopped in
per_round = []
channels = []
for a, b in zip(started, started[1:]):
    syncs = [text for t, text in lines[a:b] if text.startswith("EndSync")]
    per_round.append(len(syncs))
    channels += [int(s.split()[-1].rstrip(")")) for s in syncs]
exactly_one = sum(1 for n in per_round if n == 1)
first, last = min(samples), max(samples)
after_warmup = min((r for r in samples if r >= 100), default=first)
rss_growth = samples[last][0] - samples[after_warmup][0]
fds_same = samples[last][1] == samples[first][1]
row("5 soak: resident memory, round 1 / 100 / last", f"no-sound device ({rounds_done} rounds)",
    f"{samples[first][0]} / {samples[after_warmup][0]} KiB", f"{samples[last][0]} KiB",
    "no growth", yes_no(rss_growth <= 0))
row("5 soak: open descriptors, round 1 / last", "", f"{samples[first][1]}", f"{samples[last][1]}",
    "no growth", yes_no(fds_same))
stderr_bytes = os.path.getsize(path("soak.stderr"))
row("5 soak: rounds with exactly one EndSync line", "", f"{exactly_one} of {rounds_done}",
    f"{len(set(channels))} distinct channels", "all", yes_no(exactly_one == rounds_done and
                                                           len(set(channels)) == rounds_done))
if stderr_bytes:
    notes.append(f"5: the soak wrote {stderr_bytes} bytes to standard error.")

# --- Output -------------------------------------------------------------------------------------------
with open(path("loadavg.txt")) as f:
    loads = [line.split()[:3] for line in f]
header = ("| Figure | Subject | Median | Worst | Goal | Met |\n"
          "|---|---|---|---|---|---|\n")
table = header + "".join(f"| {' | '.join(r)} |\n" for r in rows)
commit = open(path("commit.txt")).read().strip() if os.path.exists(path("commit.txt")) else "?"
quiet = ""
if os.path.exists(path("pressure.txt")):
    marks = []
    with open(path("pressure.txt")) as f:
        for line in f:
            name, _, rest = line.rstrip("\n").rpartition(" ")
            name, _, when = name.rpartition(" ")
            marks.append((name, float(when), int(rest)))
    if all(m[2] >= 0 for m in marks):
        parts = [f"{a[0]} {(b[2] - a[2]) / 1e3 / (b[1] - a[1]):.1f}" for a, b in zip(marks, marks[1:])]
        quiet = (" Time that tasks waited for a CPU, in ms per second of each part (0 on an idle "
                 "machine): " + "; ".join(parts) + ".")
text = (f"Commit {commit}. Load average (1, 5, 15 min) at the start: {' '.join(loads[0])}; at the "
        f"end: {' '.join(loads[-1])}.{quiet}\n\n" + table + "\n" + "".join(f"- {n}\n" for n in notes)
        + "\nThe plot of the timing distributions: `timing.png`.\n")
with open(results_md, "w") as f:
    f.write("# Benchmark results\n\nWritten by `bash bench/run.sh`; the methods are in "
            "`bench/README.md`.\n\n" + text)
print(text)

# --- Plot --------------------------------------------------------------------------------------------
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

fig, ax = plt.subplots(figsize=(10, 1.0 + 0.75 * len(plot_series)))
labels = [label for label, _ in plot_series][::-1]
data = [np.asarray(v) for _, v in plot_series][::-1]
ax.boxplot(data, vert=False, whis=(0, 100), widths=0.5, showfliers=False)
rng = np.random.default_rng(1)
for i, v in enumerate(data, start=1):
    ax.scatter(v, i + rng.uniform(-0.18, 0.18, len(v)), s=6, alpha=0.5)
ax.set_yticks(range(1, len(labels) + 1), labels, fontsize=8)
ax.set_xscale("symlog", linthresh=0.1)
ax.axvline(0, color="grey", lw=0.8)
ax.set_xlabel("milliseconds late (negative: early); box: quartiles, whiskers: min and max")
ax.set_title("When the end of playback is known: endcue beside paplay and aplay")
ax.grid(axis="x", which="both", alpha=0.3)
fig.tight_layout()
fig.savefig(plot_png, dpi=110)
