#!/usr/bin/env python3
"""What random faults of the line do to the table: zel-io against zel-sim with bits flipped in the
device's answers (--flip) or packets of an emulated USB adapter lost (--lose-packets), over several
seeds. Run by hand:

  python3 bench/faults_bench.py --zel-io build/zel-io --zel-sim build/zel-sim
  python3 bench/faults_bench.py --zel-io OLD/zel-io --zel-sim build/zel-sim   # another receiver

The two binaries are given apart, so that one zel-sim (whose faults are the same for a seed) can
weigh two receivers. Each case plays the same samples (--samples, 1,000,000 by default; the device
echoes them) once for every seed (0 to --seeds - 1) and counts the rows of the tables:

  right     both values are the sample's
  -1        a value is missing (the table says so)
  wrong     both values present, and not the sample's: a measurement in another sample's row, or a
            value damaged on the line, which no rule can see (the protocol has no check sum)

and the faults zel-sim made, from the line it writes at its end. A flip into ")" (the end byte) is
counted apart: the receiver does not store it, so the rest of its block lands one byte early. The
wrong rows of the blocks that hold such a flip are found from zel-sim's transcript and counted with
those flips; the other wrong rows are counted with the other flips. "per fault" divides them.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
ANSWER_BYTES = 4000
BLOCK_SAMPLES = 1000
MARK, END = ord("@"), ord(")")

FLIPS = re.compile(r'zel-sim: bit flips: (\d+) \(into a letter (\d+), into "@" (\d+), into "\)" (\d+), '
                   r'into another byte (\d+); in a block mark (\d+)\)')
LOSSES = re.compile(r"zel-sim: packets lost: (\d+) of (\d+) \((\d+) bytes\)")

CASES = {
    "flip 1e-6": ["--flip", "1e-6"],
    "flip 1e-5": ["--flip", "1e-5"],
    "lose-packets 1e-4": ["--usb-latency", "1", "--lose-packets", "1e-4"],
}


def encode(values):
    return b"".join(bytes((ALPHABET[v >> 6], ALPHABET[v & 63])) for v in values)


def device_stream(transcript_path):
    """The bytes zel-sim sent, in order, from its transcript."""
    out = bytearray()
    with open(transcript_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[1] == "<":
                out += bytes.fromhex(parts[3])
    return bytes(out)


def end_byte_blocks(sent, expected):
    """The blocks whose answer holds a flip into ")": flips change no length, so the device's bytes
    line up with the answers it would have sent without them, block after block."""
    blocks = set()
    n = min(len(sent), len(expected))
    if len(sent) <= len(expected) and sent.endswith(b")"):
        n = min(n, len(sent) - 1)  # the end byte itself, sent early when fewer blocks were asked for
    for i in range(n):
        if sent[i] != expected[i] and sent[i] == END:
            blocks.add(i // (ANSWER_BYTES + 1))
    return blocks


def run_once(args, options, seed, samples_path, values, expected, folder):
    table_path = os.path.join(folder, "table.csv")
    transcript = os.path.join(folder, "transcript.txt")
    blocks = len(values) // BLOCK_SAMPLES
    sim = subprocess.Popen([args.zel_sim, "--blocks", str(blocks), "--seed", str(seed), "--transcript", transcript,
                            *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = sim.stdout.readline().decode().strip()
    started = time.monotonic()
    zel = subprocess.run([args.zel_io, port, "--in", samples_path, "--out", table_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    took = time.monotonic() - started
    try:
        _, sim_err = sim.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        sim.kill()
        _, sim_err = sim.communicate()
    sim_err = sim_err.decode(errors="replace")
    log = zel.stderr.decode(errors="replace")
    if zel.returncode != 0:
        raise SystemExit(f"zel-io ended with status {zel.returncode} (seed {seed}, {options}):\n{log[-2000:]}")

    r = {"runs": 1, "rows": 0, "right": 0, "missing": 0, "wrong": 0, "wrong_end": 0, "flips": 0, "into_end": 0,
         "into_mark": 0, "marks_hit": 0, "packets": 0, "lost": 0, "violations": int(sim.returncode == 2),
         "premature": int("Premature stop" in log), "seconds": took}
    m = FLIPS.search(sim_err)
    if m:
        flips, _, into_mark, into_end, _, marks_hit = map(int, m.groups())
        r.update(flips=flips, into_end=into_end, into_mark=into_mark, marks_hit=marks_hit)
    m = LOSSES.search(sim_err)
    if m:
        r.update(lost=int(m.group(1)), packets=int(m.group(2)))
    damaged = end_byte_blocks(device_stream(transcript), expected) if r["into_end"] else set()

    with open(table_path, "rb") as f:
        lines = f.read().split(b"\n")
    for i, line in enumerate(lines[1:-1]):
        _, _, a, b = line.split(b",")
        a, b = int(a), int(b)
        r["rows"] += 1
        if a == -1 or b == -1:
            r["missing"] += 1
        elif a == values[i] and b == values[i]:
            r["right"] += 1
        elif i // BLOCK_SAMPLES in damaged:
            r["wrong_end"] += 1
        else:
            r["wrong"] += 1
    if r["rows"] != len(values):
        raise SystemExit(f"the table has {r['rows']} rows, not {len(values)} (seed {seed}, {options})")
    return r


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--zel-io", required=True, help="the zel-io binary whose receiver is weighed")
    p.add_argument("--zel-sim", required=True, help="the zel-sim binary that makes the faults")
    p.add_argument("--samples", type=int, default=1_000_000, help="samples per run (a multiple of 1000)")
    p.add_argument("--seeds", type=int, default=10, help="runs per case, seeds 0 to SEEDS - 1")
    p.add_argument("--only", default=",".join(CASES), help="cases, comma-separated: " + ", ".join(CASES))
    args = p.parse_args()
    if args.samples <= 0 or args.samples % BLOCK_SAMPLES:
        p.error("--samples must be a positive multiple of 1000")
    cases = [c.strip() for c in args.only.split(",") if c.strip()]
    for c in cases:
        if c not in CASES:
            p.error(f"unknown case {c!r}; the cases are: {', '.join(CASES)}")

    rng = random.Random(1)
    values = [rng.randrange(4096) for _ in range(args.samples)]
    enc = encode(values)
    expected = b"".join(b"".join(enc[i:i + 2] * 2 for i in range(k, k + 2 * BLOCK_SAMPLES, 2)) + b"@"
                        for k in range(0, len(enc), 2 * BLOCK_SAMPLES)) + b")"
    print(f"zel-io {args.zel_io}, zel-sim {args.zel_sim}: {args.samples} samples, seeds 0 to {args.seeds - 1}",
          flush=True)
    print("| Case | Rows | Right | -1 | Wrong | Flips (into `)`, into `@`, on a mark) | Wrong per flip "
          "| Wrong in blocks of a flip into `)`, per such flip | Packets lost (of) | Wrong per packet "
          "| Premature stops | zel-sim violations | s per run |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    with tempfile.TemporaryDirectory(prefix="faults-bench-") as folder:
        samples_path = os.path.join(folder, "samples.txt")
        with open(samples_path, "w") as f:
            f.write("Value\n" + "".join(f"{v}\n" for v in values))
        for case in cases:
            total = {}
            for seed in range(args.seeds):
                r = run_once(args, CASES[case], seed, samples_path, values, expected, folder)
                for k, v in r.items():
                    total[k] = total.get(k, 0) + v
            t = total
            other_flips = t["flips"] - t["into_end"]
            flipping, losing = "--flip" in CASES[case], "--lose-packets" in CASES[case]
            flips = f"{t['flips']} ({t['into_end']}, {t['into_mark']}, {t['marks_hit']})" if flipping else "-"
            packets = f"{t['lost']} ({t['packets']})" if losing else "-"
            per_packet = ratio(t["wrong"] + t["wrong_end"], t["lost"]) if losing else "-"
            per_flip = ratio(t["wrong"], other_flips) if flipping else "-"
            per_end = f"{t['wrong_end']}, {ratio(t['wrong_end'], t['into_end'])}" if t["into_end"] else "-"
            print(f"| {case} | {t['rows']} | {t['right']} | {t['missing']} | {t['wrong'] + t['wrong_end']} "
                  f"| {flips} | {per_flip} | {per_end} | {packets} | {per_packet} | {t['premature']} "
                  f"| {t['violations']} | {t['seconds'] / t['runs']:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
