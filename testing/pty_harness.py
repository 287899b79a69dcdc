#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal of a fixed size, as a terminal would.

It answers the questions a full-screen program asks: the background colour
("\\e]11;?"), the keyboard protocol ("\\e[?u", only with --kitty-keys), the
device attributes ("\\e[c") and every cursor-position question ("\\e[6n"),
with the position its small screen model has followed. It plays a list of
steps (keys, pastes, focus reports, resizes, signals, waits for output), logs
every byte the program wrote, and prints one JSON line at the end: the exit
status (negative for a signal) and whether the terminal was left with ICANON
and ECHO on.

Steps are a JSON list of objects, each one of:
  {"wait": TEXT, "timeout": SECONDS}  wait until the output holds TEXT (after the last wait's match)
  {"send": TEXT}                      bytes typed (JSON escapes: "\\u001b" is ESC)
  {"paste": TEXT}                     a bracketed paste of TEXT
  {"focus": "in" | "out"}             a focus report
  {"resize": [COLUMNS, ROWS]}         the window's new size (the program gets SIGWINCH)
  {"signal": NAME}                    a signal to the program ("TERM", "ABRT" ...)
  {"sleep": SECONDS}
"""

import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unicodedata


class Screen:
    """Follows the cursor through what the program writes, and answers questions."""

    def __init__(self, cols, rows, kitty, background):
        self.cols, self.rows = cols, rows
        self.row, self.col = 0, 0
        self.wrap = False
        self.kitty, self.background = kitty, background
        self.pending = b""

    def feed(self, data):
        """Returns the bytes to answer with."""
        buf = self.pending + data
        self.pending = b""
        out = b""
        i = 0
        while i < len(buf):
            b = buf[i]
            if b == 0x1B:
                used, answer = self.escape(buf, i)
                if used is None:
                    self.pending = buf[i:]
                    return out
                out += answer
                i = used
                continue
            if b == 0x0D:
                self.col, self.wrap = 0, False
            elif b == 0x0A:
                self.line_feed()
            elif b == 0x08:
                self.col = max(0, self.col - 1)
            elif b >= 0x20:
                length = 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                if i + length > len(buf):
                    self.pending = buf[i:]
                    return out
                ch = buf[i:i + length].decode("utf-8", "replace")
                self.put(ch)
                i += length
                continue
            i += 1
        return out

    def put(self, ch):
        if unicodedata.combining(ch) or ch in "\u200b\u200d\ufe0f":
            return
        width = 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
        if self.wrap:
            self.col = 0
            self.line_feed()
        if self.col + width >= self.cols:
            self.col, self.wrap = self.cols - 1, True
        else:
            self.col += width

    def line_feed(self):
        self.wrap = False
        self.row = min(self.row + 1, self.rows - 1)

    def escape(self, buf, i):
        if i + 1 >= len(buf):
            return None, b""
        kind = buf[i + 1]
        if kind == ord("["):
            j = i + 2
            while j < len(buf) and not (0x40 <= buf[j] <= 0x7E):
                j += 1
            if j >= len(buf):
                return None, b""
            return j + 1, self.csi(buf[i + 2:j].decode("latin-1"), chr(buf[j]))
        if kind in (ord("]"), ord("P"), ord("_"), ord("^"), ord("X")):
            j = i + 2
            while j < len(buf):
                if buf[j] == 0x07:
                    end = j + 1
                    break
                if buf[j] == 0x1B and j + 1 < len(buf) and buf[j + 1] == ord("\\"):
                    end = j + 2
                    break
                j += 1
            else:
                return None, b""
            body = buf[i + 2:j]
            if kind == ord("]") and body == b"11;?" and self.background:
                return end, b"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\"
            return end, b""
        return i + 2, b""

    def csi(self, params, final):
        self.wrap = False
        nums = [int(p) if p.isdigit() else 0 for p in params.lstrip("?><=").split(";")] if params else []
        if final == "H" or final == "f":
            r = nums[0] if len(nums) > 0 and nums[0] > 0 else 1
            c = nums[1] if len(nums) > 1 and nums[1] > 0 else 1
            self.row, self.col = min(r, self.rows) - 1, min(c, self.cols) - 1
        elif final == "A":
            self.row = max(0, self.row - (nums[0] if nums and nums[0] else 1))
        elif final == "B":
            self.row = min(self.rows - 1, self.row + (nums[0] if nums and nums[0] else 1))
        elif final == "C":
            self.col = min(self.cols - 1, self.col + (nums[0] if nums and nums[0] else 1))
        elif final == "D":
            self.col = max(0, self.col - (nums[0] if nums and nums[0] else 1))
        elif final == "G":
            self.col = min(self.cols, nums[0] if nums and nums[0] else 1) - 1
        elif final == "n" and params == "6":
            return b"\x1b[%d;%dR" % (self.row + 1, self.col + 1)
        elif final == "c" and params in ("", "0"):
            return b"\x1b[?62;22c"
        elif final == "u" and params == "?" and self.kitty:
            return b"\x1b[?1u"
        return b""


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cols", type=int, default=120)
    ap.add_argument("--rows", type=int, default=40)
    ap.add_argument("--log", required=True)
    ap.add_argument("--steps", required=True, help="a JSON file of steps")
    ap.add_argument("--kitty-keys", action="store_true", help="answer the keyboard-protocol question")
    ap.add_argument("--no-background", action="store_true", help="don't answer the background question")
    ap.add_argument("--limit", type=float, default=60, help="seconds before the program is killed")
    ap.add_argument("program", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    program = args.program[1:] if args.program and args.program[0] == "--" else args.program
    steps = json.load(open(args.steps))

    master, slave = os.openpty()
    set_size(master, args.cols, args.rows)

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(program, stdin=slave, stdout=slave, stderr=slave, preexec_fn=child_setup,
                            close_fds=True)
    screen = Screen(args.cols, args.rows, args.kitty_keys, not args.no_background)
    log = open(args.log, "wb")
    output = bytearray()
    lock = threading.Condition()
    done = threading.Event()

    def reader():
        while True:
            try:
                ready, _, _ = select.select([master], [], [], 0.05)
            except OSError:
                break
            if not ready:
                if done.is_set():
                    break
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            log.write(data)
            log.flush()
            answer = screen.feed(data)
            if answer:
                os.write(master, answer)
            with lock:
                output.extend(data)
                lock.notify_all()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    seen_until = 0
    failure = None
    for step in steps:
        if "wait" in step:
            want = step["wait"].encode("utf-8")
            deadline = time.time() + step.get("timeout", 10)
            with lock:
                while True:
                    at = bytes(output).find(want, seen_until)
                    if at >= 0:
                        seen_until = at + len(want)
                        break
                    left = deadline - time.time()
                    if left <= 0 or proc.poll() is not None:
                        failure = "never saw %r" % step["wait"]
                        break
                    lock.wait(min(left, 0.1))
            if failure:
                break
        elif "send" in step:
            os.write(master, step["send"].encode("utf-8"))
        elif "paste" in step:
            os.write(master, b"\x1b[200~" + step["paste"].encode("utf-8") + b"\x1b[201~")
        elif "focus" in step:
            os.write(master, b"\x1b[I" if step["focus"] == "in" else b"\x1b[O")
        elif "resize" in step:
            cols, rows = step["resize"]
            screen.cols, screen.rows = cols, rows
            set_size(master, cols, rows)
        elif "signal" in step:
            proc.send_signal(getattr(signal, "SIG" + step["signal"]))
        elif "sleep" in step:
            time.sleep(step["sleep"])
    try:
        status = proc.wait(timeout=args.limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
        failure = failure or "the program ran past the limit"
    time.sleep(0.1)
    done.set()
    t.join(2)
    attrs = termios.tcgetattr(slave)
    lflag = attrs[3]
    log.close()
    print(json.dumps({"status": status, "icanon": bool(lflag & termios.ICANON), "echo": bool(lflag & termios.ECHO),
                      "failure": failure}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
