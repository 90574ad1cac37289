#!/usr/bin/env python3
"""Cases for shift_account.py: the log follower across the log's restarts, and the accounting of
each alert as shown, held back or lost."""
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shift_account import LogFollower, ShellLog, account  # noqa: E402

HELD_LINE = "[2026-12-20][01:00:00][kv][WARN] held back {} page alerts: more than 5 within 10 seconds\n"


class Follower(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name, "kv.log")
        self.lines: list[str] = []
        self.follower = LogFollower(lambda: self.path if self.path.exists() else None,
                                    lambda at, text: self.lines.append(text), Path(self.dir.name, "record"))

    def tearDown(self):
        self.follower.close()
        self.dir.cleanup()

    def write(self, text: str, mode: str = "a"):
        with self.path.open(mode) as f:
            f.write(text)

    def test_restarts_of_the_log_lose_no_line_and_count_none_twice(self):
        steps = [
            # (what happens to the file before a look, the lines read by then)
            ("absent", []),
            ("a\nb", ["a"]),                        # a line not yet ended waits for its end
            ("\nc\n", ["a", "b", "c"]),
            # written and then deleted between two looks, as the shell's log at its size limit,
            # and a new file at the name before the next look
            ("last of the old\n|delete|first of the new\n", ["a", "b", "c", "last of the old", "first of the new"]),
            ("|delete|", ["a", "b", "c", "last of the old", "first of the new"]),  # no file for a while
            ("again\n", ["a", "b", "c", "last of the old", "first of the new", "again"]),
            ("|shrink|x\n", ["a", "b", "c", "last of the old", "first of the new", "again", "x"]),
        ]
        for change, want in steps:
            with self.subTest(change=change):
                for part in change.split("|"):
                    if part == "absent":
                        pass
                    elif part == "delete":
                        self.path.unlink(missing_ok=True)
                    elif part == "shrink":
                        self.write("", "w")
                    elif part:
                        self.write(part)
                self.follower.poll()
                self.assertEqual(self.lines, want)
        self.assertEqual(self.follower.restarts, 3)
        self.follower.close()
        self.assertEqual(Path(self.dir.name, "record").read_text(),
                         "a\nb\nc\nlast of the old\nfirst of the new\nagain\nx\n")

    def test_burst_lines_are_summed_once_each_across_a_restart(self):
        log = ShellLog()
        self.follower.on_line = log.line
        self.write(HELD_LINE.format(7) + "[...][INFO] page alert: Trunk down\n")
        self.follower.poll()
        self.write(HELD_LINE.format(1).replace("alerts", "alert"))
        self.path.unlink()
        self.write(HELD_LINE.format(9))
        for _ in range(3):
            self.follower.poll()
        self.assertEqual([n for _, n in log.held], [7, 1, 9])
        self.assertEqual(log.admitted, 1)


def text(n: int) -> str:
    return f"Trunk down\talert {n}"


def alerts(count: int, every: float = 1.0) -> dict:
    return {n: (n * every, text(n)) for n in range(1, count + 1)}


def summary(held_back: int) -> str:
    """The shell's own notification at a burst's end, as the daemon has it."""
    return (f"{held_back} more console alert{'' if held_back == 1 else 's'}\t"
            "They came too fast to show one by one. Open Kestrava Zozavo to see them in the console.")


class Accounting(unittest.TestCase):
    def test_each_alert_is_shown_held_back_or_lost(self):
        raised = alerts(12)
        # 1-5 shown, 6-10 held back by a burst whose line came at 10.5, 11 and 12 shown after it
        shown = [(n + 0.1, text(n)) for n in (1, 2, 3, 4, 5, 11, 12)]
        cases = [
            # (name, shown, burst lines, final, expected fields)
            ("all accounted", shown, [(10.5, 5)], True,
             dict(shown=7, burst=5, pending=0, lost=[], lost_in=[], surplus=[])),
            ("the burst not over yet", shown, [], False, dict(pending=5, lost=[])),
            ("the burst's line never came", shown, [], True, dict(pending=5, lost=[6, 7, 8, 9, 10])),
            ("the line counts one fewer than were not shown", shown, [(10.5, 4)], True,
             dict(pending=1, lost_in=[(1, [6, 7, 8, 9, 10])], lost=[])),
            ("the line counts one more", shown, [(10.5, 6)], True, dict(pending=-1, surplus=[(10.5, 1)])),
            ("one never reached the daemon", [s for s in shown if s[1] != text(11)], [(10.5, 5)], True,
             dict(shown=6, pending=1, lost=[11])),
            ("twice at the daemon", shown + [(13.0, text(4))], [(10.5, 5)], True,
             dict(shown=7, duplicates=[4], pending=0)),
            ("out of order", shown[:3] + [shown[4], shown[3]] + shown[5:], [(10.5, 5)], True,
             dict(out_of_order=[4], pending=0)),
            ("a text no page raised", shown + [(14.0, "Trunk down\talert 99")], [(10.5, 5)], True,
             dict(unknown=["Trunk down\talert 99"], shown=7, pending=0)),
            # The shell's summary at the burst's end is told, not unknown, and counts the line's N.
            ("the burst's summary", shown + [(10.6, summary(5))], [(10.5, 5)], True,
             dict(unknown=[], told=[5], told_sum=5, told_all=True, shown=7, pending=0)),
            ("one alert held back: the singular", shown[:5] + [(10.6, summary(1))], [(10.5, 1)], True,
             dict(unknown=[], told=[1], told_all=True)),
            ("the summary never came", shown, [(10.5, 5)], True, dict(told=[], told_all=False)),
            ("a summary counting fewer than the line", shown + [(10.6, summary(4))], [(10.5, 5)], True,
             dict(told=[4], told_all=False, unknown=[])),
            ("two bursts, two summaries", shown + [(10.6, summary(3)), (30.6, summary(2))], [(10.5, 3), (30.5, 2)],
             True, dict(told=[3, 2], told_sum=5, told_all=True)),
            ("a summary's text changed is no summary", shown + [(10.6, summary(5).replace("fast", "quick"))],
             [(10.5, 5)], True, dict(told=[], unknown=[summary(5).replace("fast", "quick")])),
        ]
        for name, got, held, final, want in cases:
            with self.subTest(name):
                result = account(raised, got, held, repeat_window=600, final=final)
                self.assertEqual(result.raised, 12)
                for key, value in want.items():
                    self.assertEqual(getattr(result, key), value, key)

    def test_a_repeat_within_the_window_is_held_back_by_the_repeat_rule(self):
        raised = {1: (0.0, "A\tx"), 2: (1.0, "A\tx"), 3: (700.0, "A\tx"), 4: (701.0, "B\ty")}
        shown = [(0.1, "A\tx"), (701.1, "B\ty")]
        result = account(raised, shown, [], repeat_window=600, final=True)
        self.assertEqual(result.repeat, [2])
        self.assertEqual(result.lost, [3])  # 700 s after the one shown: not a repeat, not shown
        self.assertEqual(result.pending, 1)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    unittest.main()
