#!/usr/bin/python3
"""The engines' table (bench/engines.py) made from a small folder of runs (fixture/): each cell's
figures, the rows' order, the CPU line read from the judge's summary, what was left out, and a
CSV that is not the judge's refused."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import engines  # noqa: E402

FIXTURE = os.path.join(HERE, "fixture")


class Table(unittest.TestCase):
    def test_rows_give_each_runs_figures_playout_and_pulseaudio_first(self):
        text = engines.document(FIXTURE, engines.read_runs(FIXTURE))
        rows = [line for line in text.splitlines() if line.startswith("| ") and "---" not in line]
        self.assertEqual(rows[1:], [
            "| playout | pulse | 4 (1 near a stall, 1 with the server held off) | ok 2, early 1, "
            "late 1 | 0.20 / 3.70 / -1.00 / 4.30 | 3.50 (2.00 to 6.00) | 1.000 / 0.6 % | "
            "5.0 / 20.0 | 20 s |",
            "| gstreamer | pipewire | 2 (1 over a hole) | ok 1, silent 1 | 0.50 / 0.50 / 0.50 / "
            "0.50 | 10.00 (10.00 to 10.00) | 0.500 / 1.0 % | 60.0 / ? | 12 s |",
        ])
        self.assertIn("Made by `bash scripts/judge-engines.sh --rounds 4` on 2026-12-18 06:00 UTC "
                      "at commit abc1234, on a machine of 2 cores", text)
        self.assertIn("PulseAudio, sink at 44100 Hz; PipeWire, sink at 48000 Hz", text)
        self.assertIn("Left out:\n\n- vlc: endcue could not be built (build.log)\n", text)

    def test_cpu_line_read_or_none(self):
        cases = {
            "cpu: program 0.412 s, server 1.230 s, in 23.457 s of the program's run":
                (0.412, 1.23, 23.457),
            "cpu: program 0.050 s, server unknown, in 2.000 s of the program's run":
                (0.05, None, 2.0),
            "verdicts: ok 1\n1 passed, 0 failed": None,
        }
        for summary, expected in cases.items():
            with self.subTest(summary=summary):
                self.assertEqual(engines.read_cpu("x\n" + summary + "\n"), expected)
        self.assertEqual(engines.cpu_text(None), "not read")
        self.assertEqual(engines.cpu_text((None, 0.5, 10.0)), "? / 50.0")


class Files(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp()
        for name in os.listdir(FIXTURE):
            shutil.copy(os.path.join(FIXTURE, name), self.out)

    def tearDown(self):
        shutil.rmtree(self.out)

    def test_writes_the_table_and_the_picture(self):
        sys.argv = ["engines.py", self.out]
        engines.main()
        with open(os.path.join(self.out, "engines.md")) as f:
            self.assertIn("| playout | pulse | 4 ", f.read())
        with open(os.path.join(self.out, "engines.png"), "rb") as f:
            self.assertEqual(f.read(4), b"\x89PNG")

    def test_a_csv_of_another_judge_is_refused(self):
        with open(os.path.join(self.out, "playout.pulse.csv"), "w") as f:
            f.write("round,verdict\n1,ok\n")
        with self.assertRaisesRegex(ValueError, "not endcue-judge's columns"):
            engines.read_runs(self.out)


if __name__ == "__main__":
    unittest.main()
