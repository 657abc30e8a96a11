"""The CSV that endcue-judge --csv writes: its columns, and its rows read by column name."""
import csv

COLUMNS = ["round", "verdict", "endsync_after_heard_ms", "start_latency_ms", "sample_diff_pct",
           "gain", "syncs", "cue_frame", "heard_start_frame", "file_last_frame",
           "heard_end_frame", "machine_stall", "recording_hole", "server_late"]


def read(path):
    """The rows of one CSV, each a dict keyed by column name; ValueError when its header is not
    COLUMNS (a CSV of another version of the judge)."""
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header != COLUMNS:
            raise ValueError(f"{path}: the header is {header}, not the judge's columns {COLUMNS}")
        return [dict(zip(COLUMNS, row)) for row in reader]
