#!/usr/bin/env python3
"""The exchange against zel-sim over a pty, measured from the device's side (its transcript), beside
bare-host, the least a host can do over the same line and device. Run by hand:

  python3 bench/exchange_bench.py --build build            # all figures
  python3 bench/exchange_bench.py --build build --only ceiling,latency

Figures, each taken in this one run so that they can be compared though the machine drifts:
  ceiling   samples/s of a 1,000,000-sample run, instant device, from the start byte to the last
            measurement chunk; zel-io beside bare-host, rounds alternating; goals: at least 100 times
            the line's 75,000 samples/s, and at least 0.8 of bare-host
  latency   from a chunk that carries a block mark to the chunk that starts the block it asks for:
            p50 and p99, in the instant runs above and in a run paced like the real device
  memory    peak RSS of runs of 1 M, 10 M and 50 M samples (samples from a file, table to a file) less that of
            a 1-sample run, per sample; goal at most 2.2 bytes from 10 M samples on
  cpu       CPU seconds per second of a run paced at 48,000 samples/s (reported, no goal)
  usb       through an emulated USB adapter (zel-sim --usb-latency) with its latency timer at 1 ms and
            at 16 ms, beside no adapter: samples/s, device paced at 48,000 samples/s and instant, and
            from the moment the device sends a block mark to the first byte of the block it asks for
  stop      from the first SIGINT to the report's first line on standard error, with a device that
            stopped reading but sends marks, a silent one, and one silent after an early end byte;
            median and worst of the rounds; goal at most 100 ms
  progress  samples/s with --progress beside without, rounds alternating, medians: 10,000,000
            samples (ten times --samples) with an instant device, and the run paced at 48,000
            samples/s; goal at least 0.95
  report    from the device's end byte (right after its last measurement, --blocks) to the table
            complete in the file of --out, at 100 k, 1 M and 5 M samples (a tenth of --samples, it
            and five times it): instant device, paced at 480,000 samples/s, and at 48,000 (100 k
            and 1 M); goals: paced at most 50 ms, instant at most 0.2 s at 1 M
  ctrlc     from a SIGINT at 10 % of a 10,000,000-sample run (ten times --samples) paced at
            480,000 samples/s to the end of the process, table to a file; goal at most 1 s
  whole     a whole run of --samples samples, instant device, from the start of the process to its
            exit, table to a file: zel-io (--in, --out) beside bench/reference_host.py, a plain
            Python host, rounds alternating, medians; the two tables must be the same bytes, and
            are first compared on the demo samples; goal at least 4 times the reference host
The exchange against bare-host on a given number of cores: run the script under taskset, e.g.
  taskset -c 1 python3 bench/exchange_bench.py --only ceiling
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

LINE_SAMPLES_PER_S = 75_000  # 3,000,000 baud, 10 bits a byte, 4 bytes back per sample
AHEAD = 6


def write_samples(path, n):
    with open(path, "w") as f:
        f.write("Value\n")
        f.writelines(f"{(7 + 37 * i) % 4096}\n" for i in range(n))


def run_measured(cmd, stdin_path=None, stdout_path=None, timeout=600):
    """Runs cmd to its end; (status, wall seconds, rusage of that process alone)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, start_new_session=True)
    finally:
        for f in (stdin, stdout):
            if f is not subprocess.DEVNULL:
                f.close()
    # stderr is small (log lines); read it in full, then reap with wait4 for the child's own usage.
    deadline = t0 + timeout
    err = b""
    os.set_blocking(proc.stderr.fileno(), False)
    while True:
        try:
            chunk = proc.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            err += chunk
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, 9)
            raise SystemExit(f"{cmd[0]} did not end within {timeout} s")
        time.sleep(0.005)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    rest = proc.stderr.read() or b""
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} ended with {proc.returncode}:\n{(err + rest).decode(errors='replace')}")
    return proc.returncode, wall, usage


def exchange_span(chunks):
    """(start byte time, last measurement chunk time) in microseconds, from a transcript."""
    start = next(t for t, d, data in chunks if d == ">" and harness.START in data)
    last = max(t for t, d, data in chunks
               if d == "<" and any(b not in (harness.MARK, harness.END) for b in data))
    return start, last


def block_offset(k):
    """Where block k (from the seventh on) begins in the host's byte stream."""
    return len(harness.OPENING) + AHEAD * harness.BLOCK_BYTES + len(harness.START) + (k - AHEAD) * harness.BLOCK_BYTES


def mark_latencies(chunks, blocks):
    """Microseconds from the chunk carrying mark k to the chunk carrying the first byte of block
    5 + k, for every block the marks ask for."""
    mark_times = []
    block_times = {}
    want = AHEAD
    offset = 0
    for t, d, data in chunks:
        if d == "<":
            mark_times += [t] * data.count(harness.MARK)
        else:
            end = offset + len(data)
            while want < blocks and block_offset(want) < end:
                block_times[want] = t
                want += 1
            offset = end
    out = []
    for k in range(AHEAD, blocks):
        mark = k - AHEAD  # the (k-5)th mark, counting from 1
        if mark < len(mark_times) and k in block_times:
            out.append(block_times[k] - mark_times[mark])
    return out


def percentile(values, p):
    """The p-th percentile; nan for a run too short to have one (fewer blocks than are sent ahead)."""
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def one_exchange(args, host, samples_path, samples, sim_options=()):
    """One run of host ('zel-io' or 'bare-host') against a fresh sim; (samples/s, latencies, usage, wall)."""
    blocks = -(-samples // harness.BLOCK_SAMPLES)
    with harness.Sim("--idle-exit", 30, *sim_options) as sim:
        if host == "zel-io":
            cmd = [args.zel_io, sim.device]
            _, wall, usage = run_measured(cmd, stdin_path=samples_path, stdout_path=args.table_path)
        else:
            _, wall, usage = run_measured([args.bare_host, sim.device, str(blocks)])
        if sim.wait(timeout=30) != 0:
            raise SystemExit(f"zel-sim saw a violation: {sim.stderr}")
        chunks = sim.transcript()
    start, last = exchange_span(chunks)
    rate = samples / ((last - start) / 1e6)
    return rate, mark_latencies(chunks, blocks), usage, wall


def bench_ceiling(args, tmp):
    n = args.samples
    path = os.path.join(tmp, "ceiling.txt")
    write_samples(path, n)
    rates = {"zel-io": [], "bare-host": []}
    lat = {"zel-io": [], "bare-host": []}
    # The first round of each warms the page cache and the pty layer, and is not counted.
    for round in range(args.rounds + 1):
        for host in ("zel-io", "bare-host"):
            rate, latencies, _, _ = one_exchange(args, host, path, n)
            if round > 0:
                rates[host].append(rate)
                lat[host] += latencies
    zel, bare = statistics.median(rates["zel-io"]), statistics.median(rates["bare-host"])
    print(f"ceiling: {n} samples, instant device, {args.rounds} rounds each after one to warm up, alternating")
    for host in rates:
        print(f"  {host:9} median {statistics.median(rates[host]):12,.0f} samples/s "
              f"(rounds: {', '.join(f'{r:,.0f}' for r in rates[host])})")
    print(f"  zel-io / line limit {LINE_SAMPLES_PER_S:,}: {zel / LINE_SAMPLES_PER_S:.1f}x (goal >= 100x)")
    print(f"  zel-io / bare-host: {zel / bare:.2f} (goal >= 0.8)")
    return lat


def print_latencies(title, lat):
    print(title)
    for host, values in lat.items():
        if values:
            print(f"  {host:9} p50 {percentile(values, 50):6} us  p99 {percentile(values, 99):6} us  "
                  f"({len(values)} marks)")


def bench_paced(args, tmp):
    n = args.paced_samples
    path = os.path.join(tmp, "paced.txt")
    write_samples(path, n)
    lat = {}
    cpu = {}
    for host in ("zel-io", "bare-host"):
        _, latencies, usage, wall = one_exchange(args, host, path, n, ("--rate", 48000))
        lat[host] = latencies
        cpu[host] = ((usage.ru_utime + usage.ru_stime), wall)
    return lat, cpu


TIME = "/usr/bin/time"  # GNU time


def bench_memory(args, tmp):
    # The peak comes from GNU time, not from our own wait4: a child that this (large) Python process
    # spawns inherits its peak RSS at the exec, which would swamp the small run. GNU time is small,
    # and it forks the program it measures.
    if not os.access(TIME, os.X_OK):
        print(f"memory: skipped, needs {TIME} (Debian package time)")
        return
    sizes = (1, *[int(n) for n in str(args.memory_samples).split(",")])
    peak = {}
    for n in sizes:
        path = os.path.join(tmp, f"memory-{n}.txt")
        write_samples(path, n)
        rss_path = os.path.join(tmp, "rss.txt")
        # No transcript: the sim's file would be a hundred times the table.
        with harness.Sim("--idle-exit", 60, transcript=False) as sim:
            _, wall, _ = run_measured([TIME, "-f", "%M", "-o", rss_path, args.zel_io, sim.device],
                                      stdin_path=path, stdout_path=args.table_path)
            sim.wait(timeout=60)
        with open(rss_path) as f:
            peak[n] = int(f.read().split()[-1]) * 1024  # KiB
        os.unlink(path)
        print(f"memory: {n:>10} samples: peak RSS {peak[n] / 2**20:8.1f} MiB ({wall:.1f} s)")
    for n in sizes[1:]:
        per_sample = (peak[n] - peak[sizes[0]]) / n
        goal = " (goal <= 2.2 from 10 M on)" if n >= 10_000_000 else ""
        print(f"  {n:>10} samples, beyond the 1-sample run: {per_sample:.2f} bytes/sample{goal}")


_ADAPTER_LINE = re.compile(r"adapter: (\d+) packets, (\d+) of them sent by the latency timer; block mark to "
                           r"the block it asks for: p50 (-?\d+) us, p99 (-?\d+) us over (\d+) marks")


def usb_exchange(args, samples_path, samples, sim_options):
    """One zel-io run through the emulated adapter; (samples/s, mark-to-block p50 and p99 in us as the
    device sees them, packets, short packets the timer sent). Without an adapter the mark-to-block
    figures are from the transcript, where they are the same but for the device's own output queue."""
    blocks = -(-samples // harness.BLOCK_SAMPLES)
    with harness.Sim("--idle-exit", 30, "--verbose", *sim_options) as sim:
        run_measured([args.zel_io, sim.device], stdin_path=samples_path, stdout_path=args.table_path)
        if sim.wait(timeout=30) != 0:
            raise SystemExit(f"zel-sim saw a violation: {sim.stderr}")
        chunks, err = sim.transcript(), sim.stderr
    start, last = exchange_span(chunks)
    rate = samples / ((last - start) / 1e6)
    m = _ADAPTER_LINE.search(err)
    if m:
        packets, timer, p50, p99 = (int(g) for g in m.groups()[:4])
    else:
        lat = mark_latencies(chunks, blocks)
        packets, timer, p50, p99 = None, None, percentile(lat, 50), percentile(lat, 99)
    return rate, p50, p99, packets, timer


def bench_usb_latency(args, tmp):
    timers = (None, 1, 16)
    print("usb: zel-io through an emulated USB adapter: 62-byte packets, and a latency timer that sends a")
    print("     packet that has not filled; mark to block from the device's mark to the first byte of the")
    print("     block it asks for")
    for title, n, pace in (("paced at 48,000 samples/s", args.paced_samples, ("--rate", 48000)),
                           ("instant", args.samples, ())):
        path = os.path.join(tmp, "usb.txt")
        write_samples(path, n)
        results = {t: [] for t in timers}
        # Rounds alternate the timers, so that a drifting machine weighs on each alike.
        for _ in range(args.usb_rounds):
            for t in timers:
                options = (*pace, *(("--usb-latency", t) if t else ()))
                results[t].append(usb_exchange(args, path, n, options))
        print(f"  {title}, {n} samples, median of {args.usb_rounds} rounds:")
        for t in timers:
            rs = results[t]
            rate = statistics.median(r[0] for r in rs)
            p50 = statistics.median(r[1] for r in rs)
            p99 = statistics.median(r[2] for r in rs)
            name = f"{t:2} ms timer" if t else "no adapter"
            packets = f", {rs[0][4]} of {rs[0][3]} packets sent by the timer" if t else ""
            print(f"    {name:11} {rate:12,.0f} samples/s  mark to block p50 {p50:6.0f} us  p99 {p99:6.0f} us{packets}")
        os.unlink(path)
# ---- stop: from the signal to the report ---------------------------------------------------------

REPORT_FIRST = ("bytes lost in transmission", "Premature stop at ", "Measure count: ")


def one_stop(args, path, options, ready):
    """Seconds from the SIGINT to the report's first log line, for one run against zel-sim options."""
    with harness.Sim(*options) as sim:
        with harness.start_zel([sim.device], stdin=path, stdout=subprocess.DEVNULL) as p:
            harness.wait_until(lambda: ready(sim), 20, "the device's state")
            t0 = time.monotonic()
            p.interrupt()
            while not any(part in line for line in p.stderr_lines for part in REPORT_FIRST):
                if time.monotonic() - t0 > 30:
                    raise SystemExit(f"no report within 30 s of the signal:\n" + "\n".join(p.stderr_lines))
                time.sleep(0.0002)
            took = time.monotonic() - t0
            result = p.wait(timeout=30)
        if result.status != 0:
            raise SystemExit(f"zel-io ended with {result.status}:\n{result.stderr_text}")
    return took


def bench_stop(args, tmp):
    os.environ["ZEL_IO"] = args.zel_io
    path = os.path.join(tmp, "stop.txt")
    write_samples(path, 60_000)
    start_of_block6 = len(harness.OPENING) + AHEAD * harness.BLOCK_BYTES + len(harness.START)
    states = [
        ("stalled, sending marks", ["--stop-reading", start_of_block6],
         lambda sim: sim.device_bytes().count(b"@") >= 40),
        ("silent", ["--silent"], lambda sim: harness.START in sim.host_bytes()),
        ("silent after an early end byte", ["--early-end", 2], lambda sim: bytes([harness.END]) in sim.device_bytes()),
    ]
    print(f"stop: first SIGINT to the report's first line, {args.stop_rounds} rounds each")
    worst = 0
    for name, options, ready in states:
        took = [one_stop(args, path, options, ready) for _ in range(args.stop_rounds)]
        worst = max(worst, max(took))
        print(f"  {name:32} median {statistics.median(took) * 1e3:6.1f} ms  worst {max(took) * 1e3:6.1f} ms")
    print(f"  worst of all: {worst * 1e3:.1f} ms (goal <= 100 ms)")


# ---- progress: what drawing it costs --------------------------------------------------------------

def progress_rate(args, path, samples, sim_options, flags):
    """samples/s of one zel-io run, from the start byte to the last measurement (the device's side)."""
    with harness.Sim("--idle-exit", 30, *sim_options) as sim:
        run_measured([args.zel_io, sim.device, *flags], stdin_path=path, stdout_path=args.table_path)
        if sim.wait(timeout=30) != 0:
            raise SystemExit(f"zel-sim saw a violation: {sim.stderr}")
        start, last = exchange_span(sim.transcript())
    return samples / ((last - start) / 1e6)


def bench_progress(args, tmp):
    print(f"progress: --progress beside without, {args.rounds} rounds each after one to warm up, alternating")
    for title, samples, sim_options in ((f"{args.progress_samples} samples, instant device", args.progress_samples, ()),
                                        (f"{args.paced_samples} samples paced at 48,000 samples/s",
                                         args.paced_samples, ("--rate", 48000))):
        path = os.path.join(tmp, f"progress-{samples}.txt")
        write_samples(path, samples)
        rates = {"without": [], "with": []}
        for round in range(args.rounds + 1):
            for name, flags in (("without", ()), ("with", ("--progress",))):
                rate = progress_rate(args, path, samples, sim_options, flags)
                if round > 0:
                    rates[name].append(rate)
        os.unlink(path)
        ratio = statistics.median(rates["with"]) / statistics.median(rates["without"])
        print(f"  {title}:")
        for name, values in rates.items():
            print(f"    {name:7} median {statistics.median(values):12,.0f} samples/s "
                  f"(rounds: {', '.join(f'{r:,.0f}' for r in values)})")
        print(f"    with / without: {ratio:.3f} (goal >= 0.95)")


# ---- report: from the device's end to the complete table -----------------------------------------

class TranscriptTail:
    """Follows a running zel-sim's transcript as it grows: the moment (this process's clock) the
    device's end byte appears in it."""

    def __init__(self, path):
        self._f = open(path)
        self._rest = ""

    def close(self):
        self._f.close()

    def end_byte_sent(self):
        self._rest += self._f.read()
        *lines, self._rest = self._rest.split("\n")
        return any(len(p) == 4 and p[1] == "<" and harness.END in bytes.fromhex(p[3])
                   for p in (line.split() for line in lines))


def end_to_table(args, path, samples, sim_options, table_bytes=None):
    """Seconds from the moment the device's end byte shows in its transcript to the moment the
    --out file holds the whole table (negative when the table was complete first), both seen by
    one loop on this process's clock; and the table's size."""
    blocks = -(-samples // harness.BLOCK_SAMPLES)
    out = args.table_path
    if os.path.exists(out):
        os.unlink(out)  # the last run's table is no sign of this one's
    with harness.Sim("--idle-exit", 60, "--blocks", blocks, *sim_options) as sim:
        with harness.start_zel([sim.device, "--out", out], stdin=path, stdout=subprocess.DEVNULL) as p:
            harness.wait_until(lambda: os.path.exists(sim.transcript_path), 10, "the transcript")
            tail = TranscriptTail(sim.transcript_path)
            ended = complete = None
            try:
                while ended is None or (complete is None and table_bytes is not None):
                    now = time.monotonic()
                    if ended is None and tail.end_byte_sent():
                        ended = now
                    if complete is None and table_bytes is not None and os.path.exists(out) \
                            and os.path.getsize(out) >= table_bytes:
                        complete = now
                    if p.proc.poll() is not None and complete is None:
                        # Ended: the file has what it will ever have, so one last look at it.
                        if ended is not None and table_bytes is not None and os.path.getsize(out) >= table_bytes:
                            complete = now
                            continue
                        what = "the device's end byte" if ended is None else "the whole table"
                        raise SystemExit(f"zel-io ended before {what}:\n" + "\n".join(p.stderr_lines))
                    time.sleep(0.0002)
            finally:
                tail.close()
            result = p.wait(timeout=120)
        if result.status != 0 or sim.wait(timeout=30) != 0:
            raise SystemExit(f"run failed ({result.status}): {result.stderr_text} {sim.stderr}")
    return (complete - ended) if complete is not None else None, os.path.getsize(out)


def bench_report(args, tmp):
    print("report: the device's end byte to the complete table in the --out file, median of "
          f"{args.report_rounds} rounds (the first round of each size also finds the table's size)")
    cases = [("instant", ()), ("paced 480 kS/s", ("--rate", 480000)), ("paced 48 kS/s", ("--rate", 48000))]
    # A tenth of --samples, --samples and five times it: 100 k, 1 M and 5 M by default.
    for n in (args.samples // 10, args.samples, 5 * args.samples):
        path = os.path.join(tmp, f"report-{n}.txt")
        write_samples(path, n)
        _, size = end_to_table(args, path, n, ())
        for name, options in cases:
            if name == "paced 48 kS/s" and n > args.samples:
                continue  # 104 s a round
            took = [end_to_table(args, path, n, options, size)[0] for _ in range(args.report_rounds)]
            print(f"  {n:>9,} samples, {name:15} median {statistics.median(took) * 1e3:8.1f} ms  "
                  f"worst {max(took) * 1e3:8.1f} ms")
        os.unlink(path)


def bench_ctrlc(args, tmp):
    n = 10 * args.samples
    path = os.path.join(tmp, "ctrlc.txt")
    write_samples(path, n)
    took = []
    for _ in range(args.report_rounds):
        if os.path.exists(args.table_path):
            os.unlink(args.table_path)
        with harness.Sim("--idle-exit", 60, "--rate", 480000, transcript=False) as sim:
            with harness.start_zel([sim.device, "--out", args.table_path], stdin=path,
                                   stdout=subprocess.DEVNULL) as p:
                # 10 % of the run: the progress of the table in the file, which follows the device.
                rows_at_10 = n // 10
                harness.wait_until(lambda: os.path.exists(args.table_path)
                                   and os.path.getsize(args.table_path) > 25 * rows_at_10, 120, "10 % of the run",
                                   every=0.005)
                t0 = time.monotonic()
                p.interrupt()
                result = p.wait(timeout=120)
                took.append(time.monotonic() - t0)
            if result.status != 0:
                raise SystemExit(f"zel-io ended with {result.status}:\n{result.stderr_text}")
    os.unlink(path)
    print(f"ctrlc: SIGINT at 10 % of a {n:,}-sample run paced at 480,000 samples/s to the process's end, "
          f"table to a file: median {statistics.median(took):.2f} s, worst {max(took):.2f} s "
          f"({args.report_rounds} rounds; goal <= 1 s)")


# ---- whole: a whole run beside the Python reference host ----------------------------------------

REFERENCE_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_host.py")
DEMO_SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sine.txt")


def whole_run(args, host, samples_path, table_path):
    """Wall seconds of one whole run of host against a fresh instant sim, the table into table_path."""
    # No transcript: writing it would weigh on the device, not on the hosts.
    with harness.Sim("--idle-exit", 30, transcript=False) as sim:
        if host == "zel-io":
            _, wall, _ = run_measured([args.zel_io, sim.device, "--in", samples_path, "--out", table_path])
        else:
            _, wall, _ = run_measured([sys.executable, REFERENCE_HOST, sim.device], stdin_path=samples_path,
                                      stdout_path=table_path)
        if sim.wait(timeout=30) != 0:
            raise SystemExit(f"zel-sim saw a violation by {host}: {sim.stderr}")
    return wall


def same_tables(a, b, what):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        if fa.read() != fb.read():
            raise SystemExit(f"whole: the reference host's table differs from zel-io's ({what})")


def bench_whole(args, tmp):
    tables = {host: os.path.join(tmp, f"whole-{host}.csv") for host in ("zel-io", "reference")}
    for host in tables:
        whole_run(args, host, DEMO_SAMPLES, tables[host])
    same_tables(tables["zel-io"], tables["reference"], "demo samples")
    n = args.samples
    path = os.path.join(tmp, "whole.txt")
    write_samples(path, n)
    walls = {host: [] for host in tables}
    # The first round warms the page cache and the pty layer, and is not counted.
    for round in range(args.rounds + 1):
        for host in tables:
            wall = whole_run(args, host, path, tables[host])
            if round > 0:
                walls[host].append(wall)
        same_tables(tables["zel-io"], tables["reference"], f"{n} samples")
    os.unlink(path)
    zel, ref = statistics.median(walls["zel-io"]), statistics.median(walls["reference"])
    print(f"whole: a {n}-sample run, instant device, start to exit, table to a file, {args.rounds} rounds "
          f"alternating after one to warm up; tables the same bytes")
    for host, values in walls.items():
        print(f"  {host:9} median {statistics.median(values):7.3f} s "
              f"(rounds: {', '.join(f'{w:.3f}' for w in values)})")
    print(f"  reference / zel-io: {ref / zel:.1f}x (goal >= 4x)")


# Figures that take runs of their own, in the order they are taken. ceiling, latency and cpu share
# theirs, so they stand apart in main.
SHARED_RUNS = ("ceiling", "latency", "cpu")
FIGURES = {"memory": bench_memory, "usb": bench_usb_latency, "stop": bench_stop, "progress": bench_progress,
           "report": bench_report, "ctrlc": bench_ctrlc, "whole": bench_whole}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the build directory (zel-io, zel-sim, bare-host)")
    ap.add_argument("--only", default=",".join(SHARED_RUNS + tuple(FIGURES)))
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--paced-samples", type=int, default=240_000, help="5 s at 48,000 samples/s")
    ap.add_argument("--memory-samples", default="1000000,10000000,50000000",
                    help="the run sizes of the memory figure, comma-separated")
    ap.add_argument("--usb-rounds", type=int, default=3, help="rounds of each timer in the usb figures")
    ap.add_argument("--stop-rounds", type=int, default=5)
    ap.add_argument("--progress-samples", type=int, help="default: ten times --samples, 10,000,000")
    ap.add_argument("--report-rounds", type=int, default=3)
    args = ap.parse_args()
    if args.progress_samples is None:
        args.progress_samples = 10 * args.samples
    build = os.path.abspath(args.build)
    args.zel_io = os.path.join(build, "zel-io")
    args.bare_host = os.path.join(build, "bare-host")
    os.environ["ZEL_SIM"] = os.path.join(build, "zel-sim")
    os.environ["ZEL_IO"] = args.zel_io
    for tool in (args.zel_io, args.bare_host, os.environ["ZEL_SIM"]):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"not built: {tool}")
    only = set(args.only.split(","))
    unknown = only - set(SHARED_RUNS) - set(FIGURES)
    if unknown:
        raise SystemExit(f"--only: no such figures: {', '.join(sorted(unknown))}")
    with tempfile.TemporaryDirectory(prefix="zel-bench-") as tmp:
        args.table_path = os.path.join(tmp, "table.csv")
        instant_lat = None
        if "ceiling" in only or "latency" in only:
            instant_lat = bench_ceiling(args, tmp)
        if "latency" in only or "cpu" in only:
            paced_lat, cpu = bench_paced(args, tmp)
            if "latency" in only:
                print_latencies(f"latency, mark to the block it asks for, instant device ({args.samples} samples):",
                                instant_lat)
                print_latencies(f"latency, paced at 48,000 samples/s ({args.paced_samples} samples):", paced_lat)
            if "cpu" in only:
                print(f"cpu: {args.paced_samples} samples paced at 48,000 samples/s")
                for host, (seconds, wall) in cpu.items():
                    print(f"  {host:9} {seconds:6.2f} CPU s in {wall:5.2f} s: {seconds / wall:.2f} CPU s per s")
        for name, run in FIGURES.items():
            if name in only:
                run(args, tmp)


if __name__ == "__main__":
    main()
