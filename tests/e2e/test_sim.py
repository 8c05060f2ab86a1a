"""zel-sim against a small host written here, speaking the protocol over the pty slave."""

import errno
import os
import pty
import random
import re
import select
import shlex
import signal
import subprocess
import time
import tty
import unittest

import harness
from harness import ANSWER_BYTES, OPENING, START, STOP, Sim


class HangUp(Exception):
    pass


class Host:
    """The host's end of the line: raw, non-blocking, every wait bounded."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.got = bytearray()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def send(self, data, timeout=5.0):
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"write blocked for {timeout} s with {len(view)} bytes left")
            select.select([], [self.fd], [], left)
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                continue
            view = view[n:]

    def try_send(self, data):
        """Writes what fits without waiting; the count written."""
        try:
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0

    def read_some(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                raise HangUp()
            raise
        if not data:
            raise HangUp()
        self.got += data
        return data

    def read_until(self, done, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not done(self.got):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"device sent {len(self.got)} bytes, not what was waited for")
            self.read_some(left)
        return bytes(self.got)

    def read_for(self, seconds):
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.read_some(left)
        return bytes(self.got)

    def play(self, blocks, until_end=True, timeout=10.0):
        """The host's exchange: opening, six blocks ahead, the start byte, one block per mark. Reads
        until the end byte (or, without until_end, until all measurement bytes are in)."""
        self.send(OPENING)
        sent = min(6, len(blocks))
        for b in blocks[:sent]:
            self.send(b)
        self.send(START)
        deadline = time.monotonic() + timeout
        target = ANSWER_BYTES * len(blocks)
        while True:
            got = bytes(self.got)
            if until_end and harness.END in got:
                return got
            if not until_end and len(got) - got.count(harness.MARK) >= target:
                return got
            while sent < len(blocks) and sent < 6 + got.count(harness.MARK):
                self.send(blocks[sent])
                sent += 1
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"exchange unfinished after {timeout} s: {len(got)} bytes in")
            self.read_some(min(left, 0.1))


def sample_blocks(n, seed=0):
    """n blocks of distinct samples."""
    values = [(seed + 37 * i) % 4096 for i in range(n * harness.BLOCK_SAMPLES)]
    enc = harness.encode_samples(values)
    return values, [enc[k * 2000:(k + 1) * 2000] for k in range(n)]


def echo_answer(block):
    return b"".join(block[i:i + 2] * 2 for i in range(0, len(block), 2))


class ExchangeTest(unittest.TestCase):
    def test_echo_answers_each_block_under_flow_control(self):
        values, blocks = sample_blocks(9)
        with Sim("--blocks", 9) as sim:
            with Host(sim.path) as host:
                got = host.play(blocks)
                host.send(STOP)
                self.assertEqual(sim.wait(), 0)
            expected = b"".join(echo_answer(b) + b"@" for b in blocks) + b")"
            self.assertEqual(got, expected)
            self.assertEqual(sim.device_bytes(), expected)
            self.assertEqual(sim.host_bytes(), OPENING + b"".join(blocks[:6]) + START + b"".join(blocks[6:]) + STOP)
            # Nothing comes from the device before the start byte has reached it.
            first_device = next(i for i, c in enumerate(sim.transcript()) if c[1] == "<")
            self.assertIn(START, b"".join(c[2] for c in sim.transcript()[:first_device] if c[1] == ">"))
            self.assertEqual(sim.stderr, "")

    def test_mirror_answer(self):
        values, blocks = sample_blocks(1, seed=5)
        with Sim("--blocks", 1, "--answer", "mirror") as sim, Host(sim.path) as host:
            got = host.play(blocks)
        pairs = harness.decode_pairs(got[:ANSWER_BYTES])
        self.assertEqual(pairs, [(v, 4095 - v) for v in values])

    def test_rate_paces_the_answers(self):
        # 2 blocks at 20000 samples per second take 0.1 s, sent as they are played.
        _, blocks = sample_blocks(2)
        with Sim("--rate", 20000, "--blocks", 2) as sim:
            with Host(sim.path) as host:
                got = host.play(blocks)
            sim.wait()
            chunks = sim.transcript()
        self.assertEqual(got, b"".join(echo_answer(b) + b"@" for b in blocks) + b")")
        start = next(t for t, d, data in chunks if d == ">" and START in data)
        device = [(t, data) for t, d, data in chunks if d == "<"]
        self.assertGreater(len(device), 10, "answers should trickle out, not come in one piece")
        self.assertGreaterEqual(device[-1][0] - start, 95000)
        self.assertLess(device[-1][0] - start, 3000000)

    def test_end_byte_after_idle_time(self):
        _, blocks = sample_blocks(1)
        with Sim("--end-idle", 0.3) as sim:
            with Host(sim.path) as host:
                got = host.play(blocks)
                host.send(STOP)
            self.assertEqual(sim.wait(), 0)
            device = [(t, data) for t, d, data in sim.transcript() if d == "<"]
        self.assertEqual(got, echo_answer(blocks[0]) + b"@)")
        self.assertEqual(device[-1][1], b")")
        # The idle time runs from the last block in, a little before the mark's own time stamp.
        self.assertGreaterEqual(device[-1][0] - device[-2][0], 290000)
        self.assertLess(device[-1][0] - device[-2][0], 3000000)


def played(block_bytes):
    """The device's answers for blocks 0, 1, 2 of sample_blocks(3), without marks."""
    return [echo_answer(b) for b in block_bytes]


class FaultTest(unittest.TestCase):
    def test_answer_faults(self):
        _, blocks = sample_blocks(3)
        a = played(blocks)
        cases = [
            (["--drop", "1:10"], a[0] + b"@" + a[1][:-10] + b"@" + a[2] + b"@)"),
            (["--drop", "0:4:100"], a[0][:100] + a[0][104:] + b"@" + a[1] + b"@" + a[2] + b"@)"),
            (["--add", "2:3"], a[0] + b"@" + a[1] + b"@" + a[2] + b"###@)"),
            (["--add", "0:2:8"], a[0][:8] + b"##" + a[0][8:] + b"@" + a[1] + b"@" + a[2] + b"@)"),
            (["--change", "1:5:40"], a[0] + b"@" + a[1][:5] + b"@" + a[1][6:] + b"@" + a[2] + b"@)"),
            (["--no-mark", "0"], a[0] + a[1] + b"@" + a[2] + b"@)"),
            (["--stray-mark", "1"], a[0] + b"@" + a[1] + b"@@" + a[2] + b"@)"),
            (["--stray-mark", "1:1500"], a[0] + b"@" + a[1][:1500] + b"@" + a[1][1500:] + b"@" + a[2] + b"@)"),
            (["--stray-mark", "2:0", "--stray-mark", "2:3999"],
             a[0] + b"@" + a[1] + b"@" + b"@" + a[2][:3999] + b"@" + a[2][3999:] + b"@)"),
            (["--stray-mark", "0:8", "--drop", "0:4:8"],
             a[0][:8] + b"@" + a[0][12:] + b"@" + a[1] + b"@" + a[2] + b"@)"),
            (["--early-end", "1"], a[0] + b"@" + a[1] + b"@)"),
            (["--drop", "0:1", "--add", "0:1"], a[0][:-1] + b"#@" + a[1] + b"@" + a[2] + b"@)"),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                with Sim("--blocks", 3, *options) as sim:
                    with Host(sim.path) as host:
                        got = host.play(blocks)
                        if "--early-end" in options:
                            got = host.read_for(0.2)  # nothing more may come
                        host.send(STOP)
                    self.assertEqual(sim.wait(), 0, sim.stderr)
                self.assertEqual(got, expected)

    def test_silent_answers_nothing(self):
        _, blocks = sample_blocks(1)
        with Sim("--silent", "--end-idle", 0.1) as sim, Host(sim.path) as host:
            host.send(OPENING + blocks[0] + START)
            self.assertEqual(host.read_for(0.5), b"")
            host.send(STOP)
            self.assertEqual(sim.wait(), 0)

    def test_flood_from_the_open(self):
        with Sim("--flood", 0.3) as sim:
            time.sleep(0.2)  # nothing goes out before the host opens
            with Host(sim.path) as host:
                got = host.read_for(0.8)
            self.assertEqual(set(got), {ord("~")})
            # 0.3 s at line speed (300000 bytes/s) and then quiet.
            self.assertGreater(len(got), 45000)
            self.assertLess(len(got), 100000)
            last = max(t for t, d, _ in sim.transcript() if d == "<")
            first = min(t for t, d, _ in sim.transcript() if d == "<")
            self.assertLess(last - first, 450000)

    def test_flood_in_packets_with_quiet_gaps(self):
        with Sim("--flood", 0.2, "--flood-gap", 20) as sim, Host(sim.path) as host:
            got = host.read_for(0.5)
            chunks = [(t, data) for t, d, data in sim.transcript() if d == "<"]
        self.assertEqual(set(got), {ord("~")})
        # One packet at the open and one every 20 ms while the flood lasts: 10 of 62 bytes (a stalled
        # zel-sim sends the packets it owes together).
        sizes = [len(data) for _, data in chunks]
        self.assertEqual((sum(sizes), [n % 62 for n in sizes]), (620, [0] * len(sizes)), sizes)
        self.assertGreaterEqual(chunks[-1][0] - chunks[0][0], 9 * 20000 * 0.95)

    def test_hangup_after_answers(self):
        _, blocks = sample_blocks(3)
        with Sim("--hangup-after", 1) as sim, Host(sim.path) as host:
            with self.assertRaises(HangUp):
                host.play(blocks)
            self.assertEqual(bytes(host.got), echo_answer(blocks[0]) + b"@")
            self.assertEqual(sim.wait(), 0)

    def test_stop_reading_keeps_marks_coming_until_the_line_is_full(self):
        _, blocks = sample_blocks(2)
        first = OPENING + blocks[0] + blocks[1] + START
        with Sim("--stop-reading", len(first), "--verbose") as sim, Host(sim.path) as host:
            host.send(first)
            host.read_until(lambda g: g.count(b"@") >= 2 + 20)
            self.assertEqual(bytes(host.got[:8002]), echo_answer(blocks[0]) + b"@" + echo_answer(blocks[1]) + b"@")
            # Each mark asks for a block; with nobody reading, the line fills and writes stop.
            deadline = time.monotonic() + 5
            written = 0
            while time.monotonic() < deadline:
                n = host.try_send(blocks[0])
                written += n
                if n == 0:
                    host.read_some(0.05)
                    if host.try_send(b"A") == 0:
                        break
            else:
                self.fail("the host's writes never blocked")
            self.assertGreater(written, 2000)
            marks = host.got.count(b"@")
            host.read_for(0.1)
            self.assertGreater(host.got.count(b"@"), marks, "marks should keep coming")
            host.close()
            self.assertEqual(sim.wait(), 0)
            self.assertEqual(sim.host_bytes(), first)


FLIPS = re.compile(r'zel-sim: bit flips: (\d+) \(into a letter (\d+), into "@" (\d+), into "\)" (\d+), '
                   r'into another byte (\d+); in a block mark (\d+)\)')
LOSSES = re.compile(r"zel-sim: packets lost: (\d+) of (\d+) \((\d+) bytes\)")


def six_blocks_answered(sim_options):
    """Six blocks (all sent before the start byte, so no mark is needed) through zel-sim with these
    options; the bytes the host got, what they should have been, and the finished Sim."""
    _, blocks = sample_blocks(6)
    expected = b"".join(echo_answer(b) + b"@" for b in blocks) + b")"
    with Sim("--blocks", 6, *sim_options) as sim:
        with Host(sim.path) as host:
            host.send(OPENING + b"".join(blocks) + START)
            # A flip changes no length; a lost packet never holds the end byte, and only a flip makes
            # another ")".
            flipping = "--flip" in sim_options
            got = host.read_until(lambda g: len(g) >= len(expected) or (not flipping and g.endswith(b")")))
            host.send(STOP)
        sim.wait()
    return got, expected, sim


class RandomFaultTest(unittest.TestCase):
    """--flip and --lose-packets: the faults fall where the seed puts them, are what they say, and are
    counted on standard error."""

    def test_flips_change_one_bit_of_a_byte_and_are_counted_by_what_they_made(self):
        for rate, seed in (("0.003", 5), ("1", 0)):
            with self.subTest(rate=rate):
                got, expected, sim = six_blocks_answered(["--flip", rate, "--seed", seed])
                self.assertEqual(len(got), len(expected), "a flip changes a byte, it adds or takes none")
                self.assertEqual(got[-1], harness.END, "the end byte is left alone")
                flipped = [i for i in range(len(got)) if got[i] != expected[i]]
                for i in flipped:
                    self.assertEqual(bin(got[i] ^ expected[i]).count("1"), 1,
                                     f"byte {i}: {expected[i]:#x} -> {got[i]:#x}")
                became = [got[i] for i in flipped]
                counts = [len(flipped), sum(b in harness.ALPHABET for b in became), became.count(harness.MARK),
                          became.count(harness.END), sum(b not in harness.ALPHABET + b"@)" for b in became),
                          sum(expected[i] == harness.MARK for i in flipped)]
                m = FLIPS.search(sim.stderr)
                self.assertIsNotNone(m, sim.stderr)
                self.assertEqual([int(g) for g in m.groups()], counts)
                self.assertEqual(sim.device_bytes(), got, "the transcript shows the bytes as flipped")
                if rate == "1":
                    self.assertEqual(len(flipped), len(expected) - 1)
                else:
                    self.assertGreater(len(flipped), 20)
                    self.assertLess(len(flipped), 150)

    def test_a_seed_gives_the_same_flips_and_another_seed_others(self):
        runs = [six_blocks_answered(["--flip", "0.001", "--seed", seed])[0] for seed in (7, 7, 8)]
        self.assertEqual(runs[0], runs[1])
        self.assertNotEqual(runs[0], runs[2])

    def test_lost_packets_leave_out_whole_packets_of_the_adapter(self):
        got, expected, sim = six_blocks_answered(["--usb-latency", 50, "--lose-packets", "0.05", "--seed", 3])
        m = LOSSES.search(sim.stderr)
        self.assertIsNotNone(m, sim.stderr)
        lost, packets, lost_bytes = (int(g) for g in m.groups())
        self.assertGreater(lost, 0)
        self.assertEqual(packets, -(-len(expected) // 62), "the adapter's packets, lost ones included")
        self.assertEqual(len(expected) - len(got), lost_bytes)
        self.assertEqual(sim.device_bytes(), got, "a lost packet never reached the line")
        # What came is what was sent, with runs of whole packets left out.
        gaps, i, j = [], 0, 0
        while j < len(got):
            if expected[i] == got[j]:
                i, j = i + 1, j + 1
                continue
            m = min(40, len(got) - j)  # shorter than a packet, so no second gap falls inside
            gap = next(n for n in range(1, len(expected) - i) if expected[i + n:i + n + m] == got[j:j + m])
            gaps.append(gap)
            i += gap
        self.assertEqual(i, len(expected))
        self.assertEqual(sum(gaps), lost_bytes)
        self.assertEqual([g % 62 for g in gaps], [0] * len(gaps), gaps)
        self.assertEqual(sum(g // 62 for g in gaps), lost)


class UsbLatencyTest(unittest.TestCase):
    """--usb-latency: the answers reach the host in packets of 62 bytes, and the latency timer sends
    a packet that has not filled."""

    def test_packets_fill_to_62_and_the_timer_sends_the_rest(self):
        latency_ms = 50
        cases = [
            # One instant block: its 4000 bytes, mark and end byte are 64 full packets and 34 bytes.
            ("instant", [], 1, 64, 34),
            # Two paced blocks back to back: the second block's bytes fill the packet after the first
            # mark, so only the last 5 of 8003 bytes wait for the timer.
            ("paced", ["--rate", 48000], 2, 129, 5),
        ]
        for name, options, n, full, short in cases:
            with self.subTest(name):
                _, blocks = sample_blocks(n)
                with Sim("--usb-latency", latency_ms, "--blocks", n, "--verbose", *options) as sim:
                    with Host(sim.path) as host:
                        got = host.play(blocks)
                    self.assertEqual(sim.wait(), 0, sim.stderr)
                    device = [(t, data) for t, d, data in sim.transcript() if d == "<"]
                self.assertEqual(got, b"".join(echo_answer(b) + b"@" for b in blocks) + b")")
                # Whole packets, as many as had come at a time, then the short one at the end.
                sizes = [len(data) for _, data in device]
                self.assertEqual([s % 62 for s in sizes[:-1]], [0] * (len(sizes) - 1), sizes)
                self.assertEqual((sum(sizes[:-1]) // 62, sizes[-1]), (full, short), sizes)
                # The short packet waited for the timer; without it, it would have gone with the rest.
                self.assertGreaterEqual(device[-1][0] - device[-2][0], latency_ms * 1000 * 0.8)
                self.assertIn(f"adapter: {full + 1} packets, 1 of them sent by the latency timer", sim.stderr)

    def test_a_run_through_the_adapter_gives_the_whole_table(self):
        values = [(11 + 53 * i) % 4096 for i in range(7500)]  # 8 blocks, the last one filled up
        for options in (["--usb-latency", 16], ["--usb-latency", 1], ["--usb-latency", 16, "--rate", 48000]):
            with self.subTest(options=options):
                with Sim(*options) as sim:
                    result = harness.run_zel([sim.device], stdin=harness.sample_text(values))
                    self.assertEqual(sim.wait(), 0, sim.stderr)
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(result.stdout, harness.expected_table(values))


class ViolationTest(unittest.TestCase):
    def test_violations_give_status_2_and_a_line(self):
        _, blocks = sample_blocks(7)
        bad_block = blocks[1][:10] + b"=" + blocks[1][11:]
        cases = [
            ("block before its mark", OPENING + b"".join(blocks[:7]) + START, "flow violation: block 6"),
            ("block after start without a mark", OPENING + b"".join(blocks[:6]) + START + blocks[6],
             "flow violation: block 6"),
            ("bad opening", b"!@x" + blocks[0] + START, "opening sequence"),
            ("partial block before start", OPENING + blocks[0] + blocks[1][:500] + START,
             "start byte inside block 1, after 500"),
            ("start byte first", OPENING + START, "start byte before any sample block"),
            ("second start byte", OPENING + blocks[0] + START + START, "second start byte"),
            ("not a sample character", OPENING + blocks[0] + bad_block + START,
             "byte 0x3d in block 1 at offset 10"),
            ("end byte alone", OPENING + blocks[0] + START + b")A", '")" not followed by "!"'),
            ("left inside the stop sequence", OPENING + blocks[0] + START + b")", "inside the stop sequence"),
        ]
        for name, sent, message in cases:
            with self.subTest(name):
                with Sim("--silent") as sim:
                    with Host(sim.path) as host:
                        host.send(sent)
                    self.assertEqual(sim.wait(), 2)
                    self.assertIn(message, sim.stderr)
                    self.assertEqual(len(sim.stderr.splitlines()), 1, sim.stderr)

    def test_allowed_sequences_end_clean(self):
        _, blocks = sample_blocks(6)
        cases = [
            ("stop sequence after a block cut short", OPENING + blocks[0] + START + blocks[1][:700] + STOP),
            ("stop sequence before any block", OPENING + STOP),
            ("opening alone", OPENING),
            ("six blocks ahead", OPENING + b"".join(blocks) + START + STOP),
        ]
        for name, sent in cases:
            with self.subTest(name):
                with Sim("--silent") as sim:
                    with Host(sim.path) as host:
                        host.send(sent)
                    self.assertEqual(sim.wait(), 0, sim.stderr)
                    self.assertEqual(sim.stderr, "")


class FlowCheckTest(unittest.TestCase):
    def test_a_mark_the_device_left_off_the_line_still_counts(self):
        # The host counts the blocks from their data: the mark after block 1 closes blocks 0 and 1,
        # and asks for blocks 6 and 7 at once, as the device did send its mark after block 0.
        _, blocks = sample_blocks(8)
        a = played(blocks)
        with Sim("--blocks", 8, "--no-mark", 0, "--rate", 48000) as sim:
            with Host(sim.path) as host:
                host.send(OPENING + b"".join(blocks[:6]) + START)
                host.read_until(lambda g: len(g) >= 2 * ANSWER_BYTES + 1)
                host.send(blocks[6] + blocks[7])
                got = host.read_until(lambda g: g.endswith(b")"))
                host.send(STOP)
            self.assertEqual(sim.wait(), 0, sim.stderr)
            self.assertEqual(sim.stderr, "")
        self.assertEqual(got, a[0] + b"".join(x + b"@" for x in a[1:]) + b")")


class EndTest(unittest.TestCase):
    def test_ends_when_the_host_closes(self):
        _, blocks = sample_blocks(1)
        with Sim("--verbose") as sim:
            with Host(sim.path) as host:
                host.play(blocks)
                time.sleep(0.2)
                self.assertTrue(sim.running, "ended before the host closed")
            t = time.monotonic()
            self.assertEqual(sim.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - t, 1.0)
            self.assertIn("the host closed the port", sim.stderr)

    def test_ends_on_the_stop_sequence_with_the_port_still_open(self):
        with Sim("--verbose") as sim, Host(sim.path) as host:
            host.send(OPENING + STOP)
            self.assertEqual(sim.wait(timeout=5), 0)
            self.assertIn("stop sequence", sim.stderr)

    def test_an_open_without_a_byte_is_not_the_session(self):
        _, blocks = sample_blocks(1)
        with Sim("--blocks", 1) as sim:
            Host(sim.path).close()
            time.sleep(0.1)
            self.assertTrue(sim.running)
            with Host(sim.path) as host:
                self.assertEqual(host.play(blocks), echo_answer(blocks[0]) + b"@)")
            self.assertEqual(sim.wait(), 0)

    def test_sigint_is_ignored_and_sigterm_ends_it(self):
        with Sim() as sim:
            sim.proc.send_signal(signal.SIGINT)
            time.sleep(0.3)
            self.assertTrue(sim.running, "SIGINT ended zel-sim")
            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sim.wait(timeout=5), -signal.SIGTERM)

    def test_idle_exit(self):
        cases = [("nobody opens", False), ("host open but quiet", True)]
        for name, opened in cases:
            with self.subTest(name):
                with Sim("--idle-exit", 0.4) as sim:
                    t = time.monotonic()
                    host = Host(sim.path) if opened else None
                    try:
                        self.assertEqual(sim.wait(timeout=5), 0)
                    finally:
                        if host:
                            host.close()
                    self.assertGreaterEqual(time.monotonic() - t, 0.35)
                    self.assertIn("nothing on the line for 0.4 s", sim.stderr)


def blocks_shown(terminal_output):
    """The highest block count the progress line has shown so far."""
    return max(map(int, re.findall(rb"block (\d+)/\d+", terminal_output)), default=0)


class CtrlCTest(unittest.TestCase):
    """The dry run of the docs in one terminal, stopped with Ctrl+C: the keys reach zel-sim as well as
    zel-io, and only zel-io stops."""

    def run_in_a_terminal(self, command, stop_when, timeout=60):
        """Runs `sh -c command` as a terminal's session leader; once stop_when(output) holds, types
        Ctrl+C. Returns everything the terminal showed."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.execvp("sh", ["sh", "-c", command])
            finally:
                os._exit(127)
        shown = bytearray()
        typed = False
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if not typed and stop_when(bytes(shown)):
                    os.write(master, b"\x03")  # the terminal sends SIGINT to its foreground group
                    typed = True
                ready, _, _ = select.select([master], [], [], 0.05)
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the session has ended
                    break
                if not chunk:
                    break
                shown += chunk
            else:
                self.fail(f"the dry run did not end within {timeout} s: {shown[-2000:]!r}")
        finally:
            os.close(master)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)
        self.assertTrue(typed, "the run ended before Ctrl+C was typed")
        return shown.decode(errors="replace")

    def test_ctrl_c_stops_the_host_and_the_device_waits_for_its_stop_sequence(self):
        values = [(7 * i) % 4096 for i in range(480_000)]  # 10 s at the device's pace
        with tempfile_dir() as d:
            with open(os.path.join(d, "s.txt"), "wb") as f:
                f.write(harness.sample_text(values))
            q = shlex.quote
            transcript = os.path.join(d, "transcript.txt")
            # The line of docs/zel-sim.md, with build paths and the sim's transcript kept.
            zel_io = harness.zel_command([])
            zel_io[-1] = os.path.abspath(zel_io[-1])
            line = (f'{q(os.path.abspath(os.environ["ZEL_SIM"]))} --rate 48000 --transcript {q(transcript)} | '
                    f'{{ read -r port; {shlex.join(zel_io)} "$port" --in s.txt --out cc.csv; }}')
            # With job control on, as in an interactive shell, the pipeline is the terminal's foreground
            # group and the shell is not in it.
            shown = self.run_in_a_terminal(f"set -m; cd {q(d)} && {line}; echo \"status=$?\"",
                                           lambda out: blocks_shown(out) >= 2)
            with open(os.path.join(d, "cc.csv"), "rb") as f:
                rows = f.read().decode().splitlines()
            with open(transcript) as f:
                host = b"".join(bytes.fromhex(ln.split()[3]) for ln in f if ln.split()[1] == ">")
        self.assertIn("Stopping...", shown)
        self.assertNotIn("Input/output error", shown)
        self.assertIn("status=0", shown)
        self.assertTrue(host.endswith(STOP), "the device got the host's stop sequence")
        self.assertEqual(rows[0], "TimeMS,Input,Output_1,Output_2")
        self.assertEqual(len(rows), 1 + len(values))
        cells = [r.split(",") for r in rows[1:]]
        measured = [i for i, c in enumerate(cells) if c[2] != "-1" and c[3] != "-1"]
        self.assertGreater(len(measured), 1000, "the rows measured before the stop")
        self.assertLess(len(measured), len(values), "the run was stopped early")
        self.assertEqual(measured, list(range(len(measured))), "the measured rows come first")
        for i in measured:
            self.assertEqual(cells[i][1:], [str(values[i])] * 3, i)
        # The stop may have come inside a record; every row after that one is unmeasured.
        self.assertEqual({tuple(c[2:]) for c in cells[len(measured) + 1:]}, {("-1", "-1")})


class TranscriptTest(unittest.TestCase):
    def test_one_line_per_chunk(self):
        _, blocks = sample_blocks(1)
        with Sim("--blocks", 1) as sim:
            with Host(sim.path) as host:
                got = host.play(blocks)
                host.send(STOP)
            sim.wait()
            with open(sim.transcript_path) as f:
                lines = f.read().splitlines()
        self.assertTrue(lines)
        stamps = []
        for line in lines:
            m = re.fullmatch(r"(\d+) ([<>]) (\d+) ((?:[0-9a-f]{2})+)", line)
            self.assertIsNotNone(m, line)
            self.assertEqual(len(m.group(4)), 2 * int(m.group(3)))
            stamps.append(int(m.group(1)))
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(sim.host_bytes(), OPENING + blocks[0] + START + STOP)
        self.assertEqual(sim.device_bytes(), got)


class CommandLineTest(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([os.environ["ZEL_SIM"], *args], capture_output=True, timeout=10, text=True)

    def test_help(self):
        r = self.run_sim("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: zel-sim", r.stdout)
        for option in ("--rate", "--drop", "--stop-reading", "--transcript", "--flip", "--lose-packets", "--seed",
                       "--stray-mark BLOCK[:OFFSET]", "ignores\nSIGINT"):
            self.assertIn(option, r.stdout)
        # An 80-column console wraps a line of 80 before its line feed, which leaves a blank row.
        wide = [line for line in r.stdout.splitlines() if len(line) >= 80]
        self.assertEqual(wide, [])

    def test_bad_options(self):
        cases = [
            (["--bogus"], "unknown option '--bogus'"),
            (["--drop", "1"], "--drop: expected BLOCK:COUNT[:OFFSET]"),
            (["--drop", "1:10:3995"], "within the block's 4000 bytes"),
            (["--change", "0:1:zz"], "--change: expected BLOCK:OFFSET:HEXBYTE"),
            (["--rate", "0"], "--rate"),
            (["--rate"], "option --rate needs a value"),
            (["--answer", "twice"], "--answer: expected echo or mirror"),
            (["--idle-exit", "-1"], "--idle-exit: expected seconds"),
            (["--end-idle", "1e-400"], "--end-idle: expected seconds, got '1e-400'"),
            (["--usb-latency", "0"], "--usb-latency: expected milliseconds above 0"),
            (["--flood", "1", "--flood-gap", "0"], "--flood-gap: expected milliseconds above 0"),
            (["--flood-gap", "20"], "--flood-gap: needs --flood"),
            (["--stray-mark", "1:4000"], "--stray-mark: OFFSET must be below 4000"),
            (["--stray-mark", "1:2:3"], "--stray-mark: expected BLOCK[:OFFSET]"),
            (["--flip", "1.5"], "--flip: expected a probability from 0 to 1"),
            (["--flip", "-0.1"], "--flip: expected a probability"),
            (["--lose-packets", "0.1"], "--lose-packets: needs --usb-latency"),
            (["--seed", "3"], "--seed: needs --flip or --lose-packets"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_sim(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)

    def test_counts_past_32_bits_are_taken(self):
        # A 32-bit build holds its counts in 64 bits all the same; past them a count is refused.
        for args in (["--blocks", "3000000000"], ["--hangup-after", "5000000000"], ["--no-mark", "4294967297"],
                     ["--stop-reading", "9223372036854775807"]):
            with self.subTest(args=args):
                with Sim(*args, "--idle-exit", 0.1, transcript=False) as sim:
                    self.assertEqual(sim.wait(), 0, sim.stderr)
        r = self.run_sim("--blocks", "9223372036854775808")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--blocks: expected a count", r.stderr)

    def test_link_points_at_the_slave_while_running(self):
        with tempfile_dir() as d:
            link = os.path.join(d, "dev")
            with Sim("--link", link, "--blocks", 1) as sim:
                self.assertEqual(os.readlink(link), sim.path)
                _, blocks = sample_blocks(1)
                with Host(link) as host:
                    host.play(blocks)
                self.assertEqual(sim.wait(), 0)
            self.assertFalse(os.path.lexists(link))


def tempfile_dir():
    import tempfile
    return tempfile.TemporaryDirectory()


class HarnessTest(unittest.TestCase):
    """The expectations every end-to-end test compares zel-io's output with."""

    def test_time_column(self):
        rows = {0: "0", 1: "2.0833333e-05", 2: "4.1666666e-05", 3: "6.2499996e-05", 4: "8.333333e-05",
                5: "0.00010416667", 48: "0.0009999999", 480: "0.01", 1000: "0.020833334", 4800: "0.1",
                48000: "1", 48001: "1.0000209", 100000: "2.0833333", 480000: "10"}
        for i, text in rows.items():
            self.assertEqual(harness.time_ms(i), text, i)

    def test_fast_time_column_agrees_with_the_exact_one(self):
        # The fast form stands in for the exact one in tables of a million rows; a slip in its
        # shortcuts would show here first, on rows, on powers of two and on floats of any size.
        rng = random.Random(7)
        # From 16 on, every 750th row lies halfway between two shortest candidates: row 768375 is
        # 16.0078125 exactly, row 769125 16.0234375. The even one is taken, as C++'s to_chars does.
        self.assertEqual(harness.format_f32(harness.time_value(768375)), "16.007812")
        self.assertEqual(harness.format_f32(harness.time_value(769125)), "16.023438")
        rows = list(range(2000)) + [rng.randrange(2000, 1 << 24) for _ in range(2000)] + [48000 * k for k in range(1, 40)]
        rows += [768375 + 750 * k for k in range(40)]
        for i in rows:
            self.assertEqual(harness.time_ms(i), harness.format_f32(harness.time_value(i)), i)
        floats = [rng.randrange(0x00800000, 0x7F000000) for _ in range(2000)] + [k << 23 for k in range(1, 254)]
        for bits in floats:
            v = harness._f32_from_bits(bits)
            self.assertEqual(harness.format_f32_fast(v), harness.format_f32(v), hex(bits))

    def test_float_forms(self):
        for v, text in [(1e6, "1e+06"), (123456.0, "123456"), (1.5e-7, "1.5e-07"), (0.5, "0.5"),
                        (2.0 ** -10, "0.0009765625"), (16777216.0, "1.6777216e+07")]:
            self.assertEqual(harness.format_f32(harness._f32(v)), text)

    def test_codec_and_table(self):
        self.assertEqual(harness.encode_samples([0, 1, 16, 63, 64, 1000, 2048, 4095]), b"AAABAQA/BAPogA//")
        self.assertEqual(harness.decode_pairs(b"gA\0\0\0\0\0\0"), [(2048, -1), (-1, -1)])
        t = harness.expected_table([100, 4095]).split(b"\n")
        self.assertEqual(t[:3], [b"TimeMS,Input,Output_1,Output_2", b"0,100,100,100", b"2.0833333e-05,4095,4095,4095"])
        self.assertEqual(len(t), 1 + 1000 + 1)
        self.assertTrue(t[-2].endswith(b",2048,2048,2048"))

    def test_receive_realigns_at_marks(self):
        short = b"A" * 3990 + b"@" + b"B" * 4000 + b"@"
        r = harness.receive(short, 8000)
        self.assertEqual(r.loss_lines, ["Block 0: 10 bytes missing"])
        self.assertEqual((r.out_idx, r.lost_sum), (8000, 10))
        self.assertEqual(r.buffer[3990:4000], bytes(10))
        long = b"A" * 4003 + b"@" + b"B" * 4000 + b"@"
        r = harness.receive(long, 8000)
        self.assertEqual((r.loss_lines, r.lost_sum, r.buffer[3999:4001]), (["Block 0: -3 bytes missing"], -3, b"AB"))
        # Bytes that fill the buffer before a mark are told where they fill it, as whole blocks.
        r = harness.receive(b"A" * 9000 + b"@", 8000)
        self.assertEqual((r.loss_lines, r.lost_sum, r.out_idx, r.asked), (["Block 0: 1 marks missing"], 0, 8000, 0))

    def test_receive_closes_lost_marks_and_takes_strays_back(self):
        a, b, c = b"A" * 4000, b"B" * 4000, b"C" * 4000
        # Two blocks under one mark, 10 bytes short: the last 4000 in block 1's place, the gap cleared.
        r = harness.receive(a[:3990] + b + b"@" + c, 12000)
        self.assertEqual((r.loss_lines, r.lost_sum, r.asked), (["Block 0: 1 marks missing", "Block 0: 10 bytes missing"], 10, 2))
        self.assertEqual(r.buffer, a[:3990] + bytes(10) + b + c)
        # A byte of block 0 arrived as a mark: the rest goes back behind it, after one cleared byte.
        r = harness.receive(a[:1500] + b"@" + a[1501:] + b"@" + b, 8000)
        self.assertEqual(r.loss_lines, ["Block 0: 2500 bytes missing", "Block 0: stray mark after 1500 bytes, 1 bytes missing"])
        self.assertEqual((r.lost_sum, r.asked), (1, 1))
        self.assertEqual(r.buffer, a[:1500] + b"\0" + a[1501:] + b)


if __name__ == "__main__":
    unittest.main()
