#!/usr/bin/python3
"""The Python side of the bench's object row.

  pyside.py device PORT REP OPENS PER_OPEN
      the device's own reaction time: PING and LF, and ENQ, through plain
      os.write() and os.read() on the pty, each reply waited for in select()
  pyside.py pyserial PORT REP OPENS PER_OPEN NBYTES SECS WORK
      the same requests through pyserial (Timeout 1 s), its idle processor,
      its per-call costs and a BURST read in 64 KiB calls
  pyside.py ptys COUNT LISTFILE SECS
      COUNT ptys answering PING with PONG; their slave paths go to LISTFILE
      (written whole once all are open); serves until SECS pass or SIGTERM

Rows go to stdout as the bench's raw lines (row, condition, subject,
metric, value, repeat), CHECK lines as run.sh's. Every wait is bounded.
"""
import os
import select
import signal
import statistics
import sys
import time
import tty

ROW = "object"


def emit(cond, subj, metric, value, rep):
    print(f"{ROW}\t{cond}\t{subj}\t{metric}\t{value:.6g}\t{rep}", flush=True)


def p99(v):
    s = sorted(v)
    return s[max(0, min(len(s) - 1, int(0.99 * len(s) + 0.5) - 1))]


def modes(per_open):
    """Splits the opens' medians into a fast and a slow mode when they lie
    more than 3x apart (at their geometric mean), as the call forms' do."""
    lo, hi = min(per_open), max(per_open)
    if hi <= 3 * lo:
        return per_open, []
    cut = (lo * hi) ** 0.5
    return [m for m in per_open if m < cut], [m for m in per_open if m >= cut]


def emit_trips(cond, subj, rep, lat, per_open):
    if not lat:
        return
    emit(cond, subj, "median_ms", statistics.median(lat), rep)
    emit(cond, subj, "p99_ms", p99(lat), rep)
    fast, slow = modes(per_open)
    emit(cond, subj, "fast_ms", statistics.median(fast), rep)
    if slow:
        emit(cond, subj, "slow_ms", statistics.median(slow), rep)
    emit(cond, subj, "fast_opens_pct", 100.0 * len(fast) / len(per_open), rep)


def raw_open(port):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def raw_drain(fd):
    while select.select([fd], [], [], 0)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except BlockingIOError:
            return


def raw_ask(fd, req, until):
    """Sends req, returns ms until a reply ending in `until` came (None after 1 s)."""
    t0 = time.monotonic()
    os.write(fd, req)
    got = b""
    while not got.endswith(until):
        left = 1.0 - (time.monotonic() - t0)
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        try:
            got += os.read(fd, 256)
        except BlockingIOError:
            pass
    return (time.monotonic() - t0) * 1e3


def device(port, rep, opens, per_open):
    for cond, req, until in (("line round trip", b"PING\n", b"PONG\n"), ("byte round trip", b"\x05", b"\x06")):
        lat, medians = [], []
        for _ in range(opens):
            fd = raw_open(port)
            time.sleep(0.05)
            raw_drain(fd)
            mine = [m for m in (raw_ask(fd, req, until) for _ in range(per_open)) if m is not None]
            os.close(fd)
            if mine:
                medians.append(statistics.median(mine))
                lat += mine
        emit_trips(cond, "device", rep, lat, medians)


def per_call_us(fn, n=2000):
    t = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        t.append((time.perf_counter() - t0) * 1e6)
    return statistics.median(t)


def pyserial(port, rep, opens, per_open, nbytes, secs, work):
    import serial

    def ser_open():
        s = serial.Serial(port, 115200, timeout=1)
        time.sleep(0.05)
        s.reset_input_buffer()
        return s

    s = ser_open()
    c, t = time.process_time(), time.monotonic()
    time.sleep(secs)
    emit("idle", "pyserial", "cpu_pct", (time.process_time() - c) / (time.monotonic() - t) * 100, rep)
    s.close()
    for cond, req, until in (("line round trip", b"PING\n", b"\n"), ("byte round trip", b"\x05", None)):
        lat, medians, sent = [], [], 0
        for _ in range(opens):
            s = ser_open()
            mine = []
            for _ in range(per_open):
                t0 = time.monotonic()
                s.write(req)
                got = s.readline() if until else s.read(1)
                sent += 1
                if got in (b"PONG\n", b"\x06"):
                    mine.append((time.monotonic() - t0) * 1e3)
            s.close()
            if mine:
                medians.append(statistics.median(mine))
                lat += mine
        emit_trips(cond, "pyserial", rep, lat, medians)
        emit(cond, "pyserial", "answered", len(lat) / max(sent, 1), rep)

    # Per call, a byte waiting for each read(1).
    s = ser_open()
    s.write(b"BURST 2100 7\n")
    t0 = time.monotonic()
    while s.in_waiting < 2100 and time.monotonic() - t0 < 5:
        time.sleep(0.01)
    emit("per call", "pyserial", "read1_us", per_call_us(lambda: s.read(1)), rep)
    emit("per call", "pyserial", "avail_us", per_call_us(lambda: s.in_waiting), rep)
    t0 = time.perf_counter()
    s.close()
    emit("per call", "pyserial", "delete_ms", (time.perf_counter() - t0) * 1e3, rep)

    # A BURST in 64 KiB reads; a short one timed out and ends it.
    s = ser_open()
    seed = 400 + rep
    got = bytearray()
    t0 = time.monotonic()
    s.write(f"BURST {nbytes} {seed}\n".encode())
    last = time.monotonic() - t0
    while len(got) < nbytes and time.monotonic() - t0 < 120:
        ask = min(65536, nbytes - len(got))
        d = s.read(ask)
        if d:
            got += d
            last = time.monotonic() - t0
        if len(d) < ask:
            break
    s.close()
    f = os.path.join(work, f"object-pyserial-{rep}")
    with open(f + ".bin", "wb") as g:
        g.write(got)
    with open(f + ".drains", "w") as g:
        g.write(f"{time.time():.6f} {len(got)}\n")
    emit("intake", "pyserial", "rate_Bps", len(got) / last if last > 0 else 0, rep)
    print(f"CHECK\t{ROW}\tintake\tpyserial\t{rep}\t{seed}\t-{nbytes}\t{f}\t0", flush=True)


def ptys(count, listfile, secs):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    masters, slaves, names, held = [], [], [], {}
    for _ in range(count):
        m, s = os.openpty()
        tty.setraw(s)
        os.set_blocking(m, False)
        masters.append(m)
        slaves.append(s)  # kept open, so that a close on the far side is no hangup
        names.append(os.ttyname(s))
        held[m] = b""
    with open(listfile + ".part", "w") as g:
        g.write("\n".join(names) + "\n")
    os.replace(listfile + ".part", listfile)
    end = time.monotonic() + secs
    while time.monotonic() < end:
        ready = select.select(masters, [], [], min(1.0, max(0.0, end - time.monotonic())))[0]
        for m in ready:
            try:
                held[m] += os.read(m, 4096)
            except (BlockingIOError, OSError):
                continue
            while b"\n" in held[m]:
                line, held[m] = held[m].split(b"\n", 1)
                if line.strip() == b"PING":
                    os.write(m, b"PONG\n")


def main(a):
    if len(a) >= 6 and a[1] == "device":
        device(a[2], int(a[3]), int(a[4]), int(a[5]))
    elif len(a) >= 9 and a[1] == "pyserial":
        pyserial(a[2], int(a[3]), int(a[4]), int(a[5]), int(a[6]), float(a[7]), a[8])
    elif len(a) >= 5 and a[1] == "ptys":
        ptys(int(a[2]), a[3], float(a[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
