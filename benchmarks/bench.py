#!/usr/bin/python3
"""Runs the benchmarks of libuartlink and prints one table of ratios.

Every comparison is measured side by side in the same run on the same pty,
interleaved (A B A B ..., the order rotated each round), over several rounds;
the table gives the median with min and max. Raw figures go to
results.json and results.csv, plots to throughput.png, exchange.png and
growth.png.

  bench.py --build DIR [--quick] [--only PART,...] [--out DIR] [--save DIR]
      (with --only and --save, the parts run replace those parts of DIR/results.json
       and the other parts keep their saved figures)
  bench.py --replot results.json [--out DIR] [--save DIR]   (runs nothing)
"""
import argparse
import csv
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
# The two ways of the exchange with an answer of known length, as the plot names them.
EXCHANGE_MODES = {"thread": "reader\\nwaiting", "serial": "write,\\nthen read",
                  "serial_wire": "wire pause,\\nthen read"}


def parse(line):
    """'KEY a=1 b=x' -> ('KEY', {'a': 1, 'b': 'x'})"""
    parts = line.split()
    rec = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            try:
                rec[k] = int(v)
            except ValueError:
                try:
                    rec[k] = float(v)
                except ValueError:
                    rec[k] = v
    return parts[0] if parts else "", rec


def med(xs):
    return statistics.median(xs) if xs else float("nan")


class Bench:
    def __init__(self, args):
        self.args = args
        self.b = os.path.abspath(args.build)
        self.out = os.path.abspath(args.out or os.path.join(self.b, "results"))
        os.makedirs(self.out, exist_ok=True)
        self.quick = args.quick
        self.native = os.path.join(self.b, "bench_native")
        self.preload = os.path.join(self.b, "libbench_preload.so")
        self.java = os.path.join(os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"), "bin", "java")
        self.cp = ":".join([os.path.join(self.b, "uartlink-bench.jar"), os.path.join(self.b, "uartlink", "java", "uartlink.jar")])
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.raw = {"stream": [], "syscalls": [], "write": [], "close": [], "percall": [], "memory": [],
                    "alloc": [], "growth": [], "exchange": [], "selftest": [], "pace": [], "frames": [],
                    "ports": [], "ports_exchange": []}
        self.rows = []  # (section, name, median, min, max, unit, target, met)
        self.notes = []
        self.meta = None  # a saved run's, when only its table and plots are written again
        self.part_meta = {}  # when each part of this run started, and how

    # ------------------------------------------------------------ helpers
    def reset_pty(self):
        for fd in (self.slave, self.master):
            termios.tcflush(fd, termios.TCIOFLUSH)
        tty.setraw(self.slave)
        a = termios.tcgetattr(self.slave)
        a[6][termios.VMIN] = 0
        a[6][termios.VTIME] = 5
        termios.tcsetattr(self.slave, termios.TCSANOW, a)

    def jvm(self, args, pretouch=True, preload=False):
        cmd = [self.java, "-Xms512m", "-Xmx512m", "-Xmn384m", "-XX:+UseParallelGC"]
        if pretouch:
            cmd.append("-XX:+AlwaysPreTouch")
        cmd += ["--patch-module=java.base=" + os.path.join(self.b, "fdpatch", "classes"),
                "--add-opens=java.base/java.io=ALL-UNNAMED",
                "-Djava.library.path=%s:%s" % (os.path.join(self.b, "uartlink"), self.b),
                "-cp", self.cp, "com.norvane.rfid.uartlink.bench.Bench"] + [str(a) for a in args]
        return cmd, self.env(preload)

    def env(self, preload):
        e = dict(os.environ)
        if preload:
            e["LD_PRELOAD"] = self.preload
            e["BENCH_FAKE_MODEM"] = "1"
        return e

    def run(self, cmd, env=None, timeout=600, pass_fds=()):
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout, pass_fds=pass_fds)
        if r.returncode != 0:
            raise RuntimeError("%s: exit %d\n%s%s" % (" ".join(cmd[:12]), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
        return [parse(l) for l in r.stdout.splitlines()]

    def row(self, section, name, xs, unit, target="", met=None):
        xs = list(xs)
        m = med(xs)
        self.rows.append({"section": section, "name": name, "median": m, "min": min(xs) if xs else m,
                          "max": max(xs) if xs else m, "n": len(xs), "unit": unit, "target": target,
                          "met": met})

    # ------------------------------------------------------------ streaming
    def readers(self):
        n, j = self.native, self.jvm
        return {
            "native_read default": lambda w, b, f: j(["stream", "native_default", self.path, w, b, f]),
            "native_read default, cold heap": lambda w, b, f: j(["stream", "native_default", self.path, w, b, f], pretouch=False),
            "native_read 4096/65536": lambda w, b, f: j(["stream", "native_tuned", self.path, w, b, f]),
            "FileInputStream 4096": lambda w, b, f: j(["stream", "fis", self.path, w, b, f]),
            "read_data (C++)": lambda w, b, f: ([n, "stream", "read_data", self.path, w, b, f], None),
            "select+read(512) x7": lambda w, b, f: ([n, "stream", "bare512", self.path, w, b, f], None),
            "select+read(4096)": lambda w, b, f: ([n, "stream", "bare4096", self.path, w, b, f], None),
            "libserialport sp_blocking_read 4096": lambda w, b, f: ([n, "stream", "sp", self.path, w, b, f], self.env(True)),
            "pyserial read(4096)": lambda w, b, f: (["/usr/bin/python3", os.path.join(HERE, "py", "pyreader.py"),
                                                     "stream", self.path, w, b, f], None),
        }

    def stream_once(self, name, warm, nbytes, fault):
        cmd, env = self.readers()[name](str(warm), str(nbytes), fault)
        self.reset_pty()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        feeder = None
        try:
            first = p.stdout.readline().strip()
            if first == "READY":
                feeder = subprocess.Popen([self.native, "feed", str(self.master)], pass_fds=(self.master,))
            out, err = p.communicate(timeout=300)
        finally:
            if feeder is not None:
                feeder.terminate()
                feeder.wait()
            if p.poll() is None:
                p.kill()
                p.wait()
            time.sleep(0.02)
            self.reset_pty()
        recs = [parse(l) for l in out.splitlines()]
        res = [r for k, r in recs if k == "RESULT"]
        return p.returncode, (res[0] if res else None), first, err

    def selftest(self):
        """A reader that drops, duplicates or swaps one byte must be caught."""
        ok = True
        for name in ["select+read(512) x7", "read_data (C++)", "native_read default", "pyserial read(4096)",
                     "libserialport sp_blocking_read 4096"]:
            for fault in ["none", "drop", "dup", "swap"]:
                rc, res, _, err = self.stream_once(name, 0, 1 << 20, fault)
                good = (rc == 0) if fault == "none" else (rc == 3)
                ok &= good
                self.raw["selftest"].append({"reader": name, "fault": fault, "rc": rc, "caught_or_clean": good})
        passed = sum(1 for r in self.raw["selftest"] if r["caught_or_clean"])
        print("self-test: %d of %d reader/fault cases as expected" % (passed, len(self.raw["selftest"])))
        if not ok:
            raise RuntimeError("self-test failed: %s" % self.raw["selftest"])

    def streaming(self):
        rounds = 3 if self.quick else 7
        nbytes = (16 if self.quick else 64) << 20
        warm = 8 << 20
        names = list(self.readers())
        per = {n: [] for n in names}
        for r in range(rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                rc, res, _, err = self.stream_once(name, warm, nbytes, "none")
                if rc != 0 or res is None:
                    raise RuntimeError("reader %s failed (%d): %s" % (name, rc, err[-1000:]))
                res.update(round=r, name=name, mb_per_cpu_s=res["bytes"] / res["cpu_ns"] * 1e3,
                           bytes_per_call=res["bytes"] / res["calls"],
                           verify_share=res.get("verify_ns", 0) / res["cpu_ns"])
                self.raw["stream"].append(res)
                per[name].append(res)
            print("streaming: round %d of %d done" % (r + 1, rounds), flush=True)
        for name in names:
            self.row("stream", name + " [MB per CPU-s]", [x["mb_per_cpu_s"] for x in per[name]], "MB/s")
        self.row("stream", "share of reader CPU spent verifying, Java readers",
                 [x["verify_share"] * 100 for n in names if "native_read" in n or "FileInput" in n for x in per[n]], "%")

        def ratio(a, b, target=None, label=None):
            xs = [x["mb_per_cpu_s"] / y["mb_per_cpu_s"] for x, y in zip(per[a], per[b])]
            met = None if target is None else med(xs) >= target
            self.row("ratio", label or ("%s / %s" % (a, b)), xs, "x", "" if target is None else ">= %.2f" % target, met)

        ratio("native_read default", "select+read(512) x7")
        ratio("read_data (C++)", "select+read(512) x7")
        ratio("native_read default, cold heap", "native_read default", None, "cold heap / warm heap (native_read default)")
        ratio("native_read 4096/65536", "FileInputStream 4096")
        ratio("native_read 4096/65536", "libserialport sp_blocking_read 4096")
        ratio("native_read 4096/65536", "pyserial read(4096)")
        ratio("native_read 4096/65536", "select+read(4096)")

    # ------------------------------------------------------------ system calls
    def syscalls(self):
        for gap in (0, 5):
            for k, r in self.run([self.native, "syscalls", str(gap)]):
                if k == "SYSCALLS":
                    self.raw["syscalls"].append(r)
        for r in self.raw["syscalls"]:
            at = r["waits"] <= r["floor_waits"] and r["reads"] <= r["floor_reads"] and r["got"] == r["burst"]
            r["at_floor"] = at
            label = "burst %d B%s: waits+reads (floor %d+%d)" % (r["burst"], ", gap %d ms" % r["gap"] if r["gap"] else "",
                                                                 r["floor_waits"], r["floor_reads"])
            self.row("syscalls", label, [r["waits"] + r["reads"]], "calls", met=at)

    # ------------------------------------------------------------ write
    def write(self):
        t = (60, 12, 4) if self.quick else (300, 100, 40)
        self.reset_pty()
        recs = self.run(self.jvm(["write", self.path, t[0], t[1], t[2], self.master])[0], pass_fds=(self.master,))
        self.reset_pty()
        by = {}
        for k, r in recs:
            if k == "WRITE":
                self.raw["write"].append(r)
                by.setdefault((r["n"], r["kind"]), []).append(r["over_ns"] / 1e3)
        for n in (1, 16, 256):
            nat, flo = by[(n, "native")], by[(n, "floor")]
            self.row("write", "native_write %d B: time beyond the pause" % n, nat, "us")
            self.row("write", "timerfd floor %d B: time beyond the pause" % n, flo, "us")
            ratio = med(nat) / med(flo) if med(flo) > 0 else float("inf")
            self.rows.append({"section": "ratio", "name": "write overhead %d B / timerfd floor" % n, "median": ratio,
                              "min": min(nat) / med(flo), "max": max(nat) / med(flo), "n": len(nat), "unit": "x",
                              "target": "", "met": None})

    # ------------------------------------------------------------ close
    def close(self):
        self.reset_pty()
        recs = self.run(self.jvm(["close", self.path, 200])[0])
        c = [r for k, r in recs if k == "CLOSE"]
        self.raw["close"] = c
        closes = [r["close_ns"] / 1e6 for r in c]
        readers = [r["reader_ns"] / 1e6 for r in c]
        self.row("close", "native_close with a blocked reader: return", closes, "ms")
        self.row("close", "blocked native_read returns after close starts", readers, "ms")

    # ------------------------------------------------------------ per call
    def percall(self):
        rounds, calls = (3, 200000) if self.quick else (7, 1000000)
        self.reset_pty()
        recs = self.run(*self.jvm(["percall", self.path, rounds, calls], preload=True))
        p = [r for k, r in recs if k == "PERCALL"]
        self.raw["percall"] = p
        empty = {r["round"]: r["ns"] for r in p if r["name"] == "empty"}
        self.row("percall", "empty JNI native", empty.values(), "ns")
        for name in ("native_getJniVer", "native_get_signal", "native_set_params", "native_get_params"):
            xs = [r for r in p if r["name"] == name]
            self.row("percall", name, [r["ns"] for r in xs], "ns")
            self.row("ratio", "%s / empty native" % name, [r["ns"] / empty[r["round"]] for r in xs], "x")

    # ------------------------------------------------------------ memory
    def memory(self):
        calls = 100000 if self.quick else 1000000
        self.reset_pty()
        recs = self.run(*self.jvm(["memory", self.path, self.master, calls], preload=True), pass_fds=(self.master,))
        self.reset_pty()
        for k, r in recs:
            if k == "MEMORY":
                self.raw["memory"].append(r)
                d = (r["rss1_kb"] - r["rss0_kb"]) / 1024.0
                self.row("memory", "RSS drift over %d x %s" % (r["calls"], r["name"]), [d], "MiB")
            if k == "ALLOC":
                self.raw["alloc"].append(r)
                a = r["allocs"] / r["calls"]
                self.row("memory", "malloc calls per %s (frees %.2f)" % (r["name"], r["frees"] / r["calls"]), [a],
                         "per call", met=abs(r["allocs"] - r["frees"]) <= 0.02 * r["calls"])

    # ------------------------------------------------------------ growth
    def growth(self):
        reps = 1 if self.quick else 3
        self.reset_pty()
        recs = self.run(self.jvm(["growth", self.path, self.master, reps])[0], pass_fds=(self.master,))
        self.reset_pty()
        g = [r for k, r in recs if k == "GROWTH"]
        self.raw["growth"] = g
        for per, bulk in sorted({(r["per"], r["bulk"]) for r in g}):
            pts = {}
            for r in g:
                if (r["per"], r["bulk"]) == (per, bulk):
                    pts.setdefault(r["burst"], []).append(r["cpu_ns"])
            big, mid = med(pts[1 << 20]) / (1 << 20), med(pts[65536]) / 65536
            self.row("growth", "read CPU per byte, %d/%d, 1 MiB burst" % (per, bulk), [big], "ns/B")
            self.row("ratio", "per-byte cost 1 MiB / 64 KiB burst, %d/%d (linear = 1)" % (per, bulk),
                     [big / mid], "x")

    # ------------------------------------------------------------ exchange
    def simulator(self):
        answer = " ".join("%02x" % (0xA0 + i) for i in range(20))
        sim = None
        for c in ("simulator/uartlink_sim", "uartlink/simulator/uartlink_sim"):
            if os.path.exists(os.path.join(self.b, c)):
                sim = os.path.join(self.b, c)
        if sim:
            p = subprocess.Popen([sim, "--rule", "a0 03 01 89 d3 => " + answer, "--rate", "115200", "--framing", "8N1",
                                  "--turnaround", "1", "--frame-gap", "1", "--transcript", "none"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            path = p.stdout.readline().strip()
            return p, path, "module simulator (uartlink_sim, 115200 8N1 paced, answer 2 ms after the command: 1 ms frame gap + 1 ms turnaround)"
        m, s = os.openpty()
        tty.setraw(s)
        p = subprocess.Popen([self.native, "peer", str(m), "115200"], pass_fds=(m,))
        os.close(m)
        self.notes.append("exchange: module simulator not built; the paced responder of bench_native stood in")
        return p, os.ttyname(s), "paced responder (bench_native peer, 115200 8N1, 2 ms turnaround)", s

    def exchange(self):
        got = self.simulator()
        p, path, what = got[0], got[1], got[2]
        rounds = 2 if self.quick else 3
        cdef, cgap = (2, 10) if self.quick else (4, 40)
        try:
            recs = self.run(self.jvm(["exchange", path, rounds, cdef, cgap, 0, 2, 5, 20])[0])
            # pyserial's inter_byte_timeout is VTIME, in tenths of a second: below 100 ms each
            # exchange runs into the 1 s time-out, so fewer of them.
            recs += self.run(["/usr/bin/python3", os.path.join(HERE, "py", "pyreader.py"), "exchange", path, str(rounds),
                              str(2 if self.quick else 4), "2", "5", "20", "100"])
            # The count exchanges are compared round by round, so each round runs
            # both readers, the order swapped every round.
            ccount = "10" if self.quick else "40"
            count_runs = [self.jvm(["count_exchange", path, 1, ccount])[0],
                          ["/usr/bin/python3", os.path.join(HERE, "py", "pyreader.py"), "count_exchange", path, "1",
                           ccount]]
            for r in range(rounds):
                for cmd in (count_runs if r % 2 == 0 else count_runs[::-1]):
                    for k, rec in self.run(cmd):
                        if k == "EXCHANGE":
                            rec["round"] = r
                        recs.append((k, rec))
        finally:
            p.terminate()
            p.wait()
        self.notes.append("exchange far end: " + what)
        for k, r in recs:
            if k == "NOTE":
                self.notes.append("exchange: native_set_burst_gap absent, gap rows skipped")
            if k == "EXCHANGE":
                self.raw["exchange"].append(r)
        wire_ms = 25 * 10 / 115200 * 1e3
        for who in ("native", "pyserial"):
            for gap in (0, 2, 5, 20, 100):
                xs = [r["ns"] / 1e6 for r in self.raw["exchange"] if r["who"] == who and r["gap"] == gap]
                if not xs:
                    continue
                bad = sum(1 for r in self.raw["exchange"] if r["who"] == who and r["gap"] == gap and r["got"] != 20)
                label = "%s exchange, %s%s (%.1f per s)" % (
                    "native_write+native_read" if who == "native" else "pyserial write+read(inter_byte_timeout)",
                    "default" if gap == 0 else "gap %d ms" % gap, ", %d short" % bad if bad else "", 1e3 / med(xs))
                self.row("exchange", label, xs, "ms")
        self.count_exchange_rows()

    def count_exchange_rows(self):
        """An answer of known length: native_read_count(20) against pyserial's read(20)."""
        def times(who, mode, rd=None):
            rs = [r for r in self.raw["exchange"] if r["who"] == who and r.get("mode") == mode
                  and rd in (None, r["round"])]
            return [r["ns"] / 1e6 for r in rs], sum(1 for r in rs if r["got"] != 20)
        # (mode, what it is, pyserial's mode beside it): pyserial's write does not pause,
        # so the wire pause's write-then-read is held against its write-then-read.
        for mode, what, peer in (("thread", "reader waiting while another thread writes", "thread"),
                                 ("serial", "write, then read", "serial"),
                                 ("serial_wire", "write with the wire pause, then read", "serial")):
            xs, bad = times("native_count", mode)
            ys, pbad = times("pyserial_count", peer)
            if not xs:
                continue
            self.row("exchange", "native_read_count(20) exchange, %s%s" % (what, ", %d short" % bad if bad else ""),
                     xs, "ms")
            if ys:
                if mode == peer:
                    self.row("exchange", "pyserial read(20) exchange, %s%s" % (what, ", %d short" % pbad if pbad else ""),
                             ys, "ms")
                # round by round: the median of each round's native over its pyserial
                rounds = sorted({r["round"] for r in self.raw["exchange"] if r["who"] == "native_count"})
                per = [med(times("native_count", mode, rd)[0]) / med(times("pyserial_count", peer, rd)[0])
                       for rd in rounds if times("pyserial_count", peer, rd)[0] and times("native_count", mode, rd)[0]]
                self.row("ratio", "native_read_count(20) / pyserial read(20), %s" % what, per, "x")

    # ------------------------------------------------------------ pace
    def pace(self):
        """A large write at the wire pause, and readers that wait on a quiet line."""
        rounds = 3 if self.quick else 7
        self.reset_pty()
        recs = self.run(self.jvm(["port_write", self.path, self.master, rounds])[0], pass_fds=(self.master,))
        self.reset_pty()
        w = [r for k, r in recs if k == "PORTWRITE"]
        self.raw["pace"] += [dict(r, what="port_write") for r in w]
        wire_ms = 65536 * 10 / 921600 * 1e3
        xs = [r["ns"] / 1e6 for r in w]
        short = sum(1 for r in w if r["wrote"] != 65536)
        self.row("pace", "UartLinkPort.write 64 KiB at 921600 8N1, wire pause%s" % (", %d short" % short if short else ""),
                 xs, "ms")
        self.row("ratio", "UartLinkPort.write 64 KiB / its wire time", [x / wire_ms for x in xs], "x")
        # The idle readers wait side by side, each in a JVM of its own on a pty of its own.
        seconds = 10
        runs = []
        for mode in ("native_read", "port_reader", "handle"):
            m, sl = os.openpty()
            tty.setraw(sl)
            cmd = ([self.native, "idle_handle", os.ttyname(sl), str(seconds)] if mode == "handle"
                   else self.jvm(["idle", mode, os.ttyname(sl), seconds])[0])
            runs.append((mode, m, sl, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for mode, m, sl, p in runs:
            out, err = p.communicate(timeout=seconds + 60)
            os.close(m)
            os.close(sl)
            if p.returncode != 0:
                raise RuntimeError("idle %s: exit %d\n%s%s" % (mode, p.returncode, out[-2000:], err[-2000:]))
            for k, r in (parse(l) for l in out.splitlines()):
                if k == "IDLE":
                    self.raw["pace"].append(dict(r, what="idle"))
        names = {"native_read": "native_read(-1) on the default port", "port_reader": "UartLinkPort's reader thread",
                 "handle": "uartlink_port_read(-1) on a handle"}
        for r in (r for r in self.raw["pace"] if r.get("what") == "idle"):
            self.row("pace", "idle %s, %d s: wake-ups" % (names.get(r["who"], r["who"]), r["seconds"]), [r["wakeups"]],
                     "wake-ups")
            self.row("pace", "idle %s, %d s: CPU" % (names.get(r["who"], r["who"]), r["seconds"]),
                     [r["cpu_ns"] / 1e6], "ms")
            self.row("pace", "idle %s: its stop (stopReading, or a cancel) to the thread's end" % names.get(r["who"], r["who"]),
                     [r["stop_ns"] / 1e6], "ms")

    # ------------------------------------------------------------ frames
    def frames(self):
        """The demo module's frames through the reader thread: as frames (the
        FrameDecoder) against the same stream as bursts, and the decoder alone."""
        rounds = 2 if self.quick else 5
        n = 20000 if self.quick else 100000
        self.reset_pty()
        recs = self.run(self.jvm(["frames", self.path, self.master, rounds, n])[0], pass_fds=(self.master,))
        self.reset_pty()
        self.raw["frames"] = [r for k, r in recs if k == "FRAMES"]
        if any(k == "NOTE" for k, r in recs):
            self.notes.append("frames: the decoder dropped bytes or a reader stopped (the benchmark's output says which)")
        what = {"bursts": "bursts (startReading(Listener))", "frames": "frames (startReading(FrameDecoder))",
                "decode": "FrameDecoder.feed alone, 4096-byte pieces"}
        for mode in ("bursts", "frames", "decode"):
            rs = [r for r in self.raw["frames"] if r["mode"] == mode]
            if not rs:
                continue
            self.row("frames", "demo frames per reader CPU-second, %s" % what[mode],
                     [r["frames"] / (r["cpu_ns"] / 1e9) for r in rs], "frames/s")
            self.row("frames", "bytes allocated per frame, %s" % what[mode],
                     [r["alloc"] / r["frames"] for r in rs], "B")
        per = []
        for rd in sorted({r["round"] for r in self.raw["frames"]}):
            b = [r for r in self.raw["frames"] if r["round"] == rd and r["mode"] == "bursts"]
            f = [r for r in self.raw["frames"] if r["round"] == rd and r["mode"] == "frames"]
            if b and f:
                per.append(f[0]["cpu_ns"] / b[0]["cpu_ns"])
        if per:
            self.row("ratio", "frames reader CPU / bursts reader CPU, the same stream", per, "x")

    # ------------------------------------------------------------ several ports
    def ports(self):
        """1, 2, 4 and 8 ports streaming at once through the handle API (bench_native
        ports: a feeder and a reader thread a port, every byte checked), and the
        exchange on one port alone and beside seven streaming ports."""
        rounds = 3 if self.quick else 5
        per_port = (8 if self.quick else 32) << 20
        warm = 4 << 20
        counts = (1, 2, 4, 8)
        by = {n: [] for n in counts}
        for r in range(rounds):
            for n in (counts if r % 2 == 0 else counts[::-1]):
                for k, rec in self.run([self.native, "ports", str(n), str(warm), str(per_port)]):
                    if k == "PORTS":
                        rec.update(round=r, mb_per_s=rec["bytes"] / rec["wall_ns"] * 1e3,
                                   cpu_ms_per_mb=rec["reader_cpu_ns"] / 1e6 / (rec["bytes"] / 1e6))
                        self.raw["ports"].append(rec)
                        by[n].append(rec)
            print("ports: round %d of %d done" % (r + 1, rounds), flush=True)
        for n in counts:
            self.row("ports", "%d port%s streaming: aggregate [MB/s]" % (n, "" if n == 1 else "s"),
                     [x["mb_per_s"] for x in by[n]], "MB/s")
            self.row("ports", "%d port%s streaming: reader CPU per MB" % (n, "" if n == 1 else "s"),
                     [x["cpu_ms_per_mb"] for x in by[n]], "ms")
        xs = [a["cpu_ms_per_mb"] / b["cpu_ms_per_mb"] for a, b in zip(by[8], by[1])]
        self.row("ratio", "ports: CPU per MB, 8 ports / 1 port", xs, "x")

        got = self.simulator()
        p, path = got[0], got[1]
        n_ex = "20" if self.quick else "60"
        try:
            for r in range(rounds):
                for streams in ((0, 7) if r % 2 == 0 else (7, 0)):
                    for k, rec in self.run([self.native, "ports_exchange", path, str(streams), n_ex]):
                        if k == "PORTEX":
                            rec["round"] = r
                            self.raw["ports_exchange"].append(rec)
        finally:
            p.terminate()
            p.wait()
        ex = self.raw["ports_exchange"]
        for streams, what in ((0, "alone"), (7, "beside 7 streaming ports")):
            xs = [r["ns"] / 1e6 for r in ex if r["streams"] == streams]
            bad = sum(1 for r in ex if r["streams"] == streams and r["got"] != 20)
            self.row("ports", "exchange on a handle (read_count(20) waiting while another thread writes), %s%s"
                     % (what, ", %d short" % bad if bad else ""), xs, "ms")
        # round by round: the median beside the streams over the median alone
        per = []
        for rd in range(rounds):
            a = [r["ns"] for r in ex if r["round"] == rd and r["streams"] == 0]
            b = [r["ns"] for r in ex if r["round"] == rd and r["streams"] == 7]
            if a and b:
                per.append(med(b) / med(a))
        short = sum(1 for r in ex if r["got"] != 20)
        self.row("ratio", "ports: exchange beside 7 streaming ports / alone%s" % (", %d short" % short if short else ""),
                 per, "x")

    # ------------------------------------------------------------ output
    # Every target of the table, in one place: the first pattern that matches a
    # row's name gives its target, how the row meets it and where it comes
    # from, in words: the wire (the bytes' time on the line at 115200 8N1), a
    # peer (what an app could use instead, measured in the same run) or a
    # floor (bare system calls doing the same work, or no growth at all). A
    # check of None keeps what the run decided from its raw figures (each
    # burst's byte count, the frees of every call). Targets are applied when
    # the table is written, so a replot of a saved run states them as here.
    WIRE_MS = 25 * 10 / 115200 * 1e3  # the 5-byte command and the 20-byte answer, 10 bits a byte

    @staticmethod
    def at_most(limit):
        return lambda r: r["median"] <= limit and "short" not in r["name"]

    TARGETS = [
        (r"^native_read default / select", ">= 0.90", lambda r: r["median"] >= 0.90,
         "floor: the bare select + read(512) loop, with the same read() calls, less the JVM's part (the call, a "
         "new array and its copy: about 8 % on a pty, where a read costs little)"),
        (r"^read_data \(C\+\+\) / select", ">= 0.97", lambda r: r["median"] >= 0.97,
         "floor: the bare select + read(512) loop, with the same read() calls"),
        (r"^native_read 4096/65536 / FileInputStream", ">= 0.95", lambda r: r["median"] >= 0.95,
         "peer: FileInputStream on the same descriptor; on a pty both make the same read() calls (about 4 KiB "
         "each), so level is the most a pty gives; 5 % for the noise"),
        (r"^native_read 4096/65536 / (libserialport|pyserial)", ">= 1.00", lambda r: r["median"] >= 1.0,
         "peer: ahead of the serial library an app could use instead"),
        (r"^burst .*waits\+reads", "at floor", None, "floor: one wait, then ceil(n/chunk) + 1 reads"),
        (r"^write overhead", "<= 1.20", lambda r: r["median"] <= 1.2,
         "floor: a bare write() and timerfd sleep of the same length, in the same run"),
        (r"^(native_close|blocked native_read)", "<= 30 every trial", lambda r: r["min"] >= 0 and r["max"] <= 30,
         "floor: the close's own 20 ms pause, + 10 ms: a close never waits behind a read"),
        (r"^RSS drift", "< 1 MiB", lambda r: r["median"] < 1.0,
         "floor: no growth over 10^6 calls (1 MiB for the JVM's own)"),
        (r"^malloc calls", "frees = allocs (within 2 %)", None,
         "floor: every allocation freed (2 % for the JVM's own)"),
        (r"^per-byte cost", "<= 1.20", lambda r: r["median"] <= 1.2,
         "floor: a linear cost (1.00); 1.20 leaves room for noise"),
        (r"^native_write\+native_read exchange, gap 5 ms", "<= %.2f" % (WIRE_MS + 7.5 + 5 + 2), at_most.__func__(WIRE_MS + 7.5 + 5 + 2),
         "wire: 25 bytes at 115200 8N1, native_write's 1.5 ms a byte, the gap and the far end's 2 ms"),
        (r"^native_read_count\(20\) exchange, reader waiting", "<= %.2f" % (WIRE_MS + 2 + 0.5),
         at_most.__func__(WIRE_MS + 2 + 0.5), "wire: 25 bytes at 115200 8N1 and the far end's 2 ms, + 0.5 ms"),
        (r"^native_read_count\(20\) / pyserial read\(20\), reader waiting", "<= 1.05", lambda r: r["median"] <= 1.05,
         "peer: pyserial's read(20); both wait for the same last byte, so level is the most a pty gives; "
         "5 % for the noise"),
        (r"^native_read_count\(20\) / pyserial read\(20\), write with the wire pause", "<= 1.05",
         lambda r: r["median"] <= 1.05,
         "peer: pyserial's write + read(20) on the same far end; its write does not pause, so level is the most "
         "there is; 5 % for the noise"),
        (r"^UartLinkPort.write 64 KiB at 921600", "<= %.1f" % (1.05 * 65536 * 10 / 921600 * 1e3),
         at_most.__func__(1.05 * 65536 * 10 / 921600 * 1e3),
         "wire: 64 KiB at 921600 8N1 (711 ms), + 5 %"),
        (r"^idle .*wake-ups", "<= 5", lambda r: r["median"] <= 5,
         "floor: a reader waiting on a quiet line has nothing to wake for; 5 in 10 s at most"),
        (r"^idle .*CPU", "<= 1", lambda r: r["median"] <= 1.0,
         "floor: a reader waiting on a quiet line has nothing to do; 1 ms in 10 s at most"),
        (r"^ports: CPU per MB, 8 ports / 1 port", "<= 1.15", lambda r: r["median"] <= 1.15,
         "floor: one port's CPU per MB in the same run; nothing on a transfer's path is shared between ports"),
        (r"^ports: exchange beside 7 streaming ports / alone", "<= 1.10", at_most.__func__(1.10),
         "floor: the same exchange alone, in the same run; streaming ports must not slow another port"),
    ]

    def target_of(self, r):
        return next((t for t in self.TARGETS if re.search(t[0], r["name"])), None)

    def apply_targets(self):
        """Sets each row's target and whether it is met, from TARGETS."""
        for r in self.rows:
            t = self.target_of(r)
            if t is None:
                r["target"], r["met"] = "", None
                continue
            r["target"] = t[1]
            if t[2] is not None:
                r["met"] = t[2](r)

    def target_from(self, r):
        t = self.target_of(r)
        return t[3] if t and r["target"] else ""

    def table(self):
        self.apply_targets()
        lines = []
        lines.append("| section | measurement | median | min | max | n | target | met | target from |")
        lines.append("|---|---|---:|---:|---:|---:|---|---|---|")
        for r in self.rows:
            f = "%.3f" if r["unit"] == "x" else "%.1f" if abs(r["median"]) >= 10 else "%.3f"
            lines.append("| %s | %s | %s %s | %s | %s | %d | %s | %s | %s |" % (
                r["section"], r["name"], f % r["median"], r["unit"], f % r["min"], f % r["max"], r["n"], r["target"],
                "" if r["met"] is None else ("yes" if r["met"] else "**no**"), self.target_from(r)))
        return "\n".join(lines)

    def save(self):
        self.apply_targets()
        meta = self.meta or dict(self.run_meta(), notes=self.notes, parts=self.part_meta)
        with open(os.path.join(self.out, "results.json"), "w") as f:
            json.dump({"meta": meta, "rows": self.rows, "raw": self.raw}, f, indent=1)
        with open(os.path.join(self.out, "results.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["section", "name", "median", "min", "max", "n", "unit", "target", "met", "target from"])
            for r in self.rows:
                w.writerow([r[k] for k in ("section", "name", "median", "min", "max", "n", "unit", "target", "met")]
                           + [self.target_from(r)])
        with open(os.path.join(self.out, "table.md"), "w") as f:
            f.write(self.table() + "\n")
        self.plots()

    def load(self, path):
        """Takes the rows and raw figures of a saved run, to write its table and plots again."""
        with open(path) as f:
            saved = json.load(f)
        self.rows, self.meta = saved["rows"], saved["meta"]
        self.raw.update(saved["raw"])
        self.notes = list(self.meta.get("notes", []))

    # ------------------------------------------------------------ parts
    # The parts of a run in their order, and the raw figures each one writes.
    PARTS = ["selftest", "streaming", "syscalls", "write", "close", "percall", "memory", "growth", "exchange", "pace",
             "frames", "ports"]
    RAW_OF = {"selftest": ("selftest",), "streaming": ("stream",), "syscalls": ("syscalls",), "write": ("write",),
              "close": ("close",), "percall": ("percall",), "memory": ("memory", "alloc"), "growth": ("growth",),
              "exchange": ("exchange",), "pace": ("pace",), "frames": ("frames",), "ports": ("ports", "ports_exchange")}

    @staticmethod
    def part_of_row(r):
        """The part that wrote a row: its "part" field, or for a run saved before
        rows had one, what its section and name tell."""
        if r.get("part"):
            return r["part"]
        if r["section"] == "stream":
            return "streaming"
        if r["section"] != "ratio":
            return r["section"]
        for pattern, part in ((r"^ports:", "ports"), (r"^write overhead", "write"), (r"/ empty native$", "percall"),
                              (r"^per-byte cost", "growth"), (r"native_read_count|exchange", "exchange"),
                              (r"^frames ", "frames"), (r"^UartLinkPort.write", "pace")):
            if re.search(pattern, r["name"]):
                return part
        return "streaming"

    def part_of_note(self, n):
        """Notes begin with the part that wrote them ("exchange: ...", "exchange far end: ...")."""
        return next((p for p in self.PARTS if n.startswith(p)), None)

    def run_meta(self):
        return {"quick": self.quick, "host": platform.node(), "kernel": platform.release(),
                "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}

    def merge_into(self, path, ran):
        """Puts the parts of this run (ran) into the saved run at path: their rows,
        raw figures and notes replace the saved ones of the same parts; every
        other part keeps its saved figures. meta["parts"] says when each part
        was measured."""
        with open(path) as f:
            saved = json.load(f)
        smeta = saved["meta"]
        parts = {p: dict(smeta.get("parts", {}).get(p) or {k: smeta[k] for k in ("quick", "host", "kernel", "time")
                                                           if k in smeta})
                 for p in self.PARTS if any(self.part_of_row(r) == p for r in saved["rows"])
                 or any(saved["raw"].get(k) for k in self.RAW_OF[p])}
        for p in ran:
            parts[p] = dict(self.part_meta[p])
        rows = []
        for p in self.PARTS:
            src = self.rows if p in ran else saved["rows"]
            rows += [dict(r, part=p) for r in src if self.part_of_row(r) == p]
        raw = dict(saved["raw"])
        for p in ran:
            for k in self.RAW_OF[p]:
                raw[k] = self.raw[k]
        notes = [n for n in smeta.get("notes", []) if self.part_of_note(n) not in ran and not n.startswith("gnuplot")]
        notes += [n for n in self.notes if self.part_of_note(n) in ran]
        self.rows, self.notes = rows, notes
        self.raw.update(raw)
        self.meta = dict(smeta, parts=parts, notes=notes)
        self.meta.pop("time", None)  # the time of each part is in "parts"
        self.meta.pop("quick", None)

    # ------------------------------------------------------------ plots
    # Readers of the streaming plot, in groups: the library's, the bare loops it
    # is measured against, and what a user would pick instead.
    # A reader that is neither a bare loop nor a peer is the library's.
    STREAM_GROUPS = [
        ("libuartlink", "#7b3fb0", None),
        ("bare loops (the floor)", "#8c8c8c", ("select+read",)),
        ("peers: what an app could use instead", "#2a9d8f", ("FileInputStream", "libserialport", "pyserial")),
    ]
    # The bars of the exchange plot, in groups: (title, colour, the trials' "who",
    # the label of one bar from its gap and mode): the library's read that ends
    # at the burst gap, its read of a count, the peer's read of a count beside
    # it, and the peer's read that ends at its inter-byte time-out.
    EXCHANGE_GROUPS = [
        ("libuartlink: native_write, then native_read ending at its burst gap (default: the line's 0.5 s silence)",
         "#7b3fb0", "native", lambda gap, mode: "native_read\\n" + ("default" if gap == 0 else "gap %d ms" % gap)),
        ("libuartlink: native_read_count(20, 1000)", "#4a1f7a", "native_count",
         lambda gap, mode: "read_count\\n" + EXCHANGE_MODES.get(mode, mode)),
        ("peer: pyserial read(20), 1 s time-out", "#1d6f66", "pyserial_count",
         lambda gap, mode: "pyserial\\nread(20)\\n" + EXCHANGE_MODES.get(mode, mode)),
        ("peer: pyserial read(4096) ending at inter_byte_timeout", "#2a9d8f", "pyserial",
         lambda gap, mode: "pyserial\\ninter-byte\\n%d ms" % gap),
    ]

    @staticmethod
    def log_range(lo, hi):
        """A log axis that starts just below the lowest figure and ends just above the highest."""
        return "[%g:%g]" % (lo / 1.5, hi * 1.5)

    def stream_plot(self, gp):
        st = [r for r in self.rows if r["section"] == "stream" and r["name"].endswith("[MB per CPU-s]")]
        if not st:
            return
        x, plot, top = 0, [], max(r["max"] for r in st)
        others = tuple(p for _, _, prefixes in self.STREAM_GROUPS if prefixes for p in prefixes)
        for gi, (title, colour, prefixes) in enumerate(self.STREAM_GROUPS):
            members = [r for r in st if (r["name"].startswith(prefixes) if prefixes else not r["name"].startswith(others))]
            if not members:
                continue
            dat = os.path.join(self.out, "throughput_%d.dat" % gi)
            with open(dat, "w") as f:
                for r in members:
                    f.write('%d "%s" %f %f %f\n' % (x, r["name"].replace(" [MB per CPU-s]", ""), r["median"],
                                                    r["min"], r["max"]))
                    x += 1
            x += 1  # a gap between the groups
            plot += ['"%s" using 1:3:xtic(2) with boxes lc rgb "%s" title "%s"' % (dat, colour, title),
                     '"" using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 notitle',
                     '"" using 1:5:(sprintf("%.0f", $3)) with labels offset 0,0.8 notitle']
        gp += ['set output "%s"' % os.path.join(self.out, "throughput.png"),
               'set title "Streaming read: bytes per CPU-second of the reader (median, min-max of %d rounds)"'
               % st[0]["n"],
               'set ylabel "MB per CPU-second"', 'set style fill solid 0.6 border -1', 'set boxwidth 0.7',
               'set xtics rotate by -30 nomirror', 'set xrange [-0.8:%f]' % (x - 1.2), 'set yrange [0:%f]' % (top * 1.12),
               'set grid ytics', 'set key top left', 'set bmargin 9',
               'plot ' + ", ".join(plot), 'unset bmargin', 'unset xtics', 'set xtics', 'unset title', 'unset xrange',
               'unset yrange']

    def exchange_plot(self, gp):
        ex = self.raw.get("exchange") or []
        if not ex:
            return
        x, plot, lo, hi = 0, [], float("inf"), 0.0
        for gi, (title, colour, who, label) in enumerate(self.EXCHANGE_GROUPS):
            ways = {}
            for r in ex:
                if r["who"] == who:
                    ways.setdefault((r.get("gap", 0), r.get("mode", "")), []).append(r["ns"] / 1e6)
            if not ways:
                continue
            # by gap (default first); a reader waiting before one writing, then reading
            order = sorted(ways, key=lambda w: (w[0], w[1] != "thread"))
            dat = os.path.join(self.out, "exchange_%d.dat" % gi)
            with open(dat, "w") as f:
                for gap, mode in order:
                    ms = ways[(gap, mode)]
                    m, a, b = med(ms), min(ms), max(ms)
                    f.write('%d "%s" %f %f %f %f\n' % (x, label(gap, mode), m, a, b, 1e3 / m))
                    lo, hi = min(lo, a), max(hi, b)
                    x += 1
            x += 1  # a gap between the groups
            plot += ['"%s" using 1:3:xtic(2) with boxes lc rgb "%s" title "%s"' % (dat, colour, title),
                     '"" using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 notitle',
                     '"" using 1:5:(sprintf("%.1f ms\\n%.0f/s", $3, $6)) with labels offset 0,1.4 font ",9" notitle']
        far = next((n[len("exchange far end: "):] for n in self.notes if n.startswith("exchange far end: ")), "")
        wire = 25 * 10 / 115200 * 1e3 + 2  # the answer's last byte is on the wire
        plot.append('%f with lines dt 2 lc rgb "#c0392b" title "the answer complete on the wire: '
                    '25 bytes at 115200 8N1 + the far end\'s 2 ms = %.1f ms"' % (wire, wire))
        gp += ['set terminal %s size 1300,700 noenhanced' % ("pngcairo" if self.pngcairo() else "png"),
               'set output "%s"' % os.path.join(self.out, "exchange.png"),
               'set title "One exchange: a 5-byte command written, the 20-byte answer read'
               ' (write\'s start to the answer in hand; median, min-max)%s" font ",10"'
               % ("\\nfar end: " + far.replace('"', "'") if far else ""),
               'set ylabel "milliseconds (log scale)"', 'set logscale y',
               'set yrange %s' % self.log_range(min(lo, wire), hi * 1.6),
               'set style fill solid 0.6 border -1', 'set boxwidth 0.7', 'set xtics nomirror font ",9"',
               'set xrange [-0.8:%f]' % (x - 1.2), 'set grid ytics', 'set key below left Left reverse maxrows 5',
               'set bmargin 11',
               'plot ' + ", ".join(plot), 'unset bmargin', 'unset logscale y', 'unset xtics', 'set xtics',
               'unset title', 'unset xrange', 'unset yrange', 'set key default', gp[0]]

    def growth_plot(self, gp):
        g = self.raw["growth"]
        cfgs = sorted({(r["per"], r["bulk"]) for r in g})
        if not cfgs:
            return
        xs, ys = [], []
        for per, bulk in cfgs:
            pts = {}
            for r in g:
                if (r["per"], r["bulk"]) == (per, bulk):
                    pts.setdefault(r["burst"], []).append(r)
            with open(os.path.join(self.out, "growth_%d_%d.dat" % (per, bulk)), "w") as f:
                for n in sorted(pts):
                    us = med([r["cpu_ns"] for r in pts[n]]) / 1e3
                    xs.append(n)
                    ys.append(us)
                    f.write("%d %f %f\n" % (n, us, med([r["reads"] for r in pts[n]])))
        gp += ['set output "%s"' % os.path.join(self.out, "growth.png"),
               'set title "CPU time of the native_read calls that deliver one burst"',
               'set logscale xy', 'set xlabel "burst size, bytes"', 'set ylabel "reader CPU, microseconds"',
               'set xrange [%g:%g]' % (min(xs) / 1.3, max(xs) * 1.3), 'set yrange %s' % self.log_range(min(ys), max(ys)),
               'set key top left', 'set grid', 'set xtics rotate by 0', 'set format x "%.0s%cB"',
               'plot ' + ", ".join('"%s" using 1:2 with linespoints title "native_set_buf_size(%d, %d)"'
                                   % (os.path.join(self.out, "growth_%d_%d.dat" % c), c[0], c[1]) for c in cfgs)]

    def plots(self):
        if shutil.which("gnuplot") is None:
            self.notes.append("gnuplot missing: no plots")
            return
        gp = ['set terminal pngcairo size 1100,640 noenhanced' if self.pngcairo()
              else 'set terminal png size 1100,640 noenhanced']
        self.stream_plot(gp)
        self.exchange_plot(gp)
        self.growth_plot(gp)
        with open(os.path.join(self.out, "plots.gp"), "w") as f:
            f.write("\n".join(gp) + "\n")
        subprocess.run(["gnuplot", os.path.join(self.out, "plots.gp")], check=False)

    def pngcairo(self):
        r = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
        return "pngcairo" in (r.stdout + r.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", help="the benchmarks' build folder (required unless --replot)")
    ap.add_argument("--out")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", help="comma-separated parts (%s)" % ",".join(Bench.PARTS))
    ap.add_argument("--save", help="folder to copy the table, the plots and the raw figures to; with --only, the "
                    "parts run replace those of the results.json saved there and the other parts are kept")
    ap.add_argument("--replot", metavar="RESULTS_JSON",
                    help="run nothing: write the table and the plots of a saved run again")
    args = ap.parse_args()
    if not args.build and not args.replot:
        ap.error("--build is required")
    if args.replot:
        # Nothing is run, so nothing needs to be built; the output goes beside
        # a real run's, not over it.
        args.build = args.build or os.path.join(HERE, "..", "build", "bench")
        args.out = args.out or os.path.join(args.build, "replot")
    b = Bench(args)
    t0 = time.time()
    if args.replot:
        b.load(args.replot)
        b.save()
    else:
        sections = list(Bench.PARTS)
        if args.only:
            wanted = args.only.split(",")
            unknown = [w for w in wanted if w not in sections]
            if unknown:
                ap.error("--only: no part %s (parts: %s)" % (", ".join(unknown), ",".join(sections)))
            sections = [s for s in sections if s in wanted]
        for s in sections:
            t = time.time()
            b.part_meta[s] = b.run_meta()
            getattr(b, s)()
            for r in b.rows:
                r.setdefault("part", s)
            print("%s: %.1f s" % (s, time.time() - t), flush=True)
            b.save()
        saved = os.path.join(args.save, "results.json") if args.save else None
        if args.only and saved and os.path.exists(saved):
            # A run of some parts updates those parts of the saved run and keeps the rest.
            b.merge_into(saved, sections)
            b.save()
            print("merged into %s: %s measured now, the other parts as saved" % (saved, ",".join(sections)))
    print()
    print(b.table())
    for n in b.notes:
        print("note:", n)
    plots = ("throughput.png", "exchange.png", "growth.png")
    if args.save:
        os.makedirs(args.save, exist_ok=True)
        for f in ("table.md",) + plots + ("results.json", "results.csv"):
            if os.path.exists(os.path.join(b.out, f)):
                shutil.copy(os.path.join(b.out, f), args.save)
    print("\nraw figures: %s/results.json, results.csv; plots: %s (%.0f s)"
          % (b.out, ", ".join(plots), time.time() - t0))


if __name__ == "__main__":
    main()
