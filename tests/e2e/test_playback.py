"""The playback exchange and the report through the real binary against zel-sim: the table and the
bytes on the wire for runs of every shape, the line faults a run survives, the stops that end a run
early whatever the device is doing, a line that fails mid-run, the ways a run is given up, and a
report that cannot be written."""

import fcntl
import os
import pty
import select
import termios
import time
import tty
import unittest

import harness
from harness import (BLOCK_BYTES, OPENING, START, STOP, TABLE_HEADER, Sim, encode_samples, expected_table,
                     filled, read_pipe_to_end, run_zel, start_zel, time_limit, wait_until)

BANNER_LINES = 2  # the version line and the Ctrl+C hint
AHEAD = 6         # blocks sent before the start byte


def sample_values(n):
    return [(7 + 37 * i) % 4096 for i in range(n)]


def wire(values, blocks_sent=None):
    """The host's bytes of a run: the opening, six blocks ahead of the start byte, the rest one per
    mark (blocks_sent of them in all, every one by default), then the stop sequence."""
    enc = encode_samples(filled(values))
    if blocks_sent is not None:
        enc = enc[:blocks_sent * BLOCK_BYTES]
    ahead = AHEAD * BLOCK_BYTES
    return OPENING + enc[:ahead] + START + enc[ahead:] + STOP


def block_start_offset(k):
    """Where block k begins in the host's byte stream."""
    if k < AHEAD:
        return len(OPENING) + k * BLOCK_BYTES
    return len(OPENING) + AHEAD * BLOCK_BYTES + len(START) + (k - AHEAD) * BLOCK_BYTES


def marks_seen_before_each_block(chunks, blocks):
    """For every block from the seventh on: how many block marks the device had sent when the first
    byte of that block reached it."""
    out = {}
    host_offset = 0
    marks = 0
    pending = [(k, block_start_offset(k)) for k in range(AHEAD, blocks)]
    for _, direction, data in chunks:
        if direction == "<":
            marks += data.count(harness.MARK)
            continue
        end = host_offset + len(data)
        while pending and pending[0][1] < end:
            out[pending.pop(0)[0]] = marks
        host_offset = end
    return out


def messages(result):
    """The log after the banner, without "Stopping...", whose place the stop tests check themselves."""
    return [m for m in result.log[BANNER_LINES:] if m != "Stopping..."]


# The first line of the report: the loss total, the premature stop or the measure count.
REPORT_STARTS = ("bytes lost in transmission", "Premature stop at ", "Measure count: ")


def is_report_line(message):
    return any(part in message for part in REPORT_STARTS)


def queued(fd):
    """Bytes waiting in the pipe of fd."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def pipe_full(fd):
    """The pipe of fd holds so much that a writer waits: within one page of its size, as writes of up
    to a page go in whole or wait."""
    return queued(fd) >= fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ) - select.PIPE_BUF


# Where a run's table goes: a pipe the test reads, or a file of --out. The rows are streamed into
# both, and the bytes must be the same.
OUTPUTS = ("pipe", "file")


class PlaybackCase(harness.SamplesCase):
    def run_into(self, output, args, **kwargs):
        """Runs zel-io with args and the table into output ("pipe" or "file"); the result's stdout
        holds the table's bytes either way."""
        if output == "pipe":
            return run_zel(args, **kwargs)
        path = os.path.join(self._dir.name, "table.csv")
        result = run_zel([*args, "--out", path], **kwargs)
        with open(path, "rb") as f:
            result.stdout = f.read()
        return result

    def assert_ordered(self, lines, wanted):
        """wanted appear in lines in this order (others may stand between them)."""
        positions = [lines.index(w) if w in lines else -1 for w in wanted]
        self.assertNotIn(-1, positions, f"{wanted} not all in {lines}")
        self.assertEqual(positions, sorted(positions), lines)


class CompleteRunTest(PlaybackCase):
    def play_complete(self, n, timeout, output="pipe"):
        values = sample_values(n)
        played = filled(values)
        blocks = len(played) // harness.BLOCK_SAMPLES
        # The device sends its end byte only after 10 s without a block: a run that waited for it
        # instead of ending on its last measurement byte would show it.
        with Sim("--end-idle", 10, "--idle-exit", 30) as sim:
            result = self.run_into(output, [sim.device], stdin=self.samples_file(values), timeout=timeout)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)  # no flow or protocol violation
            self.assertEqual(sim.stderr, "")
            chunks = sim.transcript()
            host, device = sim.host_bytes(), sim.device_bytes()
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(messages(result), [f"Sending {2 * len(played)} bytes...", f"Measure count: {len(played)}",
                                            "Cleaning up..."])
        self.assertEqual(host, wire(values))
        self.assertNotIn(bytes([harness.END]), device)
        # Beyond the first six, block k goes out only once the device has sent mark k - 5.
        for k, marks in marks_seen_before_each_block(chunks, blocks).items():
            self.assertGreaterEqual(marks, k - 5, f"block {k} before its mark")
        self.assertEqual(result.stdout, expected_table(values))
        return chunks

    @time_limit(60)
    def test_sizes_give_the_exact_table_and_wire(self):
        # 1: one sample and 999 fill; 1000: one block, no fill; 2500: filled to 3000; 6000: every
        # block ahead of the start byte, the feeder sends nothing; 6001: block 6 waits for the first mark.
        for n, output in [(n, output) for n in (1, 1000, 2500, 6000, 6001) for output in OUTPUTS]:
            with self.subTest(samples=n, output=output):
                chunks = self.play_complete(n, timeout=20, output=output)
                if n == 6001:
                    first_mark = next(i for i, (_, d, data) in enumerate(chunks) if d == "<" and b"@" in data)
                    offset = 0
                    for i, (_, d, data) in enumerate(chunks):
                        if d == ">":
                            if offset + len(data) > block_start_offset(6):
                                self.assertGreater(i, first_mark, "block 6 before the first mark")
                                break
                            offset += len(data)

    @time_limit(120)
    def test_a_million_samples(self):
        self.play_complete(1_000_000, timeout=60)


# Nine blocks, the device answering each at once. Each case: the device's faults, the loss lines, the
# loss total line (only when the total is above 0), the write position when short of the end.
NINE_BLOCKS = 9000
TARGET = 4 * NINE_BLOCKS
FAULTS = [
    ("short block", ["--drop", "1:10"], ["Block 1: 10 bytes missing"], 10, None),
    ("long block", ["--add", "2:3"], ["Block 2: -3 bytes missing"], None, None),
    ("bytes lost and added within a block", ["--drop", "0:2:100", "--add", "0:2:3000"], [], None, None),
    # The buffer is full with the last block's 4000th byte: what follows is never handled.
    ("surplus after the last block", ["--add", "8:5"], [], None, None),
    # A mark inside block 1 is taken back at the block's own mark: one value of row 1001 is -1.
    ("a byte changed into a mark", ["--change", "1:5:40"],
     ["Block 1: 3995 bytes missing", "Block 1: stray mark after 5 bytes, 1 bytes missing"], 1, None),
    ("a byte changed into the end byte", ["--change", "3:0:29"], ["Block 3: 1 bytes missing"], 1, None),
    # The next mark closes both blocks: every row right, every block asked for.
    ("missing mark", ["--no-mark", "0"], ["Block 0: 1 marks missing"], None, None),
    ("stray mark", ["--stray-mark", "1"], ["Block 2: 4000 bytes missing"], 4000, None),
    ("early end byte", ["--early-end", "3"], [], None, 16000),
    ("silence, then one interrupt", ["--silent"], [], None, 0),
]


class SurvivedFaultTest(PlaybackCase):
    @time_limit(90)
    def test_faults_the_run_survives(self):
        values = sample_values(NINE_BLOCKS)
        table_path = os.path.join(self._dir.name, "table.csv")
        for (name, options, loss_lines, lost_total, stop_at), output in [(f, o) for f in FAULTS for o in OUTPUTS]:
            with self.subTest(name, output=output):
                with Sim("--blocks", 9, *options) as sim:
                    out_args = ["--out", table_path] if output == "file" else []
                    with start_zel([sim.device, *out_args], stdin=self.samples_file(values)) as p:
                        if "--silent" in options:
                            wait_until(lambda: START in sim.host_bytes(), 10, "the start byte")
                            time.sleep(0.2)
                            p.interrupt()
                        result = p.wait(timeout=20)
                    if output == "file":
                        with open(table_path, "rb") as f:
                            result.stdout = f.read()
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                    device = sim.device_bytes(since_opening=True)
                    host = sim.host_bytes()

                got = harness.receive(device, TARGET)
                self.assertEqual(got.loss_lines, loss_lines, "the device did not bring the fault meant")
                self.assertEqual(result.status, 0, result.stderr_text)
                expected_log = [f"Sending {2 * NINE_BLOCKS} bytes...", *loss_lines]
                if lost_total is not None:
                    expected_log.append(f"{lost_total} bytes lost in transmission")
                if stop_at is not None:
                    expected_log.append(f"Premature stop at {stop_at} of {TARGET}")
                expected_log += [f"Measure count: {NINE_BLOCKS}", "Cleaning up..."]
                self.assertEqual(messages(result), expected_log)
                self.assertEqual("Stopping..." in result.log, "--silent" in options)
                # Whatever was lost, the table has a row for every sample, -1 where nothing arrived.
                self.assertEqual(result.stdout, harness.table(values, harness.decode_pairs(got.buffer)))
                self.assertEqual(host, wire(values, blocks_sent=min(9, AHEAD + got.asked)))


    @time_limit(30)
    def test_a_surplus_that_fills_the_buffer_is_told(self):
        # Block 0 brings 54,000 bytes before its mark: the buffer of ten blocks is full inside block 0,
        # and no mark will ever tell of it, so the filling does.
        values = sample_values(10_000)
        for output in OUTPUTS:
            with self.subTest(output=output):
                with Sim("--add", "0:50000") as sim:
                    result = self.run_into(output, [sim.device], stdin=self.samples_file(values), timeout=20)
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(messages(result), ["Sending 20000 bytes...", "Block 0: 9 marks missing",
                                                    "Measure count: 10000", "Cleaning up..."])
                pairs = [(v, v) for v in values[:1000]] + [(-1, -1)] * 9000
                self.assertEqual(result.stdout, harness.table(values, pairs))


# Ten blocks played at the real device's pace, so that the table's writer takes rows while marks are
# still to come. Each case: the device's faults, the loss lines, the loss total line (only when above 0),
# and the rows whose pair is not the sample's own, with the pair they show.
TEN_BLOCKS = 10_000
MARK_FAULTS = [
    # The mark after block 3 is lost: the next one closes blocks 3 and 4, and asks for two blocks.
    ("a lost mark", ["--no-mark", "3"], ["Block 3: 1 marks missing"], None, {}),
    # Byte 1500 of block 4 (row 4375's first value) arrives as a mark.
    ("a byte arrived as a mark", ["--change", "4:1500:40"],
     ["Block 4: 2500 bytes missing", "Block 4: stray mark after 1500 bytes, 1 bytes missing"], 1,
     {4375: (-1, None)}),
    # A mark put in before byte 1500 of block 4: nothing is lost.
    ("an @ put in", ["--stray-mark", "4:1500"],
     ["Block 4: 2500 bytes missing", "Block 4: stray mark after 1500 bytes, 0 bytes missing"], None, {}),
]


class MarkFaultTest(PlaybackCase):
    """Lost and stray block marks: every row stays with its sample, the log says what happened, the
    host asks for every block, and the rows streamed while the device plays are those of the end."""

    def play_with_faults(self, options, values):
        with Sim("--rate", 48000, *options) as sim:
            result = run_zel([sim.device], stdin=self.samples_file(values), timeout=30)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
            device = sim.device_bytes(since_opening=True)
            host = sim.host_bytes()
        self.assertEqual(result.status, 0, result.stderr_text)
        return result, device, host

    def expect_report(self, result, loss_lines, lost_total):
        expected_log = [f"Sending {2 * TEN_BLOCKS} bytes...", *loss_lines]
        if lost_total is not None:
            expected_log.append(f"{lost_total} bytes lost in transmission")
        expected_log += [f"Measure count: {TEN_BLOCKS}", "Cleaning up..."]
        self.assertEqual(messages(result), expected_log)

    @time_limit(60)
    def test_lost_and_stray_marks(self):
        values = sample_values(TEN_BLOCKS)
        for name, options, loss_lines, lost_total, wrong in MARK_FAULTS:
            with self.subTest(name):
                result, device, host = self.play_with_faults(options, values)
                got = harness.receive(device, 4 * TEN_BLOCKS)
                self.assertEqual(got.loss_lines, loss_lines, "the device did not bring the fault meant")
                self.expect_report(result, loss_lines, lost_total)
                pairs = [(v, v) for v in values]
                for row, (first, second) in wrong.items():
                    v = values[row]
                    pairs[row] = (v if first is None else first, v if second is None else second)
                # Streamed into a pipe as the rows became final, and the same as the report's rows.
                self.assertEqual(result.stdout, harness.table(values, pairs))
                self.assertEqual(result.stdout, harness.table(values, harness.decode_pairs(got.buffer)))
                self.assertEqual(host, wire(values))

    @time_limit(60)
    def test_random_bit_flips(self):
        # Seed 250 flips 114 bytes of 20 blocks: one into a mark inside block 8, one in the mark after
        # block 13, 77 into other letters, 36 into bytes outside the alphabet.
        values = sample_values(2 * TEN_BLOCKS)
        result, device, host = self.play_with_faults(["--flip", "1.5e-3", "--seed", 250], values)
        got = harness.receive(device, 8 * TEN_BLOCKS)
        self.assertIn("Block 8: stray mark after 3019 bytes, 1 bytes missing", got.loss_lines)
        self.assertIn("Block 13: 1 marks missing", got.loss_lines)
        expected_log = [f"Sending {4 * TEN_BLOCKS} bytes...", *got.loss_lines]
        if got.lost_sum > 0:
            expected_log.append(f"{got.lost_sum} bytes lost in transmission")
        self.assertEqual(got.out_idx, 8 * TEN_BLOCKS, "the run was to end on its last measurement")
        expected_log += [f"Measure count: {2 * TEN_BLOCKS}", "Cleaning up..."]
        self.assertEqual(messages(result), expected_log)
        pairs = harness.decode_pairs(got.buffer)
        self.assertEqual(result.stdout, harness.table(values, pairs))
        # No row holds another sample's values: a row is wrong only where a flip made another letter.
        wrong = sum(1 for v, (a, b) in zip(values, pairs) if a >= 0 and b >= 0 and (a, b) != (v, v))
        self.assertLessEqual(wrong, 77)
        self.assertEqual(host, wire(values))


class StoppedRunTest(PlaybackCase):
    """One interrupt ends the exchange whatever the device is doing, and the run still reports: the
    full table, the clean-up, status 0."""

    def stop_once(self, options, values, ready, what):
        with Sim(*options) as sim:
            with start_zel([sim.device], stdin=self.samples_file(values)) as p:
                wait_until(lambda: ready(sim), 10, what)
                p.interrupt()
                # Generous: these also run under the sanitizers on two cores.
                result = p.wait(timeout=5)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertEqual(result.status, 0, result.stderr_text)
        log = result.log[BANNER_LINES:]
        self.assertEqual(log.count("Stopping..."), 1, log)
        first_report_line = next(i for i, m in enumerate(log) if is_report_line(m))
        self.assertLess(log.index("Stopping..."), first_report_line, log)
        self.assertEqual(log[-1], "Cleaning up...")
        return result, messages(result), host

    @time_limit(60)
    def test_a_stalled_device_that_keeps_sending_marks(self):
        # The device reads the opening, the six blocks ahead and the start byte, then nothing more, and
        # asks for a block once a millisecond: the feeder is stuck in a write, the queue fills, and the
        # receiver waits there for room when the interrupt comes.
        values = sample_values(60_000)
        result, log, host = self.stop_once(["--stop-reading", block_start_offset(AHEAD)], values,
                                           lambda sim: sim.device_bytes().count(b"@") >= 40, "40 marks")
        stop = [m for m in log if m.startswith("Premature stop at ")]
        self.assertEqual(len(stop), 1, log)
        marks = int(stop[0].split()[3]) // 4000
        # Had the receiver not been waiting on the full queue, it would have taken every mark sent.
        self.assertLess(marks, 40, "the receiver was not waiting on a full queue")
        missing = [f"Block {k}: 4000 bytes missing" for k in range(AHEAD, marks)]
        self.assertEqual(log, ["Sending 120000 bytes...", *missing, f"{4000 * (marks - AHEAD)} bytes lost in transmission",
                               f"Premature stop at {4000 * marks} of 240000", "Measure count: 60000", "Cleaning up..."])
        played = AHEAD * harness.BLOCK_SAMPLES
        pairs = [(v, v) for v in values[:played]] + [(-1, -1)] * (len(values) - played)
        self.assertEqual(result.stdout, harness.table(values, pairs))
        self.assertEqual(host, wire(values)[:block_start_offset(AHEAD)])

    @time_limit(60)
    def test_a_device_that_stops_reading_within_the_first_blocks(self):
        # It takes three bytes of the opening and no more: the first blocks fill the line's buffer and
        # their write never ends. One interrupt must still give the report and the clean-up.
        values = sample_values(60_000)
        with Sim("--stop-reading", 3) as sim:
            with start_zel([sim.device], stdin=self.samples_file(values)) as p:
                wait_until(lambda: any(m.endswith("Sending 120000 bytes...") for m in p.stderr_lines), 10,
                           "the exchange's start")
                p.interrupt()
                result = p.wait(timeout=5)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.log[BANNER_LINES:], ["Sending 120000 bytes...", "Stopping...", "Premature stop at 0 of 240000",
                                                     "Measure count: 60000", "Cleaning up..."])
        self.assertEqual(result.stdout, harness.table(values, [(-1, -1)] * len(values)))
        self.assertEqual(host, OPENING[:3])

    @time_limit(60)
    def test_a_silent_device(self):
        values = sample_values(NINE_BLOCKS)
        result, log, host = self.stop_once(["--silent"], values, lambda sim: START in sim.host_bytes(),
                                           "the start byte")
        self.assertEqual(log, [f"Sending {2 * NINE_BLOCKS} bytes...", f"Premature stop at 0 of {TARGET}",
                               f"Measure count: {NINE_BLOCKS}", "Cleaning up..."])
        self.assertEqual(result.stdout, harness.table(values, [(-1, -1)] * NINE_BLOCKS))
        self.assertEqual(host, wire(values, blocks_sent=AHEAD))

    @time_limit(60)
    def test_an_early_end_byte_then_silence(self):
        # The end byte after block 2, then nothing: the receiver waits for a second of silence, and the
        # interrupt comes within it.
        # The device has sent its end byte when the interrupt comes, but on a loaded machine zel-io may
        # not have read all three blocks by then: the stop then ends the reading where it stands. So the
        # count comes from the log, and the table must hold exactly the bytes that count names.
        values = sample_values(NINE_BLOCKS)
        result, log, host = self.stop_once(["--early-end", 2], values,
                                           lambda sim: bytes([harness.END]) in sim.device_bytes(), "the end byte")
        stops = [m for m in log if m.startswith("Premature stop at ")]
        self.assertEqual(len(stops), 1, log)
        received = int(stops[0].split()[3])
        self.assertLessEqual(received, 12000, log)
        self.assertEqual(log, [f"Sending {2 * NINE_BLOCKS} bytes...", f"Premature stop at {received} of {TARGET}",
                               f"Measure count: {NINE_BLOCKS}", "Cleaning up..."])
        whole, rest = divmod(received, 4)
        pairs = [(v, v) for v in values[:whole]]
        if whole < NINE_BLOCKS:
            pairs.append((values[whole], -1) if rest >= 2 else (-1, -1))
        pairs += [(-1, -1)] * (NINE_BLOCKS - len(pairs))
        self.assertEqual(result.stdout, harness.table(values, pairs))
        self.assertTrue(host.endswith(STOP), "no stop sequence from the clean-up")

    @time_limit(120)
    def test_stopping_stands_before_the_lines_it_brings_about(self):
        # The receiver sees the stop at once and the report follows quickly: over many runs, any room
        # for the report to come first would show.
        values = sample_values(1000)
        for run in range(20):
            with self.subTest(run=run):
                with Sim("--silent") as sim:
                    with start_zel([sim.device], stdin=self.samples_file(values)) as p:
                        wait_until(lambda: START in sim.host_bytes(), 10, "the start byte")
                        p.interrupt()
                        result = p.wait(timeout=10)
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(result.log[BANNER_LINES:], ["Sending 2000 bytes...", "Stopping...",
                                                             "Premature stop at 0 of 4000", "Measure count: 1000",
                                                             "Cleaning up..."])


class FailedLineTest(PlaybackCase):
    @time_limit(60)
    def test_a_hang_up_mid_run_still_reports(self):
        # The device goes away after K answered blocks. The first failure, the receiver's read or the
        # feeder's write, is logged once; what was measured is reported in full, and the clean-up still
        # runs on the dead line. Status 1: the run did not finish.
        values = sample_values(NINE_BLOCKS)
        for answered, output in [(a, o) for a in (0, 2) for o in OUTPUTS]:
            with self.subTest(hangup_after=answered, output=output):
                with Sim("--hangup-after", answered) as sim:
                    result = self.run_into(output, [sim.device], stdin=self.samples_file(values), timeout=20)
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                    device = sim.device_bytes(since_opening=True)
                self.assertEqual(result.status, 1, result.stderr_text)
                log = messages(result)
                self.assertIn(log[1], ("Input/output error", "Write failed: Input/output error"), log)
                self.assertEqual(log, [f"Sending {2 * NINE_BLOCKS} bytes...", log[1],
                                       f"Premature stop at {4000 * answered} of {TARGET}",
                                       f"Measure count: {NINE_BLOCKS}", "Cleaning up..."])
                got = harness.receive(device, TARGET)
                self.assertEqual(got.out_idx, 4000 * answered, "the device did not answer as meant")
                self.assertEqual(result.stdout, harness.table(values, harness.decode_pairs(got.buffer)))


class GivenUpRunTest(PlaybackCase):
    @time_limit(90)
    def test_two_interrupts_give_up_the_run(self):
        # A silent device, the first interrupt ends the exchange, and the report is stuck on a standard
        # output that nobody reads when the second comes.
        values = sample_values(100_000)
        out_r, out_w = os.pipe()
        with Sim("--silent") as sim:
            with start_zel([sim.device], stdin=self.samples_file(values), stdout=out_w) as p:
                os.close(out_w)
                wait_until(lambda: START in sim.host_bytes(), 10, "the start byte")
                p.interrupt()
                p.wait_for_line("Measure count:")
                # The report's first rows fill the pipe, then its write blocks.
                wait_until(lambda: pipe_full(out_r), 10, "the report filling standard output")
                p.interrupt()
                result = p.wait(timeout=10)
            # zel-sim ends on the stop sequence: only then has it written all it read.
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertEqual(result.status, 125, result.stderr_text)
        self.assertEqual(result.log[-2:], ["Abnormal quit...", "Cleaning up..."])
        self.assert_ordered(result.log, ["Stopping...", "Measure count: 100000", "Abnormal quit..."])
        self.assertEqual(result.log.count("Cleaning up..."), 1)
        table = read_pipe_to_end(out_r, 10)
        os.close(out_r)
        full = harness.table(values, [(-1, -1)] * len(values))
        self.assertTrue(table.endswith(b"\n") and full.startswith(table), "rows cut or changed")
        self.assertGreater(len(table), len(TABLE_HEADER))
        self.assertLess(len(table), len(full))
        self.assertTrue(host.endswith(STOP), "no stop sequence from the clean-up")

    @time_limit(30)
    def test_clean_up_cuts_short_a_block_write_of_the_feeder(self):
        # The device reads exactly the opening, the six blocks ahead and the start byte, so that the
        # main task's own writes all pass (were the preload stuck, the report would never come). Then
        # it stops reading and keeps asking for blocks, one each 0.1 s. A pty holds some 12 to 16 KB;
        # by mark 11 the feeder has been asked for blocks 6 to 16, 22 KB, and sits in a write, while
        # the queue (10) still has room, so the receiver sees the interrupt. The report follows with
        # the feeder still in its write, and the clean-up must cut that write short, not die of it.
        values = sample_values(30_000)
        with Sim("--stop-reading", block_start_offset(AHEAD), "--rate", 10000, "--idle-exit", 20) as sim:
            with start_zel([sim.device], stdin=self.samples_file(values)) as p:
                wait_until(lambda: sim.device_bytes().count(b"@") >= 11, 10, "11 marks")
                p.interrupt()
                result = p.wait(timeout=10)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(host, wire(values)[:block_start_offset(AHEAD)])
        log = messages(result)
        self.assertTrue(log and log[0] == "Sending 60000 bytes...", log)
        stop = [m for m in log if m.startswith("Premature stop at ")]
        self.assertEqual(len(stop), 1, log)
        marks = int(stop[0].split()[3]) // 4000
        self.assertGreaterEqual(marks, 10)
        # The marks after the sixth bring no data: each is a block of 4000 missing bytes.
        missing = [f"Block {k}: 4000 bytes missing" for k in range(AHEAD, marks)]
        self.assertEqual(log, ["Sending 60000 bytes...", *missing, f"{4000 * (marks - AHEAD)} bytes lost in transmission",
                               f"Premature stop at {4000 * marks} of 120000", "Measure count: 30000", "Cleaning up..."])
        self.assertIn("Stopping...", result.log)
        played = AHEAD * harness.BLOCK_SAMPLES
        pairs = [(v, v) for v in values[:played]] + [(-1, -1)] * (len(values) - played)
        self.assertEqual(result.stdout, harness.table(values, pairs))


def measurement_bytes(sim):
    """How many measurement bytes the device has sent so far: its answer less marks and end bytes."""
    answer = sim.device_bytes(since_opening=True)
    return len(answer) - answer.count(harness.MARK) - answer.count(bytes([harness.END]))


class TranscriptFollower:
    """Reads a running zel-sim's transcript as it grows, so that a test sees the device's bytes within
    a few ms of their sending, however long the transcript is."""

    def __init__(self, sim):
        self._f = open(sim.transcript_path)
        self._rest = ""

    def close(self):
        self._f.close()

    def device_sent(self, byte):
        """Whether the device has sent byte by now."""
        self._rest += self._f.read()
        *lines, self._rest = self._rest.split("\n")
        for line in lines:
            parts = line.split()
            if len(parts) == 4 and parts[1] == "<" and byte in bytes.fromhex(parts[3]):
                return True
        return False


class StreamedReportTest(PlaybackCase):
    """The table goes out while the device plays: into a file or a pipe as each block's mark makes its
    rows final, never holding up the exchange; on a terminal after it."""

    @time_limit(60)
    def test_the_table_is_written_while_the_device_plays(self):
        # 100 blocks at 48 kHz, about 2 s. When the device sends its end byte, all but the last
        # block's rows are final and must be in the file already.
        values = sample_values(100_000)
        path = os.path.join(self._dir.name, "table.csv")
        full = expected_table(values)
        with Sim("--rate", 48000, "--blocks", 100) as sim:
            with start_zel([sim.device, "--out", path], stdin=self.samples_file(values)) as p:
                transcript = TranscriptFollower(sim)
                try:
                    wait_until(lambda: transcript.device_sent(harness.END), 20, "the end byte", every=0.002)
                    written = os.path.getsize(path)
                finally:
                    transcript.close()
                result = p.wait(timeout=20)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), full)
        self.assertGreaterEqual(written, 0.95 * len(full), f"{written} of {len(full)} bytes at the end byte")

    @time_limit(60)
    def test_an_output_nobody_reads_holds_up_only_the_table(self):
        # The table is far more than the pipe holds, and the test reads it only once the device has
        # sent its end byte: the exchange must have gone on at full speed regardless.
        values = sample_values(100_000)
        out_r, out_w = os.pipe()
        try:
            with Sim() as sim:
                with start_zel([sim.device], stdin=self.samples_file(values), stdout=out_w) as p:
                    os.close(out_w)
                    out_w = None
                    wait_until(lambda: bytes([harness.END]) in sim.device_bytes(), 30, "the end byte")
                    self.assertIsNone(p.proc.poll(), "the run ended with its table unread")
                    table = read_pipe_to_end(out_r, 20)
                    result = p.wait(timeout=20)
                self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                host = sim.host_bytes()
        finally:
            os.close(out_r)
            if out_w is not None:
                os.close(out_w)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(messages(result), ["Sending 200000 bytes...", "Measure count: 100000", "Cleaning up..."])
        self.assertEqual(host, wire(values))
        self.assertEqual(table, expected_table(values))

    @time_limit(60)
    def test_a_terminal_gets_the_rows_after_the_exchange(self):
        # Paced, so that a streamed table would show its first rows long before the last measurement.
        values = sample_values(20_000)
        master, slave = pty.openpty()
        tty.setraw(slave)  # the table's bytes unchanged
        shown = bytearray()
        first_byte_after = []
        try:
            with Sim("--rate", 48000) as sim:
                with start_zel([sim.device], stdin=self.samples_file(values), stdout=slave) as p:
                    os.close(slave)
                    slave = None
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline:
                        if not select.select([master], [], [], 0.5)[0]:
                            continue
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # EIO once zel-io has closed the terminal
                            break
                        if not chunk:
                            break
                        if not shown:
                            first_byte_after.append(measurement_bytes(sim))
                        shown += chunk
                    result = p.wait(timeout=20)
                self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(bytes(shown), expected_table(values))
        self.assertEqual(first_byte_after, [4 * len(values)], "rows before the last measurement")


class ReportWriteFailureTest(PlaybackCase):
    @time_limit(60)
    def test_a_table_that_cannot_be_written(self):
        # Far more than a pipe holds, so that the reader's early close meets rows still to come.
        values = sample_values(100_000)
        cases = [("reader closes after the header", "Broken pipe"), ("full disk", "No space left on device")]
        for name, error in cases:
            with self.subTest(name):
                with Sim() as sim:
                    if error == "Broken pipe":
                        out_r, out_w = os.pipe()
                        with start_zel([sim.device], stdin=self.samples_file(values), stdout=out_w) as p:
                            os.close(out_w)
                            got = b""
                            deadline = time.monotonic() + 20
                            while b"\n" not in got and time.monotonic() < deadline:
                                if select.select([out_r], [], [], 0.5)[0]:
                                    got += os.read(out_r, 4096)
                            os.close(out_r)
                            self.assertTrue(got.startswith(TABLE_HEADER), got[:100])
                            result = p.wait(timeout=20)
                    else:
                        with open("/dev/full", "wb") as full:
                            result = run_zel([sim.device], stdin=self.samples_file(values), stdout=full, timeout=20)
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                    host = sim.host_bytes()
                self.assertEqual(result.status, 1, result.stderr_text)
                # Logged once, however many rows were left, and the device is still released.
                self.assertEqual(messages(result), ["Sending 200000 bytes...", "Measure count: 100000",
                                                    f"Result write failed: {error}", "Cleaning up..."])
                self.assertEqual(host, wire(values))

    @time_limit(60)
    def test_a_reader_that_goes_away_while_the_device_plays(self):
        # Paced, so that the reader closes its end after a few rows and long before the device is
        # done: the exchange goes on undisturbed, and the failure is told where the table's is.
        values = sample_values(30_000)
        out_r, out_w = os.pipe()
        with Sim("--rate", 48000) as sim:
            with start_zel([sim.device], stdin=self.samples_file(values), stdout=out_w) as p:
                os.close(out_w)
                got = b""
                deadline = time.monotonic() + 20
                while got.count(b"\n") < 100 and time.monotonic() < deadline:
                    if select.select([out_r], [], [], 0.5)[0]:
                        got += os.read(out_r, 4096)
                os.close(out_r)
                self.assertLess(measurement_bytes(sim), 4 * len(values), "the device was done already")
                result = p.wait(timeout=20)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
            host = sim.host_bytes()
        self.assertTrue(expected_table(values).startswith(got), got[-100:])
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(messages(result), ["Sending 60000 bytes...", "Measure count: 30000",
                                            "Result write failed: Broken pipe", "Cleaning up..."])
        self.assertEqual(host, wire(values))


if __name__ == "__main__":
    unittest.main()
