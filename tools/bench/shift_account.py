"""The compressed shift's alert accounting (bench.py's shift section), kept apart from the
benchmark so that its cases (shift_account_test.py) run without an X server or a bus.

Every alert a page raises is one of:
  shown      it reached the notification daemon (matched by its own text, one by one);
  repeat     held back by the shell's repeat rule: the same text as the last one shown, within
             the repeat window;
  burst      held back by the shell's burst limit, which logs "held back N page alerts" once the
             burst is over; those lines are read from the shell's log as it grows (LogFollower),
             across the log's restarts at its size limit;
  pending    none of those yet: raised, and its burst not over (only before the end);
  lost       none of those at the end.
When a burst ends with alerts held back, the shell tells the user in one notification of its own,
"N more console alerts": the daemon's summaries are counted as told (their N), and their sum must
come to the burst lines' sum.
The shell's lines do not name the alerts they held back, so burst-held alerts are matched to
the line that followed them: the not-shown alerts raised between two lines are the later line's.
"""

from __future__ import annotations

import os
import re
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

HELD = re.compile(r"\] held back (\d+) page alerts?: ")
ADMITTED = re.compile(r"\] page alert: ")
# The shell's own notification at a burst's end, as the daemon has it (summary, tab, body).
SUMMARY = re.compile(r"(\d+) more console alerts?\tThey came too fast to show one by one\. "
                     r"Open .+ to see them in the console\.")


class LogFollower:
    """Reads a log file as it grows and hands over each whole line once, with the moment it was
    read. The file is held open, so the bytes written to it before it was deleted are still read;
    when another file takes the name (a new inode) or the file shrinks, reading goes on at 0 of
    the new one. `find` names the file (None while there is none)."""

    def __init__(self, find: Callable[[], Path | None], on_line: Callable[[float, str], None],
                 record: Path | None = None, clock: Callable[[], float] = time.monotonic) -> None:
        self.find = find
        self.on_line = on_line
        self.clock = clock
        self.record = record.open("ab") if record else None
        self.path: Path | None = None
        self.fd: int | None = None
        self.identity: tuple[int, int] | None = None
        self.offset = 0
        self.partial = b""
        self.restarts = 0  # files after the first one, and shrinks
        self.lock = threading.Lock()

    def _open(self, path: Path) -> bool:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return False
        st = os.fstat(fd)
        self.path, self.fd, self.identity, self.offset = path, fd, (st.st_dev, st.st_ino), 0
        return True

    def _drain(self) -> None:
        while True:
            chunk = os.pread(self.fd, 1 << 16, self.offset)
            if not chunk:
                return
            self.offset += len(chunk)
            if self.record:
                self.record.write(chunk)
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()
            at = self.clock()
            for line in lines:
                self.on_line(at, line.decode(errors="replace"))

    def _end_of_file(self) -> None:
        # A line the old file ended without a line break (the writer stopped in the middle).
        if self.partial:
            self.on_line(self.clock(), self.partial.decode(errors="replace"))
            self.partial = b""
        os.close(self.fd)
        self.fd = None

    def poll(self) -> None:
        with self.lock:
            if self.fd is None:
                path = self.path or self.find()
                if path is None or not self._open(path):
                    return
            self._drain()
            try:
                st = os.stat(self.path, follow_symlinks=False)
            except FileNotFoundError:
                return  # deleted: the next file takes the name at the next write
            if (st.st_dev, st.st_ino) != self.identity:
                self._drain()
                self._end_of_file()
                self.restarts += 1
                if self._open(self.path):
                    self._drain()
            elif os.fstat(self.fd).st_size < self.offset:
                self.offset, self.partial = 0, b""
                self.restarts += 1
                self._drain()

    def close(self) -> None:
        with self.lock:
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None
            if self.record:
                self.record.close()
                self.record = None

    def run(self, stop: threading.Event, period: float = 0.1) -> None:
        while not stop.is_set():
            self.poll()
            stop.wait(period)
        self.poll()


@dataclass
class ShellLog:
    """What the follower found in the shell's log: the burst lines (when read, how many) and how
    many alerts the shell let through."""
    held: list[tuple[float, int]] = field(default_factory=list)
    admitted: int = 0

    def line(self, at: float, text: str) -> None:
        if m := HELD.search(text):
            self.held.append((at, int(m.group(1))))
        elif ADMITTED.search(text):
            self.admitted += 1


@dataclass
class Accounting:
    raised: int
    shown: int                    # distinct raised alerts at the daemon
    repeat: list[int]
    burst: int                    # the sum of the "held back N" lines
    pending: int                  # raised - shown - repeat - burst
    lost: list[int]               # at the end only: alerts no line accounts for
    lost_in: list[tuple[int, list[int]]]  # (how many, of which alerts) where a burst line counts fewer
    surplus: list[tuple[float, int]]      # burst lines counting more than were seen held back
    duplicates: list[int]
    unknown: list[str]            # texts at the daemon that no page raised (nor the shell's summary)

    @property
    def told_sum(self) -> int:
        return sum(self.told)

    @property
    def told_all(self) -> bool:
        """The summaries at the daemon told of as many alerts as the burst lines held back."""
        return self.told_sum == self.burst
    out_of_order: list[int]       # shown after an alert raised later than them
    told: list[int] = field(default_factory=list)  # N of each burst summary at the daemon, in arrival order


def account(raised: dict[int, tuple[float, str]], shown: Iterable[tuple[float, str]],
            held: list[tuple[float, int]], repeat_window: float, final: bool) -> Accounting:
    """`raised`: alert number -> (when raised, its text); `shown`: the daemon's (arrival, text) in
    arrival order; `held`: the burst lines in the order read (when read, N)."""
    # Alerts of one text (repeats) are matched to arrivals in the order raised.
    by_text: dict[str, list[int]] = {}
    for n in sorted(raised, key=lambda n: (raised[n][0], n)):
        by_text.setdefault(raised[n][1], []).append(n)
    got: dict[int, float] = {}
    duplicates, unknown, out_of_order, told = [], [], [], []
    highest = 0
    for at, text in shown:
        numbers = by_text.get(text)
        if not numbers:
            if m := SUMMARY.fullmatch(text):
                told.append(int(m.group(1)))
            else:
                unknown.append(text)
            continue
        n = next((m for m in numbers if m not in got), None)
        if n is None:
            duplicates.append(numbers[-1])
        else:
            got[n] = at
            if n < highest:
                out_of_order.append(n)
            highest = max(highest, n)
    order = sorted(raised, key=lambda n: (raised[n][0], n))
    repeat, waiting = [], []
    last: tuple[float, str] | None = None
    for n in order:
        when, text = raised[n]
        if n in got:
            last = (when, text)
        elif last and last[1] == text and when - last[0] < repeat_window:
            repeat.append(n)
        else:
            waiting.append(n)
    # The not-shown alerts raised before a line and after the one before it are that line's.
    lost_in, surplus, i = [], [], 0
    for at, count in held:
        group = []
        while i < len(waiting) and raised[waiting[i]][0] <= at:
            group.append(waiting[i])
            i += 1
        if len(group) > count:
            lost_in.append((len(group) - count, group))
        elif len(group) < count:
            surplus.append((at, count - len(group)))
    burst = sum(count for _, count in held)
    tail = waiting[i:] if final else []
    return Accounting(raised=len(raised), shown=len(got), repeat=repeat, burst=burst,
                      pending=len(raised) - len(got) - len(repeat) - burst,
                      lost=tail, lost_in=lost_in, surplus=surplus, duplicates=duplicates,
                      unknown=unknown, out_of_order=out_of_order, told=told)
