#!/usr/bin/python3
"""Turns the raw measurements of bench/run.sh into the table and the plot.

Usage: analyse.py WORK RESULTS_MD PLOT_PNG TOOL
WORK holds what bench/run.sh and bench/sink.sh wrote, and in WORK/engines what
scripts/judge-engines.sh wrote for figure 6; bench/README.md explains each figure.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "judge"))
import engines  # noqa: E402
import judge_csv  # noqa: E402
from stats import pct, spread  # noqa: E402

RATE = 44100
POLL_NS = 100e6
MIN_SILENCE = int(RATE * 0.005)  # 5 ms of silence parts two sounds
PEER_FILE_MS = 1000.0  # the peers play the whole 1 s file


class Bench:
    """The run's raw measurements (the work folder, read partly with the bench tool) and what the
    figures make of them, in the order they make it."""

    def __init__(self, work, tool):
        self.work = work
        self.tool = tool
        self.rows = []  # (figure, what, median, worst, goal, met)
        self.notes = []
        self.timing_plot = []  # (label, values in ms)
        self.engines_table = ""  # figure 6: scripts/judge-engines.sh's table
        self.peer_rows = []  # figure 6: (peer, exit after heard, start, CPU)
        self.pw_rows = []  # (program, verdicts, end, start, CPU, CPU against pw-play)
        self.cpu = {}  # figure 2's (program, server, both) medians, by program
        self.peers = {}  # figure 1b's peer: (exit after the heard end, start to first heard), ms

    def path(self, name):
        return os.path.join(self.work, name)

    def exists(self, name):
        return os.path.exists(self.path(name))

    def row(self, figure, what, median, worst, goal="", met=""):
        self.rows.append((figure, what, median, worst, goal, met))

    def bench_tool(self, *args):
        return subprocess.run([self.tool, *map(str, args)], check=True, capture_output=True,
                              text=True).stdout


# --- Reading the work folder -------------------------------------------------------------------

def read_summaries(file):
    """The key=value lines that `endcue-bench run` prints, one per run."""
    runs = []
    with open(file) as f:
        for line in f:
            d = dict(field.split("=", 1) for field in line.split())
            run = {k: int(v) for k, v in d.items() if k != "cpu_samples"}
            samples = [s.split(":") for s in d.get("cpu_samples", "").split(",") if s]
            run["cpu"] = np.array([[int(x) for x in v] for v in samples], dtype=float).reshape(-1, 3)
            runs.append(run)
    return runs


def read_lines(file):
    """(arrival ns, text) for every line the program wrote to its pty."""
    out = []
    with open(file) as f:
        for line in f:
            t, _, text = line.rstrip("\n").partition("\t")
            out.append((int(t), text))
    return out


def line_times(lines):
    """The arrival of each "Starting playback." line, and of each "EndSync" line."""
    started = [t for t, text in lines if text == "Starting playback."]
    syncs = [t for t, text in lines if text.startswith("EndSync")]
    return started, syncs


def tail_ms(lines):
    """The length of the tail that the rounds play, from the first "Length is" line."""
    for t, text in lines:
        if text.startswith("Length is"):
            total, cue = (int(x) for x in text.replace(",", "").split()[2::3])
            return (total - cue) / 4 / RATE * 1e3
    return None


def heard(bench, name, settled_ns):
    """The passages of a recording and when the sink's clock played them, read by the sound tests'
    own code (endcue-bench heard): rows of begin, end (frames), heard begin, heard end (ns)."""
    out = bench.bench_tool("heard", bench.path(f"{name}.raw"), bench.path(f"{name}.ts"),
                           settled_ns, MIN_SILENCE)
    return np.array([[float(x) for x in line.split()] for line in out.splitlines()]).reshape(-1, 4)


def parse_rounds(out):
    """`endcue-bench rounds` output: {round: (passages, begin, end, heard begin, heard end)}, the
    frames and times those of the round's first passage."""
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) != 6:
            raise ValueError(f"endcue-bench rounds: a line of {len(fields)} fields: {line!r}")
        r, *rest = (int(x) for x in fields)
        found[r] = tuple(rest)
    return found


def heard_rounds(bench, name, settled_ns, lines_name):
    """Each round's passage in recording NAME by the judge's rule (endcue-bench rounds), for the
    rounds that the rule gave exactly one: {round from 0: (begin, end, heard begin, heard end)}."""
    out = bench.bench_tool("rounds", bench.path(f"{name}.raw"), bench.path(f"{name}.ts"),
                           settled_ns, MIN_SILENCE, bench.path(lines_name))
    return {r: p[1:] for r, p in parse_rounds(out).items() if p[0] == 1}


def judged(bench, name):
    """The judge's rows of one run, and its verdict counts as text."""
    rows = judge_csv.read(bench.path(name))
    return rows, engines.verdict_text(rows)


def engine_names(bench):
    """The engine adapters whose endcue took CPU turns besides playout, as sink.sh named them."""
    return sorted(f[len("cpu_engine_"):-len(".summary")] for f in os.listdir(bench.work)
                  if f.startswith("cpu_engine_") and f.endswith(".summary"))


def cpu_per_second(run, column=1):
    """CPU milliseconds per wall second, for each one-second slice of the sampled window: of the
    program (column 1) or of the process sampled beside it, the sound server (column 2)."""
    c = run["cpu"]
    if len(c) < 2:
        return np.array([])
    return np.diff(c[:, column]) / np.diff(c[:, 0]) * 1e3


def cpu_medians(bench, name):
    """(program, server, both) medians of a program's turns, or None where none were taken."""
    if not bench.exists(name):
        return None
    runs = read_summaries(bench.path(name))
    program = np.concatenate([cpu_per_second(r, 1) for r in runs])
    server = np.concatenate([cpu_per_second(r, 2) for r in runs])
    if not len(program):
        return None
    return np.median(program), np.median(server), np.median(program + server)


# --- Figures of numbers ------------------------------------------------------------------------

def stat(values):
    values = np.asarray(values, dtype=float)
    return np.median(values), values.max()


def fmt_ms(x):
    return f"{x:.3f} ms" if abs(x) < 10 else f"{x:.1f} ms"


def yes_no(ok):
    return "yes" if ok else "**no**"


def when_missed(times_ns, missed):
    """Where in a run the cases that missed a goal fell: spread over it (the program's doing) or
    bunched in one stretch (a phase of the machine's)."""
    times = np.asarray(times_ns, dtype=float) / 1e9
    at = times[np.asarray(missed)] - times[0]
    where = (f"at {', '.join(f'{t:.2f}' for t in at)} s" if len(at) <= 8
             else f"between {at[0]:.2f} and {at[-1]:.2f} s")
    return f"{where} of the run's {times[-1] - times[0]:.1f} s"


# --- The figures -------------------------------------------------------------------------------

def figure_1a(bench):
    """End of playback on the no-sound device, the other core busy."""
    d = np.loadtxt(bench.path("engine_end.txt"), skiprows=1, ndmin=2)
    play, first_write, engine_end, callback, frames = d.T
    vs_engine = (callback - engine_end) / 1e6
    vs_wall = (callback - (play + frames / RATE * 1e9)) / 1e6
    for label, v in (("no-sound device, against the engine's clock", vs_engine),
                     ("no-sound device, against the wall clock", vs_wall)):
        m, w = stat(v)
        ok = w <= 1 and v.min() >= 0
        engine_clock = "engine's clock" in label
        bench.row("1 end callback after the clock's end, the other core busy",
                  f"{label} ({len(v)} plays)", fmt_ms(m),
                  fmt_ms(w) + (f" (earliest {v.min():.3f} ms)" if v.min() < 0 else ""),
                  "0 to 1 ms in every play" if engine_clock else "(for comparison)",
                  yes_no(ok) if engine_clock else "")
    bench.timing_plot.append(("endcue, no-sound device, busy core:\ncallback - engine clock's end",
                              vs_engine))
    if (vs_engine > 1).any():
        bench.notes.append(f"1a: {int((vs_engine > 1).sum())} of {len(vs_engine)} callbacks more "
                           f"than 1 ms after the engine's end, "
                           + when_missed(play, vs_engine > 1) + ".")
    start_latency = (first_write - play) / 1e6
    bench.notes.append(f"1a: from BASS_ChannelPlay to the engine's first write to the no-sound "
                       f"device: median {np.median(start_latency):.3f} ms, worst "
                       f"{start_latency.max():.3f} ms (the gap between the two clocks).")
    # The same end as users see it, from figure 3's rounds: the lines against the wall clock.
    lines = read_lines(bench.path("overhead.lines"))
    tail = tail_ms(lines)
    creating = [i for i, (t, text) in enumerate(lines) if text.startswith("Creating stream")]
    outside = []
    for a, b in zip(creating, creating[1:] + [len(lines)]):
        times = {text.split()[0]: t for t, text in lines[a:b]}
        if "Starting" in times and "EndSync" in times:
            outside.append((times["EndSync"] - times["Starting"]) / 1e6)
    if outside and tail is not None:
        v = np.array(outside) - tail
        bench.notes.append(f"1a: seen from outside, endcue 0's \"Starting playback.\" line to its "
                           f"\"EndSync\" line minus the {tail:.0f} ms tail: median "
                           f"{np.median(v):.3f} ms, worst {v.max():.3f} ms ({len(v)} rounds of "
                           f"figure 3, the other core busy).")


def figure_1b(bench):
    """The null sink: endcue on device 1 beside paplay and aplay."""
    if bench.exists("sink_failed.txt") or not bench.exists("rec.ts"):
        bench.notes.append("1b, 2: the sound-server part did not run, so the null-sink figures are "
                           "missing.")
        return
    try:
        null_sink(bench)
    except Exception as e:  # the other figures still count
        bench.notes.append(f"1b: the null-sink timing could not be worked out: {e!r}")


def null_sink(bench):
    # From when the sink's rendering ahead was dropped.
    settled = read_summaries(bench.path("settled.summary"))[0]["start_ns"]
    lines = read_lines(bench.path("sink_endcue.lines"))
    started, syncs = line_times(lines)
    tail = tail_ms(lines)
    mine = heard_rounds(bench, "rec", settled, "sink_endcue.lines")
    late, start, rounds, wrong = [], [], [], 0
    in_both = range(min(len(started), len(syncs)))
    missing = sum(1 for r in in_both if r not in mine)
    for r in (r for r in in_both if r in mine):
        begin, end, heard_begin, heard_end = mine[r]
        if abs((end - begin) / RATE * 1e3 - tail) > 0.05:
            wrong += 1
        rounds.append(r)
        late.append((syncs[r] - heard_end) / 1e6)
        start.append((heard_begin - started[r]) / 1e6)
    late, start = np.array(late), np.array(start)
    n = len(late)
    ok = late.min() >= -0.5 and np.median(late) <= 0.5 and pct(late, 95) <= 1
    bench.row("1 EndSync line after the last sample is heard", f"endcue 1, null sink ({n} rounds)",
              fmt_ms(np.median(late)), f"p95 {pct(late, 95):.3f} ms, latest {late.max():.3f} ms, "
              f"earliest {late.min():.3f} ms", "never before -0.5 ms, median <= 0.5 ms, p95 <= 1 ms",
              yes_no(ok))
    bench.timing_plot.append(("endcue 1, null sink:\nEndSync line - heard end", late))
    bench.row("1 start latency: Starting playback. line to the first sample heard",
              f"endcue 1, null sink ({n} rounds)", fmt_ms(np.median(start)), fmt_ms(start.max()),
              "median <= 5 ms, worst <= 10 ms", yes_no(np.median(start) <= 5 and start.max() <= 10))
    bench.timing_plot.append(("endcue 1, null sink:\nstart latency", start))
    missed = (late > 1) | (start > 10)
    if missed.any():
        bench.notes.append(f"1b: {int(missed.sum())} of {n} rounds had EndSync more than 1 ms after "
                           f"the heard end or their first sample more than 10 ms after the line, "
                           + when_missed([started[r] for r in rounds], missed) + ".")

    # The same rounds in two recordings, each read alike.
    a_started, a_syncs = line_times(read_lines(bench.path("sink_agree.lines")))
    gaps = []  # per recording: {round: EndSync after heard, ms}
    for name, since in (("rec", settled), ("rec2", a_started[0] - int(0.3e9))):
        found = heard_rounds(bench, name, since, "sink_agree.lines")
        gaps.append({r: (a_syncs[r] - p[3]) / 1e6 for r, p in found.items() if r < len(a_syncs)})
    common = sorted(set(gaps[0]) & set(gaps[1]))
    diff = np.abs(np.array([gaps[0][r] - gaps[1][r] for r in common]))
    bench.row("1 two recordings of the same rounds, each read as the sound tests judge: difference "
              "of EndSync after heard", f"endcue 1 ({len(common)} of {len(a_syncs)} rounds)",
              fmt_ms(np.median(diff)), fmt_ms(diff.max()), "within 0.5 ms",
              yes_no(diff.max() <= 0.5))
    if missing or wrong:
        bench.notes.append(f"1b (rec): {missing} rounds without exactly one passage in their time, "
                           f"{wrong} whose passage differed from the file's {tail:.2f} ms tail.")
    for name in ("rec", "rec2"):
        with open(bench.path(f"{name}.ready")) as f:
            words = dict(w.split("=") for w in f.read().split() if "=" in w)
        if int(words.get("holes", "0")):
            bench.notes.append(f"1b ({name}): the server reported {words['holes']} holes in the "
                               f"recording ({words['lost_frames']} frames), kept as silence.")
    if not (missing or wrong):
        bench.notes.append(f"1b: every round was heard once, its passage the file's full "
                           f"{tail:.2f} ms.")
    to_sync = np.array([(syncs[r] - started[r]) / 1e6 for r in in_both])
    bench.row("1 Starting playback. to EndSync on a pty, default 10 ms tail",
              f"endcue 1, null sink ({len(to_sync)} rounds)", fmt_ms(np.median(to_sync)),
              fmt_ms(to_sync.max()), "median <= 17 ms", yes_no(np.median(to_sync) <= 17))

    passages = heard(bench, "rec", settled)
    exits = {}  # peer: its start to exit minus the audio's length, ms
    for peer in ("paplay", "aplay"):
        exit_late, after_audible, starts, failed = [], [], [], 0
        for r in read_summaries(bench.path(f"{peer}.summary")):
            if r["status"] != 0:
                failed += 1
                continue
            inside = (passages[:, 2] >= r["start_ns"]) & (passages[:, 2] < r["end_ns"])
            if not inside.any():
                failed += 1
                continue
            exit_late.append((r["end_ns"] - r["start_ns"]) / 1e6 - PEER_FILE_MS)
            after_audible.append((r["end_ns"] - passages[inside, 3].max()) / 1e6)
            starts.append((passages[inside, 2].min() - r["start_ns"]) / 1e6)
        if failed:
            bench.notes.append(f"1b: {failed} {peer} runs failed or left no sound in the recording.")
        exits[peer] = np.array(exit_late)
        bench.peers[peer] = (np.array(after_audible), np.array(starts))
    for peer, (after_audible, _) in bench.peers.items():
        m, w = stat(after_audible)
        bench.row("1 when a peer learns the end: its exit after the last sample is heard",
                  f"{peer}, 1 s file, same sink ({len(after_audible)} runs)", fmt_ms(m),
                  fmt_ms(w) + (f" (earliest {after_audible.min():.1f} ms)"
                               if after_audible.min() < 0 else ""), "(for comparison)", "")
        bench.timing_plot.append((f"{peer}, null sink:\nexit - heard end", after_audible))
        bench.notes.append(f"1b: {peer}, start to exit minus the audio's length: median "
                           f"{np.median(exits[peer]):.1f} ms, worst {exits[peer].max():.1f} ms.")


def figure_2(bench):
    """CPU per second, of the program and of the sound server."""
    files = {"endcue 1": "cpu_endcue1.summary", "endcue 0": "cpu_endcue0.summary",
             "paplay": "cpu_paplay.summary", "aplay": "cpu_aplay.summary",
             "recorders only": "cpu_idle.summary"}
    # endcue on each engine adapter, as sink.sh named its turns.
    for e in engine_names(bench):
        files[f"endcue 1 on {e}"] = f"cpu_engine_{e}.summary"
    for name, file in files.items():
        medians = cpu_medians(bench, file)
        if medians:
            bench.cpu[name] = medians
    if "paplay" not in bench.cpu:
        return
    pa_program, pa_server, pa_total = bench.cpu["paplay"]
    for name, (program, server, total) in bench.cpu.items():
        what = {"endcue 1": "endcue on device 1",
                "endcue 0": "endcue on device 0, beside the same server",
                "paplay": "paplay, a long file (steady play)",
                "aplay": "aplay -q, a long file (steady play)",
                "recorders only": "no program: the server with the recorder"}.get(
                    name, f"endcue on device 1, built against the {name[len('endcue 1 on '):]} "
                    "adapter")
        goal, met = "", ""
        if name == "endcue 1":
            goal = "program <= 1.3x paplay; program + server <= 1.5x paplay's"
            met = yes_no(program <= 1.3 * pa_program and total <= 1.5 * pa_total)
        elif name == "endcue 0":
            goal, met = "program <= 2 ms/s", yes_no(program <= 2)
        bench.row("2 CPU, ms per second: program / server / both (median of 1 s slices, 3 turns "
                  "each)", f"{what}; ratio to paplay {program / pa_program:.2f}x program, "
                  f"{total / pa_total:.2f}x both" if name != "recorders only" else what,
                  f"{program:.2f} / {server:.2f} / {total:.2f}", "", goal, met)
    bench.notes.append("2: every CPU row runs beside the same server with a recorder on the monitor "
                       "(fragment 10 ms, so the sink renders blocks of at most 10 ms); the server's "
                       "share includes what the recorder costs it (the last row).")


def figure_3(bench):
    """Round overhead, the other core busy."""
    lines = read_lines(bench.path("overhead.lines"))
    creating = [i for i, (t, text) in enumerate(lines) if text.startswith("Creating stream")]
    overhead = []
    for a, b in zip(creating, creating[1:]):
        polls = [t for t, text in lines[a:b] if text.startswith("Waiting")]
        overhead.append((lines[b][0] - lines[a][0] - len(polls) * POLL_NS) / 1e6)
    overhead = np.array(overhead)
    round_start = [lines[a][0] for a in creating[:-1]]
    bench.notes.append(f"3: round overhead percentiles: 90 % {pct(overhead, 90):.3f} ms, 95 % "
                       f"{pct(overhead, 95):.3f} ms, 99 % {pct(overhead, 99):.3f} ms; "
                       f"{int((overhead > 1).sum())} of {len(overhead)} rounds over 1 ms"
                       + (", " + when_missed(round_start, overhead > 1)
                          if (overhead > 1).any() else "") + ".")
    bench.row("3 round overhead beyond the audio and the 100 ms poll, the other core busy",
              f"no-sound device ({len(overhead)} rounds)", fmt_ms(np.median(overhead)),
              f"p99 {pct(overhead, 99):.3f} ms (worst {overhead.max():.3f} ms)", "p99 under 1 ms",
              yes_no(pct(overhead, 99) < 1))
    sleep_overrun = np.loadtxt(bench.path("sleep_overrun.txt"), ndmin=1) / 1e6
    bench.notes.append(f"3: on this machine, with the other core busy, a bare 100 ms nanosleep ends "
                       f"late by median {np.median(sleep_overrun):.3f} ms, p99 "
                       f"{pct(sleep_overrun, 99):.3f} ms, worst {sleep_overrun.max():.3f} ms, "
                       f"{int((sleep_overrun > 1).sum())} over 1 ms ({len(sleep_overrun)} sleeps, "
                       f"just before the rounds); every round has one.")


def figure_4(bench):
    """Opening a stream."""
    opens = {label: np.loadtxt(bench.path(f"open-{size}.txt"), skiprows=1, ndmin=2)
             for size, label in ((1048576, "1 MiB"), (104857600, "100 MiB"),
                                 (2147483648, "2 GiB"))}
    t_small, t_big = np.median(opens["1 MiB"][:, 0]), np.median(opens["2 GiB"][:, 0])
    heap = [np.median(o[:, 2]) for o in opens.values()]
    rss_first = [o[0, 1] for o in opens.values()]
    rss_median = [np.median(o[:, 1]) for o in opens.values()]
    flat_time = t_big <= 1.5 * t_small + 20e3
    flat_mem = (max(heap) - min(heap) <= 4096 and max(rss_first) - min(rss_first) <= 8192
                and max(rss_median) - min(rss_median) <= 4096)
    for label, o in opens.items():
        m, w = stat(o[:, 0] / 1e3)
        bench.row("4 opening a stream: time", f"{label} WAV ({len(o)} opens)", f"{m:.1f} us",
                  f"{w:.1f} us", "flat", yes_no(flat_time))
    for label, o in opens.items():
        m, w = stat(o[:, 1] / 1024)
        bench.row("4 opening a stream: resident memory growth", f"{label} WAV (first opening: "
                  f"{o[0, 1] / 1024:.0f} KiB; heap in use by the open stream: "
                  f"{np.median(o[:, 2]) / 1024:.1f} KiB)", f"{m:.0f} KiB", f"{w:.0f} KiB", "flat",
                  yes_no(flat_mem))


def figure_5(bench):
    """Soak."""
    lines = read_lines(bench.path("soak.lines"))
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
    bench.row("5 soak: resident memory, round 1 / 100 / last",
              f"no-sound device ({rounds_done} rounds)",
              f"{samples[first][0]} / {samples[after_warmup][0]} KiB", f"{samples[last][0]} KiB",
              "no growth", yes_no(rss_growth <= 0))
    bench.row("5 soak: open descriptors, round 1 / last", "", f"{samples[first][1]}",
              f"{samples[last][1]}", "no growth", yes_no(fds_same))
    bench.row("5 soak: rounds with exactly one EndSync line", "", f"{exactly_one} of {rounds_done}",
              f"{len(set(channels))} distinct channels", "all",
              yes_no(exactly_one == rounds_done and len(set(channels)) == rounds_done))
    stderr_bytes = os.path.getsize(bench.path("soak.stderr"))
    if stderr_bytes:
        bench.notes.append(f"5: the soak wrote {stderr_bytes} bytes to standard error.")


def figure_6(bench):
    """The engines side by side: scripts/judge-engines.sh's table; the peers of 1b beside it."""
    out = bench.path("engines")
    if not os.path.exists(os.path.join(out, "runs.tsv")):
        bench.notes.append("6: scripts/judge-engines.sh did not run, so the engines' table is "
                           "missing.")
        return
    try:
        bench.engines_table = engines.table(engines.read_runs(out))
    except ValueError as error:  # a CSV of another judge: the other figures still count
        bench.notes.append(f"6: {error}")
    for peer, (after, start) in bench.peers.items():
        cpu = ""
        if peer in bench.cpu:
            program, server, _ = bench.cpu[peer]
            cpu = f"{program:.2f} / {server:.2f}"
        bench.peer_rows.append((f"{peer}, the whole 1 s file ({len(after)} runs)", spread(after),
                                spread(start), cpu))


def figure_7(bench):
    """On PipeWire: playout's own output and PipeWire's Pulse server, beside pw-play."""
    pw_cpu = {}
    for name in ("native", "pulse", "pwplay", "native_48k", "pulse_48k", "pwplay_48k"):
        medians = cpu_medians(bench, f"pw_cpu_{name}.summary")
        if medians:
            pw_cpu[name] = medians
    what = {"native": "endcue 1, playout's PipeWire output",
            "pulse": "endcue 1 through PipeWire's Pulse server (PLAYOUT_PIPEWIRE=off)"}
    for name in ("native", "native_48k", "pulse", "pulse_48k"):
        if not bench.exists(f"pw_judged_{name}.csv"):
            continue
        try:
            rows, verdicts = judged(bench, f"pw_judged_{name}.csv")
        except ValueError as error:
            bench.notes.append(f"7: {error}")
            continue
        if not rows:
            bench.notes.append(f"7: the judge judged no round of endcue on PipeWire ({name}).")
            continue
        after = engines.column_ms(rows, "endsync_after_heard_ms")
        start = engines.column_ms(rows, "start_latency_ms")
        base = name.split("_")[0]
        label = what[base] + (", sink at 48000 Hz" if name.endswith("48k")
                              else ", sink at 44100 Hz")
        cpu_cell = ratio = ""
        # pw-play at the same sink rate is the measure.
        peer = "pwplay" + name[len(base):]
        if name in pw_cpu:
            program, server, total = pw_cpu[name]
            cpu_cell = f"{program:.2f} / {server:.2f}"
            if peer in pw_cpu:
                ratio = (f"{program / pw_cpu[peer][0]:.2f}x program, "
                         f"{total / pw_cpu[peer][2]:.2f}x both")
        bench.pw_rows.append((f"{label} ({len(rows)} rounds)", verdicts, spread(after),
                              spread(start), cpu_cell, ratio))
        if after:
            bench.timing_plot.append((f"endcue 1 on PipeWire, {name.replace('_', ' ')}:\n"
                                      "EndSync line - heard end", after))
    for peer, rate in (("pwplay", 44100), ("pwplay_48k", 48000)):
        if peer in pw_cpu:
            program, server, _ = pw_cpu[peer]
            bench.pw_rows.append((f"pw-play, a long file (steady play), sink at {rate} Hz", "", "",
                                  "", f"{program:.2f} / {server:.2f}", "1.00x"))


# --- Output ------------------------------------------------------------------------------------

def cpu_waits(bench):
    """The time that tasks waited for a CPU in each part of the run, as a sentence, or ""."""
    if not bench.exists("pressure.txt"):
        return ""
    marks = []
    with open(bench.path("pressure.txt")) as f:
        for line in f:
            name, _, rest = line.rstrip("\n").rpartition(" ")
            name, _, when = name.rpartition(" ")
            marks.append((name, float(when), int(rest)))
    if not all(m[2] >= 0 for m in marks):
        return ""
    parts = [f"{a[0]} {(b[2] - a[2]) / 1e3 / (b[1] - a[1]):.1f}" for a, b in zip(marks, marks[1:])]
    return (" Time that tasks waited for a CPU, in ms per second of each part (0 on an idle "
            "machine): " + "; ".join(parts) + ".")


def table(rows):
    return "".join(f"| {' | '.join(r)} |\n" for r in rows)


HAND_KEPT = ("<!-- Everything above is written by bench/run.sh; everything from here on is kept by "
             "hand. -->")


def write_results(bench, results_md):
    with open(bench.path("loadavg.txt")) as f:
        loads = [line.split()[:3] for line in f]
    commit = "?"
    if bench.exists("commit.txt"):
        with open(bench.path("commit.txt")) as f:
            commit = f.read().strip()
    engines_table = ""
    if bench.engines_table:
        engines_table = (
            "\n## The engines side by side\n\nendcue on device 1 of each engine (device 1 of "
            "playout: its sound-server output), judged round by round against the last sample "
            "heard (`docs/judge.md`) by `scripts/judge-engines.sh`, each on private null sinks "
            "of the judge's own: PulseAudio's at 44100 Hz, PipeWire's at 48000 Hz. Times in ms "
            "as median / p95 / earliest / latest.\n\n" + bench.engines_table
            + "\nThe command's own table, with its header: `engines.md`; its picture: "
            "`engines.png`.\n")
        if bench.peer_rows:
            engines_table += (
                "\nBeside them, paplay and aplay on figure 1b's sink: their exit after the last "
                "sample heard in place of an EndSync, their start from the process's start; CPU "
                "of figure 2, ms per second as program / server.\n\n| Program | Exit after the "
                "last sample heard | Start latency | CPU |\n|---|---|---|---|\n"
                + table(bench.peer_rows))
    pipewire_table = ""
    if bench.pw_rows:
        pipewire_table = (
            "\n## On PipeWire\n\nendcue on device 1 on a private PipeWire null sink (quantum 256), "
            "judged by `endcue-judge --server pipewire` (the recorder on the graph's own clock); "
            "CPU in ms per second as program / the server's processes (pipewire, WirePlumber, "
            "pipewire-pulse), medians of 1 s slices, 3 turns each, no recorder running, each "
            "beside pw-play on a server at the same sink rate. Times in ms "
            "as median / p95 / earliest / latest.\n\n"
            "| Program | Verdicts | EndSync after the last sample heard | Start latency | CPU | "
            "Against pw-play |\n|---|---|---|---|---|---|\n" + table(bench.pw_rows))
    text = (f"Commit {commit}. Load average (1, 5, 15 min) at the start: {' '.join(loads[0])}; at "
            f"the end: {' '.join(loads[-1])}.{cpu_waits(bench)}\n\n"
            "| Figure | Subject | Median | Worst | Goal | Met |\n|---|---|---|---|---|---|\n"
            + table(bench.rows) + "\n" + "".join(f"- {n}\n" for n in bench.notes)
            + "\nThe plot of the timing distributions: `timing.png`.\n" + engines_table
            + pipewire_table)
    # What follows the marker is kept by hand (measurements behind the engine's settings).
    kept = ""
    if os.path.exists(results_md):
        with open(results_md) as f:
            previous = f.read()
        if HAND_KEPT in previous:
            kept = previous[previous.index(HAND_KEPT):]
    with open(results_md, "w") as f:
        f.write("# Benchmark results\n\nWritten by `bash bench/run.sh` down to the marker below, "
                "kept by hand from there; the methods are in `bench/README.md`.\n\n" + text
                + ("\n" + kept if kept else ""))
    print(text)


def scatter(ax, data, rng):
    for i, v in enumerate(data, start=1):
        ax.scatter(v, i + rng.uniform(-0.18, 0.18, len(v)), s=6, alpha=0.5)


def plot(bench, plot_png):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(1)
    fig, ax = plt.subplots(figsize=(10, 1.0 + 0.75 * len(bench.timing_plot)))
    labels = [label for label, _ in bench.timing_plot][::-1]
    data = [np.asarray(v) for _, v in bench.timing_plot][::-1]
    ax.boxplot(data, vert=False, whis=(0, 100), widths=0.5, showfliers=False)
    scatter(ax, data, rng)
    ax.set_yticks(range(1, len(labels) + 1), labels, fontsize=8)
    ax.set_xscale("symlog", linthresh=0.1)
    ax.axvline(0, color="grey", lw=0.8)
    ax.set_xlabel("milliseconds late (negative: early); box: quartiles, whiskers: min and max")
    ax.set_title("When the end of playback is known: endcue beside paplay and aplay")
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(plot_png, dpi=110)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    work, results_md, plot_png, tool = sys.argv[1:5]
    bench = Bench(work, tool)
    for figure in (figure_1a, figure_1b, figure_2, figure_3, figure_4, figure_5, figure_6,
                   figure_7):
        figure(bench)
    write_results(bench, results_md)
    plot(bench, plot_png)


if __name__ == "__main__":
    main()
