"""The figures of a set of measurements in ms, as every table of bench/ gives them."""
import numpy as np


def pct(values, q):
    return float(np.percentile(np.asarray(values, dtype=float), q))


def spread(values):
    """median / p95 / earliest / latest, or "none"."""
    v = np.asarray(values, dtype=float)
    if not len(v):
        return "none"
    return f"{np.median(v):.2f} / {pct(v, 95):.2f} / {v.min():.2f} / {v.max():.2f}"


def median_range(values):
    """median (earliest to latest), or "none"."""
    v = np.asarray(values, dtype=float)
    if not len(v):
        return "none"
    return f"{np.median(v):.2f} ({v.min():.2f} to {v.max():.2f})"
