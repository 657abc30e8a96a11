#!/usr/bin/python3
"""scripts/judge-engines.sh as a user runs it, on playout alone against the real PulseAudio rig:
the table has playout's row with its rounds' verdicts, and the picture is drawn.

Usage: judge_engines_test.py BUILD   (the build folder that holds endcue and endcue-judge)"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
ROUNDS = 3


class JudgeEngines(unittest.TestCase):
    def test_playout_on_pulseaudio_gets_its_row_and_picture(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(
                ["bash", os.path.join(ROOT, "scripts", "judge-engines.sh"), "--rounds",
                 str(ROUNDS), "--server", "pulse", "--engines", "playout", "--build", BUILD,
                 "--out", out], capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, "")  # its progress goes to standard error
            with open(os.path.join(out, "engines.md")) as f:
                table = f.read()
            rows = [line.split(" | ") for line in table.splitlines()
                    if line.startswith("| playout | pulse | ")]
            self.assertEqual(len(rows), 1, table)
            rounds, verdicts = rows[0][2], rows[0][3]
            self.assertTrue(rounds.startswith(f"{ROUNDS}"), table)
            counts = [int(part.split()[-1]) for part in verdicts.split(", ")]
            self.assertEqual(sum(counts), ROUNDS, table)
            self.assertNotIn("not read", rows[0][7], table)  # the judge's CPU line was read
            self.assertIn("commit ", table)
            with open(os.path.join(out, "engines.png"), "rb") as f:
                self.assertEqual(f.read(4), b"\x89PNG")


if __name__ == "__main__":
    unittest.main()
