"""Runs a script can trust: --device-timeout ends a run whose device has gone silent, --fail-on-loss
makes a damaged run fail, and --summary leaves a record of the run in a file; the manual's batch script
tells a clean run from a damaged one by both."""

import json
import os
import shlex
import pty
import re
import subprocess
import threading
import time
import tty
import unittest

import harness
from harness import (BLOCK_BYTES, OPENING, START, STOP, Sim, encode_samples, expected_table, filled,
                     read_pipe_to_end, run_zel, start_zel, time_limit, wait_until)

BANNER_LINES = 2
AHEAD = 6  # blocks sent before the start byte
SUMMARY_KEYS = ["status", "reported", "stopped_early", "timed_out", "samples", "rows", "measured_rows",
                "unmeasured_rows", "bytes_lost", "loss_lines", "marks_missing", "strays_taken_back", "seconds",
                "samples_per_second", "version"]


def values_of(n):
    return [(11 + 53 * i) % 4096 for i in range(n)]


def wire(values, blocks_sent):
    """The host's bytes when the device asked for blocks_sent blocks in all, then the stop sequence."""
    enc = encode_samples(filled(values))[:blocks_sent * BLOCK_BYTES]
    ahead = AHEAD * BLOCK_BYTES
    return OPENING + enc[:ahead] + START + enc[ahead:] + STOP


def all_unmeasured(values):
    return harness.table(values, [(-1, -1)] * len(filled(values)))


def read_summary(path):
    with open(path, "rb") as f:
        raw = f.read()
    # One object on one line, with its line feed.
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1, raw
    obj = json.loads(raw)
    assert list(obj) == SUMMARY_KEYS, list(obj)
    return obj


class QuietAfter:
    """A device on a pty of its own: answers the first `blocks` blocks as zel-sim would (each sample
    echoed in both values, then a mark), then sends nothing more while it goes on reading."""

    def __init__(self, blocks):
        self.blocks = blocks
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.host = b""
        self.last_answer = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._play, daemon=True)
        self._thread.start()

    def _play(self):
        answered = 0
        while not self._done.is_set():
            try:
                data = os.read(self.master, 65536)
            except OSError:  # the host closed the port
                return
            if not data:
                return
            self.host += data
            if STOP in self.host[len(OPENING):]:
                return
            begin = self.host.find(START)
            if begin < 0:
                continue
            blocks = self.host[len(OPENING):begin] + self.host[begin + 1:]
            while answered < self.blocks and len(blocks) >= (answered + 1) * BLOCK_BYTES:
                block = blocks[answered * BLOCK_BYTES:(answered + 1) * BLOCK_BYTES]
                answer = b"".join(block[i:i + 2] * 2 for i in range(0, BLOCK_BYTES, 2)) + b"@"
                os.write(self.master, answer)
                self.last_answer = time.monotonic()
                answered += 1

    def close(self):
        self._done.set()
        for fd in (self.slave, self.master):
            try:
                os.close(fd)
            except OSError:
                pass
        self._thread.join(timeout=5)


@unittest.skipIf(harness.WINDOWS, "the pty devices and the signals are POSIX's; test_windows.py runs Wine's")
class DeviceTimeoutTest(harness.SamplesCase):
    @time_limit(60)
    def test_a_silent_device_ends_the_run_after_the_time_out(self):
        values = values_of(9000)
        summary = os.path.join(self._dir.name, "run.json")
        with Sim("--silent") as sim:
            result = run_zel([sim.device, "--in", self.samples_file(values), "--device-timeout", "1.5", "--progress",
                              "--summary", summary], timeout=20)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertEqual(result.status, 1, result.stderr_text)
        log = result.log[BANNER_LINES:]
        self.assertEqual(log, ["Sending 18000 bytes...", "No byte from the device for 1.5 s",
                               "Exchange took 1.5 s: 0 of 9000 samples measured (0 samples/s)",
                               "Premature stop at 0 of 36000", "Measure count: 9000", "Cleaning up..."])
        self.assertGreaterEqual(result.duration, 1.5)
        self.assertEqual(result.stdout, all_unmeasured(values))
        self.assertEqual(host, wire(values, AHEAD), "the device did not get its first blocks and stop sequence")
        s = read_summary(summary)
        self.assertEqual((s["status"], s["reported"], s["timed_out"], s["stopped_early"]), (1, True, True, False))
        self.assertGreaterEqual(s["seconds"], 1.5)
        self.assertLess(s["seconds"], 3)

    @time_limit(60)
    def test_a_device_that_goes_silent_after_three_blocks(self):
        values = values_of(12_000)
        device = QuietAfter(3)
        try:
            result = run_zel([device.path, "--in", self.samples_file(values), "--device-timeout", "1",
                              "--fail-on-loss"], timeout=20)
            ended = time.monotonic()
            wait_until(lambda: device.host.endswith(STOP), 5, "the stop sequence")
        finally:
            device.close()
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(result.log[BANNER_LINES:], [
            "Sending 24000 bytes...", "No byte from the device for 1 s", "Premature stop at 12000 of 48000",
            "Measure count: 12000", "Loss in this run: 9000 of 12000 rows have no measurement", "Cleaning up..."])
        # The clock ran from the last answer, not from the start byte.
        self.assertGreaterEqual(ended - device.last_answer, 1.0)
        pairs = [(v, v) for v in values[:3000]] + [(-1, -1)] * 9000
        self.assertEqual(result.stdout, harness.table(values, pairs))
        # Each of the three marks asked for one more block.
        self.assertEqual(device.host, wire(values, AHEAD + 3))

    @time_limit(60)
    def test_a_device_that_answers_within_the_time_out_is_waited_for(self):
        cases = [
            # 4000 samples at 4000 a second: a byte every quarter millisecond, a run of a second.
            ("slow", ["--rate", 4000], values_of(4000), 0, expected_table(values_of(4000))),
            # After the end byte the clock is off: the second of silence that follows it ends the run,
            # however short the time-out.
            ("end byte, then silence", ["--early-end", 0], values_of(3000), 0, None),
        ]
        for name, options, values, status, table in cases:
            with self.subTest(name):
                with Sim(*options) as sim:
                    result = run_zel([sim.device, "--in", self.samples_file(values), "--device-timeout", "0.5"],
                                     timeout=20)
                    self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
                    host = sim.host_bytes()
                self.assertEqual(result.status, status, result.stderr_text)
                # Every block went out ahead of the start byte, and the stop sequence after them.
                self.assertEqual(host, wire(values, len(filled(values)) // 1000))
                self.assertFalse([m for m in result.log if m.startswith("No byte from the device")], result.log)
                self.assertEqual(result.log[-1], "Cleaning up...")
                if table is not None:
                    self.assertEqual(result.stdout, table)
                else:
                    self.assertGreaterEqual(result.duration, 1.0)
                    self.assertIn("Premature stop at 4000 of 12000", result.log)

    @time_limit(60)
    def test_a_stop_after_the_time_out_is_a_first_stop(self):
        # The report goes into a pipe nobody reads yet, so the run is still there when the interrupt comes.
        values = values_of(200_000)
        out_r, out_w = os.pipe()
        try:
            with Sim("--silent") as sim:
                with start_zel([sim.device, "--in", self.samples_file(values), "--device-timeout", "0.5"],
                               stdout=out_w) as p:
                    os.close(out_w)
                    out_w = None
                    p.wait_for_line("Measure count:")
                    p.interrupt()
                    p.wait_for_line("Stopping...")
                    table = read_pipe_to_end(out_r, 20)
                    result = p.wait(timeout=10)
                self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        finally:
            os.close(out_r)
            if out_w is not None:
                os.close(out_w)
        self.assertEqual(result.status, 1, result.stderr_text)
        log = result.log[BANNER_LINES:]
        self.assertEqual(log[:2], ["Sending 400000 bytes...", "No byte from the device for 0.5 s"])
        self.assertEqual(log.count("Stopping..."), 1)
        self.assertEqual(log[-1], "Cleaning up...")
        self.assertEqual(table, all_unmeasured(values))

    @time_limit(60)
    def test_a_device_that_stops_reading_is_not_silent(self):
        # It takes the first blocks and the start byte, then nothing, but asks for a block once a
        # millisecond: its marks keep winding the clock back, and only a stop ends the run.
        values = values_of(60_000)
        with Sim("--stop-reading", len(OPENING) + AHEAD * BLOCK_BYTES + 1) as sim:
            with start_zel([sim.device, "--in", self.samples_file(values), "--device-timeout", "0.5"]) as p:
                wait_until(lambda: sim.device_bytes().count(b"@") >= 20, 10, "20 marks")
                time.sleep(1.5)  # three times the time-out
                self.assertIsNone(p.proc.poll(), "the run ended by itself")
                p.interrupt()
                result = p.wait(timeout=10)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertFalse([m for m in result.log if m.startswith("No byte from the device")], result.log)
        self.assertIn("Stopping...", result.log)

    def test_refused_values_open_nothing(self):
        out = os.path.join(self._dir.name, "table.csv")
        with open(out, "wb") as f:
            f.write(b"older table")
        with Sim() as sim:
            for value, message in [(None, "Option --device-timeout needs a number"),
                                   ("0x10", "Option --device-timeout needs a number of seconds from 0.5 to 86400"),
                                   ("inf", "Option --device-timeout needs a number of seconds from 0.5 to 86400"),
                                   ("1s", "Option --device-timeout needs a number of seconds from 0.5 to 86400"),
                                   ("0.4", "Option --device-timeout needs a number of seconds from 0.5 to 86400")]:
                with self.subTest(value):
                    args = [sim.device, "--in", "no-such-file.txt", "--out", out, "--device-timeout"]
                    result = run_zel(args + ([value] if value else []), timeout=10)
                    self.assertEqual((result.status, result.log[BANNER_LINES:]), (1, [message]))
            self.assertEqual(sim.host_bytes(), b"", "the port was opened")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"older table")


@unittest.skipIf(harness.WINDOWS, "runs against zel-sim's pty directly")
class FailOnLossTest(harness.SamplesCase):
    @time_limit(120)
    def test_every_kind_of_loss_fails_the_run(self):
        values = values_of(10_000)
        rows = len(values)
        cases = [
            # name, zel-sim's options, the loss line's count of rows without a measurement
            ("clean", [], None),
            ("dropped bytes", ["--drop", "2:10"], 3),
            ("a surplus, every row measured", ["--add", "2:3"], 0),
            ("a lost mark, its rows restored by the next mark", ["--no-mark", "2"], 0),
            ("a stray mark", ["--stray-mark", "3"], 1000),
        ]
        for name, options, missing in cases:
            with self.subTest(name):
                for fail_on_loss in (False, True):
                    with Sim(*options) as sim:
                        args = [sim.device, "--in", self.samples_file(values)]
                        result = run_zel(args + (["--fail-on-loss"] if fail_on_loss else []), timeout=20)
                        self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
                    lines = [m for m in result.log if m.startswith("Loss in this run")]
                    if missing is None or not fail_on_loss:
                        # Without the option nothing changes, and a clean run logs nothing new.
                        self.assertEqual((result.status, lines), (0, []), result.stderr_text)
                        continue
                    self.assertEqual(result.status, 1, result.stderr_text)
                    self.assertEqual(lines, [f"Loss in this run: {missing} of {rows} rows have no measurement"])
                    self.assertEqual(result.log[-2:], [lines[0], "Cleaning up..."])
                    rows_with_gaps = [r for r in result.stdout.split(b"\n")[1:] if b",-1" in r]
                    self.assertEqual(len(rows_with_gaps), missing)

    @time_limit(60)
    def test_a_first_stop_leaves_rows_unmeasured_and_fails(self):
        values = values_of(9000)
        summary = os.path.join(self._dir.name, "run.json")
        with Sim("--silent") as sim:
            with start_zel([sim.device, "--in", self.samples_file(values), "--fail-on-loss", "--summary",
                            summary]) as p:
                wait_until(lambda: START in sim.host_bytes(), 10, "the start byte")
                p.interrupt()
                result = p.wait(timeout=10)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(result.log[BANNER_LINES:], [
            "Sending 18000 bytes...", "Stopping...", "Premature stop at 0 of 36000", "Measure count: 9000",
            "Loss in this run: 9000 of 9000 rows have no measurement", "Cleaning up..."])
        s = read_summary(summary)
        self.assertEqual((s["status"], s["stopped_early"], s["timed_out"], s["unmeasured_rows"]), (1, True, False, 9000))


@unittest.skipIf(harness.WINDOWS, "runs against zel-sim's pty directly")
class SummaryTest(harness.SamplesCase):
    def path(self, name):
        return os.path.join(self._dir.name, name)

    @time_limit(60)
    def test_the_record_of_a_complete_and_a_damaged_run(self):
        values = values_of(2500)  # filled up to 3000 rows
        version = run_zel(["--version"], timeout=10).stdout_text.strip()[len("zel-io "):]
        for name, options, want in [
            ("complete", [], dict(status=0, measured_rows=3000, unmeasured_rows=0, bytes_lost=0, loss_lines=0)),
            ("dropped", ["--drop", "1:10"], dict(status=0, measured_rows=2997, unmeasured_rows=3, bytes_lost=10,
                                                 loss_lines=1)),
            ("surplus", ["--add", "1:3"], dict(status=0, measured_rows=3000, unmeasured_rows=0, bytes_lost=0,
                                               loss_lines=1)),
        ]:
            with self.subTest(name):
                summary = self.path(f"{name}.json")
                with Sim(*options) as sim:
                    result = run_zel([sim.device, "--in", self.samples_file(values), "--summary", summary],
                                     timeout=20)
                    self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
                self.assertEqual(result.status, want["status"], result.stderr_text)
                s = read_summary(summary)
                self.assertEqual({k: s[k] for k in want}, want)
                self.assertEqual((s["reported"], s["stopped_early"], s["timed_out"]), (True, False, False))
                self.assertEqual((s["samples"], s["rows"], s["marks_missing"], s["strays_taken_back"]), (2500, 3000, 0, 0))
                self.assertEqual(s["version"], version)
                for key in SUMMARY_KEYS:
                    kind = float if key == "seconds" else bool if key in SUMMARY_KEYS[1:4] else str if key == "version" else int
                    self.assertIs(type(s[key]), kind, key)
                # An instant device's run takes well under a millisecond: its rate is still told.
                self.assertGreater(s["samples_per_second"], 0)
                # No name of a file or a device in it.
                with open(summary, encoding="utf-8") as f:
                    raw = f.read()
                self.assertNotIn(self._dir.name, raw)
                self.assertNotIn(sim.device, raw)

    def test_a_run_that_fails_before_the_exchange_writes_its_record(self):
        summary = self.path("run.json")
        empty = self.path("empty.txt")
        open(empty, "wb").close()
        with Sim() as sim:
            cases = [
                ("Nothing to play", [sim.device, "--in", empty]),
                ("Device open failed", [self.path("no-such-port"), "--in", empty]),
                ("Cannot open input", [sim.device, "--in", self.path("no-such-file.txt")]),
            ]
            for start, args in cases:
                with self.subTest(start):
                    with open(summary, "w") as f:
                        f.write("earlier\n")
                    result = run_zel(args + ["--summary", summary], timeout=10)
                    self.assertEqual(result.status, 1, result.stderr_text)
                    self.assertTrue(result.log[-1].startswith(start), result.log)
                    s = read_summary(summary)
                    self.assertEqual(s["status"], 1)
                    self.assertEqual([s[k] for k in SUMMARY_KEYS[1:4]], [False, False, False])
                    self.assertEqual([s[k] for k in SUMMARY_KEYS[4:14]], [0] * 10)

    def test_a_refused_line_or_summary_file_writes_none(self):
        summary = self.path("run.json")
        samples = self.samples_file(values_of(10))
        out = self.path("table.csv")
        with open(out, "wb") as f:
            f.write(b"older table")
        os.symlink(out, self.path("link-to-table.csv"))
        with Sim() as sim:
            port_link = self.path("port-link")
            os.symlink(sim.path, port_link)
            cases = [
                ([sim.device, "--bogus", "--summary", summary], "Unknown option --bogus; see zel-io --help"),
                ([sim.device, "--device-timeout", "x", "--summary", summary],
                 "Option --device-timeout needs a number of seconds from 0.5 to 86400"),
                ([sim.device, "--in", samples, "--summary", samples], f"Cannot open summary {samples}: it is the input file"),
                ([sim.device, "--out", out, "--summary", self.path("link-to-table.csv")],
                 f"Cannot open summary {self.path('link-to-table.csv')}: it is the output file"),
                ([sim.device, "--out", self.path("new.csv"), "--summary", self.path("new.csv")],
                 f"Cannot open summary {self.path('new.csv')}: it is the output file"),
                ([sim.device, "--in", samples, "--summary", "/dev/stdout"], "Cannot open summary /dev/stdout: it is the output file"),
                ([sim.device, "--in", samples, "--out", out, "--summary", sim.path],
                 f"Cannot open summary {sim.path}: it is the serial port"),
                ([sim.device, "--in", samples, "--out", out, "--summary", port_link],
                 f"Cannot open summary {port_link}: it is the serial port"),
                ([sim.device, "--in", samples, "--out", out, "--summary", self._dir.name],
                 f"Cannot open summary {self._dir.name}: it is not a regular file"),
            ]
            for args, message in cases:
                with self.subTest(message):
                    result = run_zel(args, timeout=10)
                    self.assertEqual((result.status, result.log[BANNER_LINES:]), (1, [message]))
                    self.assertEqual(result.stdout, b"")
            self.assertEqual(sim.host_bytes(), b"", "the port was opened")
        self.assertFalse(os.path.exists(summary))
        self.assertFalse(os.path.exists(self.path("new.csv")))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"older table")
        with open(samples, "rb") as f:
            self.assertEqual(f.read(), harness.sample_text(values_of(10)))

    @time_limit(30)
    def test_a_link_as_the_file_is_replaced_not_followed(self):
        target = self.path("elsewhere.txt")
        with open(target, "w") as f:
            f.write("kept\n")
        summary = self.path("run.json")
        os.symlink(target, summary)
        with Sim() as sim:
            result = run_zel([sim.device, "--in", self.samples_file(values_of(10)), "--summary", summary], timeout=20)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertFalse(os.path.islink(summary))
        self.assertEqual(read_summary(summary)["status"], 0)
        with open(target) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(sorted(os.listdir(self._dir.name)), ["elsewhere.txt", "run.json", "samples-10.txt"],
                         "a temporary file was left behind")

    @time_limit(30)
    def test_a_summary_that_cannot_be_written(self):
        summary = self.path("no-such-folder/run.json")
        with Sim() as sim:
            result = run_zel([sim.device, "--in", self.samples_file(values_of(10)), "--summary", summary], timeout=20)
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(result.log[-2:], ["Cleaning up...", "Summary write failed: No such file or directory"])
        self.assertEqual(result.stdout, expected_table(values_of(10)))

    @time_limit(60)
    def test_a_second_stop_writes_none(self):
        values = values_of(100_000)
        summary = self.path("run.json")
        with open(summary, "w") as f:
            f.write("earlier\n")
        out_r, out_w = os.pipe()
        try:
            with Sim("--silent") as sim:
                with start_zel([sim.device, "--in", self.samples_file(values), "--summary", summary],
                               stdout=out_w) as p:
                    os.close(out_w)
                    out_w = None
                    wait_until(lambda: START in sim.host_bytes(), 10, "the start byte")
                    p.interrupt()
                    # The report is held up by the pipe nobody reads.
                    p.wait_for_line("Measure count:")
                    p.interrupt()
                    result = p.wait(timeout=10)
                self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        finally:
            os.close(out_r)
            if out_w is not None:
                os.close(out_w)
        self.assertEqual(result.status, 125, result.stderr_text)
        with open(summary) as f:
            self.assertEqual(f.read(), "earlier\n")


def manual_batch_script(source_dir):
    """The batch script of the manual page, as its reader types it."""
    with open(os.path.join(source_dir, "docs", "zel-io.1"), encoding="utf-8") as f:
        page = f.read()
    m = re.search(r'\.SS "A batch script"\n.*?\.EX\n(.*?)\.EE\n', page, re.S)
    assert m, "the manual has no batch script"
    text = m.group(1).replace("\\e", "\\").replace("\\-", "-").replace("\\(aq", "'")
    return "\n".join(line[1:] if line.startswith("\\&") else line for line in text.split("\n"))


@unittest.skipIf(harness.WINDOWS, "a POSIX shell script")
class BatchScriptTest(harness.SamplesCase):
    @time_limit(90)
    def test_the_manuals_script_tells_a_damaged_run_from_a_clean_one(self):
        script = os.path.join(self._dir.name, "batch.sh")
        with open(script, "w") as f:
            f.write(manual_batch_script(os.environ["ZEL_SOURCE_DIR"]))
        bin_dir = os.path.join(self._dir.name, "bin")
        os.mkdir(bin_dir)
        prefix = os.environ.get("ZEL_IO_PREFIX", "")
        if prefix:
            # An emulated build: the script's zel-io is the emulator running it.
            wrapper = os.path.join(bin_dir, "zel-io")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\nexec {prefix} {shlex.quote(os.environ["ZEL_IO"])} "$@"\n')
            os.chmod(wrapper, 0o755)
        else:
            os.symlink(os.environ["ZEL_IO"], os.path.join(bin_dir, "zel-io"))
        outcomes = {}
        for name, options in (("clean", []), ("dropped", ["--drop", "1:10"])):
            samples = os.path.join(self._dir.name, f"{name}.txt")
            with open(samples, "wb") as f:
                f.write(harness.sample_text(values_of(3000)))
            with Sim(*options) as sim:
                env = {**os.environ, "PATH": bin_dir + os.pathsep + os.environ["PATH"], "PORT": sim.device}
                done = subprocess.run(["sh", script, samples], cwd=self._dir.name, env=env, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            outcomes[name] = (done.returncode, read_summary(os.path.join(self._dir.name, f"{name}.json")), done)
        clean, dropped = outcomes["clean"], outcomes["dropped"]
        self.assertEqual(clean[0], 0, clean[2].stderr)
        self.assertNotEqual(dropped[0], 0, dropped[2].stderr)
        self.assertEqual((clean[1]["status"], clean[1]["bytes_lost"]), (0, 0))
        self.assertEqual((dropped[1]["status"], dropped[1]["bytes_lost"]), (1, 10))
        self.assertTrue(os.path.exists(os.path.join(self._dir.name, "clean.csv")))


if __name__ == "__main__":
    unittest.main()
