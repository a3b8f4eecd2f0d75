#!/usr/bin/python3
"""pyserial side of the benchmarks (Debian's python3-serial, run with /usr/bin/python3).

  pyreader.py stream PATH WARM BYTES FAULT     read(4096) of the verified stream
  pyreader.py exchange PATH ROUNDS COUNT GAP...  write 5 bytes, read with inter_byte_timeout
  pyreader.py count_exchange PATH ROUNDS COUNT  write 5 bytes, read(20) with a time-out, in a
                                                reader thread already waiting or after the write
"""
import queue
import sys
import threading
import time

import serial

BLOCK = 131071
AT = 100000


def make_block():
    b = bytearray(BLOCK)
    x = 2463534242
    for i in range(BLOCK):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        b[i] = x >> 24
    return bytes(b)


class Verifier:
    """The verified stream of stream.h: checks every byte, can inject one fault."""

    def __init__(self, fault):
        block = make_block()
        self.twice = block + block
        self.pos = 0
        self.fault = {"drop": 1, "dup": 2, "swap": 3}.get(fault, 0)

    def feed(self, p):
        n = len(p)
        if self.fault and self.pos + n > AT and n >= 2:
            c = bytearray(p)
            i = max(0, AT - self.pos)
            if i + 1 >= n:
                i = n - 2
            if self.fault == 1:
                del c[i]
            elif self.fault == 2:
                c.insert(i, c[i])
            else:
                while i + 1 < n and c[i] == c[i + 1]:
                    i += 1
                if i + 1 < n:
                    c[i], c[i + 1] = c[i + 1], c[i]
            self.fault = 0
            p = bytes(c)
        done = 0
        while done < len(p):
            off = self.pos % BLOCK
            k = min(len(p) - done, BLOCK)
            if p[done:done + k] != self.twice[off:off + k]:
                ref = self.twice[off:off + k]
                i = next(j for j in range(k) if p[done + j] != ref[j])
                self.pos += i
                return False
            self.pos += k
            done += k
        return True


def stream(path, warm, nbytes, fault):
    port = serial.Serial(path, 115200, timeout=1)
    v = Verifier(fault)
    print("READY", flush=True)  # the feeder starts now: opening the port flushed its input
    total = calls = 0
    c0 = w0 = p0 = verify_ns = 0
    started = False
    while total < warm + nbytes:
        if not started and total >= warm:
            started = True
            calls = 0
            verify_ns = 0
            c0 = time.thread_time_ns()
            p0 = time.process_time_ns()
            w0 = time.monotonic_ns()
        data = port.read(4096)
        calls += 1
        if not data:
            print("stream stopped after %d bytes" % total, file=sys.stderr)
            return 4
        v0 = time.monotonic_ns()
        good = v.feed(data)
        verify_ns += time.monotonic_ns() - v0
        if not good:
            print("VERIFY FAIL reader=pyserial offset=%d" % v.pos)
            return 3
        total += len(data)
    c1, p1, w1 = time.thread_time_ns(), time.process_time_ns(), time.monotonic_ns()
    print("RESULT reader=pyserial bytes=%d cpu_ns=%d proc_cpu_ns=%d wall_ns=%d calls=%d verify_ns=%d"
          % (total - warm, c1 - c0, p1 - p0, w1 - w0, calls, verify_ns))
    return 0


def exchange(path, rounds, count, gaps):
    port = serial.Serial(path, 115200, timeout=1)
    cmd = bytes([0xA0, 0x03, 0x01, 0x89, 0xD3])
    for r in range(rounds):
        for gap in gaps:
            port.inter_byte_timeout = gap / 1000.0
            for _ in range(count):
                t0 = time.monotonic_ns()
                port.write(cmd)
                answer = port.read(4096)
                dt = time.monotonic_ns() - t0
                print("EXCHANGE who=pyserial gap=%d round=%d ns=%d wrote=5 got=%d" % (gap, r, dt, len(answer)))
                time.sleep(0.03)
    return 0


def count_exchange(path, rounds, count):
    port = serial.Serial(path, 115200, timeout=1)
    cmd = bytes([0xA0, 0x03, 0x01, 0x89, 0xD3])
    go, armed, done = threading.Semaphore(0), queue.Queue(), queue.Queue()

    def reader():
        while True:
            go.acquire()
            armed.put(True)
            answer = port.read(20)
            done.put((time.monotonic_ns(), len(answer)))

    threading.Thread(target=reader, daemon=True).start()
    for r in range(rounds):
        for mode in ("thread", "serial"):
            for _ in range(count):
                if mode == "thread":
                    go.release()
                    armed.get()
                    time.sleep(0.002)  # the reader waits in read by now
                    t0 = time.monotonic_ns()
                    port.write(cmd)
                    t1, got = done.get()
                else:
                    t0 = time.monotonic_ns()
                    port.write(cmd)
                    got = len(port.read(20))
                    t1 = time.monotonic_ns()
                print("EXCHANGE who=pyserial_count mode=%s gap=0 round=%d ns=%d wrote=5 got=%d" % (mode, r, t1 - t0, got))
                time.sleep(0.03)
    return 0


def main(a):
    if a[0] == "stream":
        return stream(a[1], int(a[2]), int(a[3]), a[4])
    if a[0] == "exchange":
        return exchange(a[1], int(a[2]), int(a[3]), [int(g) for g in a[4:]])
    if a[0] == "count_exchange":
        return count_exchange(a[1], int(a[2]), int(a[3]))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
