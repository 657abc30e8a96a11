"""endcue-judge's CSV, read by the names of its columns' table (csv_columns.tsv beside this file).

    import judge_csv
    judge_csv.COLUMNS          # the column names, in order
    judge_csv.MEANINGS         # name -> what the column holds
    judge_csv.read(path)       # a dict per round, keyed by column name (values as text)
"""
import csv
import os

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "csv_columns.tsv")


def _load_table(path):
    names, meanings = [], {}
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if not line:
                continue
            name, _, meaning = line.partition("\t")
            names.append(name)
            meanings[name] = meaning
    return names, meanings


COLUMNS, MEANINGS = _load_table(_TABLE)


def read(path):
    """The rows of an endcue-judge CSV as dicts keyed by column name; ValueError where the file's
    header is not COLUMNS (a CSV of another version of the judge, or not the judge's)."""
    with open(path, newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        header = next(rows, None)
        if header != COLUMNS:
            raise ValueError(f"{path}: header {header} is not endcue-judge's columns {COLUMNS}")
        return [dict(zip(COLUMNS, row)) for row in rows]
