#!/usr/bin/env python3
"""`zel-io plot` over a generated result table, beside `wc -l` on the same file, in the same run:

  python3 bench/plot_bench.py --build build           # 10,000,000 rows; peak RSS at 1 M and 10 M rows
  python3 bench/plot_bench.py --build build --smoke   # 10,000 rows, one round: it runs and its image is small

Figures:
  throughput  MB/s of the table through `zel-io plot` (to /dev/null) and through `wc -l`, medians of
              alternating rounds, both fed through a pipe by `cat` (as a shell pipeline feeds them) and
              both with standard input redirected from the file; goal: the plot at least 0.2 of `wc -l`
  memory      peak RSS of the plot over 1,000,000 and 10,000,000 rows (GNU time); it should not grow
              with the rows
  size        bytes of the SVG at the default width; goal under 1 MB
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time: the peak RSS of the program alone, not of this Python process
HEADER = "TimeMS,Input,Output_1,Output_2\n"


def write_table(path, rows):
    """A table like a run's: TimeMS in steps of 1/48000 s, a slow sine-like triangle, outputs near the
    input, a lost block (-1) every 500,000 rows."""
    with open(path, "w") as f:
        f.write(HEADER)
        chunk = []
        for i in range(rows):
            v = 1000 + abs((i // 7) % 4000 - 2000)
            lost = i % 500_000 < 1000 and i >= 500_000
            out = -1 if lost else v - 3
            chunk.append(f"{i / 48000:.9g},{v},{out},{v + 2}\n")
            if len(chunk) == 200_000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def timed(cmd, stdin_path, stdout_path=os.devnull, pipe=False):
    """Wall seconds of cmd reading stdin_path, directly or through `cat` and a pipe."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        t0 = time.monotonic()
        if pipe:
            cat = subprocess.Popen(["cat"], stdin=fin, stdout=subprocess.PIPE)
            done = subprocess.run(cmd, stdin=cat.stdout, stdout=fout, stderr=subprocess.PIPE)
            cat.stdout.close()
            cat.wait()
        else:
            done = subprocess.run(cmd, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
        wall = time.monotonic() - t0
    if done.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return wall


def peak_rss(zel_io, table):
    if not os.access(TIME, os.X_OK):
        return None
    with tempfile.NamedTemporaryFile() as rss:
        timed([TIME, "-f", "%M", "-o", rss.name, zel_io, "plot"], table)
        with open(rss.name) as f:
            return int(f.read().split()[-1]) * 1024  # KiB


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the build directory holding zel-io")
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--memory-rows", default="1000000,10000000", help="row counts whose peak RSS is given")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--smoke", action="store_true", help="10,000 rows, one round, no memory figures")
    args = ap.parse_args()
    zel_io = os.path.join(args.build, "zel-io")
    if args.smoke:
        args.rows, args.rounds, args.memory_rows = 10_000, 1, ""

    with tempfile.TemporaryDirectory() as tmp:
        table = os.path.join(tmp, "table.csv")
        t0 = time.monotonic()
        write_table(table, args.rows)
        size = os.path.getsize(table)
        print(f"table: {args.rows} rows, {size / 1e6:.1f} MB (generated in {time.monotonic() - t0:.1f} s)")

        svg = os.path.join(tmp, "table.svg")
        timed([zel_io, "plot"], table, svg)  # also warms the page cache
        svg_size = os.path.getsize(svg)
        print(f"size: {svg_size} bytes of SVG (goal < 1,000,000)")
        if svg_size >= 1_000_000:
            sys.exit("the image is too large")

        for pipe in (True, False):
            plot, wc = [], []
            for _ in range(args.rounds):
                wc.append(timed(["wc", "-l"], table, pipe=pipe))
                plot.append(timed([zel_io, "plot"], table, pipe=pipe))
            p, w = statistics.median(plot), statistics.median(wc)
            how = "through a pipe" if pipe else "from the file "
            print(f"throughput {how}: plot {size / p / 1e6:.0f} MB/s ({args.rows / p / 1e6:.1f} M rows/s), "
                  f"wc -l {size / w / 1e6:.0f} MB/s; ratio {w / p:.2f} (goal >= 0.2), medians of {args.rounds}")

        for rows in [int(r) for r in args.memory_rows.split(",") if r]:
            path = table
            if rows != args.rows:
                path = os.path.join(tmp, f"memory-{rows}.csv")
                write_table(path, rows)
            peak = peak_rss(zel_io, path)
            if peak is None:
                print(f"memory: skipped, needs {TIME} (Debian package time)")
                break
            print(f"memory: {rows:>10} rows: peak RSS {peak / 2**20:.1f} MiB")
            if path != table:
                os.unlink(path)


if __name__ == "__main__":
    main()
