"""Sample input through the real binary against zel-sim: what reaches the wire, what is refused, and
how stop signals meet a run whose standard input is still being read."""

import os
import pty
import select
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import OPENING, START, STOP, Sim, encode_samples, filled, run_zel, start_zel

LINE_LIMIT = 384 * 1024
# Under Wine the process is not signalled the POSIX way and system error texts are Windows' own.
POSIX = not harness.WINDOWS


def play(test, stdin, *sim_options, timeout=20.0):
    """Plays stdin against a fresh zel-sim; (result, sim) once both have ended. The device must never
    see the protocol broken, whatever became of the run."""
    with Sim(*sim_options) as sim:
        result = run_zel([sim.device], stdin=stdin, timeout=timeout)
        test.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
    return result, sim


def wire(values):
    """The host's bytes of a complete run of values: six blocks ahead of the start byte, the rest
    one per mark, then the stop sequence."""
    enc = encode_samples(filled(values))
    ahead = 6 * harness.BLOCK_BYTES
    return OPENING + enc[:ahead] + START + enc[ahead:] + STOP


def wait_for_opening(sim, zel, timeout=10.0):
    """Waits until zel-io has sent the opening sequence, so the device is open, and has armed its
    stop handling, which follows."""
    harness.wait_until(lambda: OPENING in sim.host_bytes(), timeout, "the opening sequence", every=0.02)
    zel.wait_until_stop_handling_armed(timeout)


class PlayedInputTest(unittest.TestCase):
    def assert_played(self, result, sim, values):
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(sim.host_bytes(), wire(values))
        self.assertEqual(result.stdout, harness.expected_table(values))
        self.assertIn("Cleaning up...", result.log)

    def test_samples_from_a_file_go_out_encoded_under_flow_control(self):
        # 6500 samples fill up to seven blocks, and the seventh waits for the first mark. Lines end in
        # CR LF but the last two, which are limited to the 12-bit range, and the very last has none.
        values = [(i * 37) % 4096 for i in range(6500)]
        text = "Value\r\n" + "".join(f"{v}\r\n" for v in values[:-2]) + "-5\n99999"
        values[-2:] = [0, 4095]
        with tempfile.NamedTemporaryFile(suffix=".csv") as f:
            f.write(text.encode())
            f.flush()
            result, sim = play(self, f.name)
        self.assert_played(result, sim, values)
        self.assertIn("Sending 14000 bytes...", result.log)

    def test_byte_order_mark_costs_no_sample(self):
        cases = [
            (b"\xef\xbb\xbf100\n200\n", [100, 200]),
            (b"\xef\xbb\xbfValue\n100\n", [100]),
        ]
        for text, values in cases:
            with self.subTest(text=text):
                result, sim = play(self, text)
                self.assert_played(result, sim, values)
                self.assertFalse([m for m in result.log if "Skipping" in m], result.log)

    def test_bad_lines_are_skipped_with_a_message(self):
        text = b"Value\n100\nabc\n200\n\n 7\n300"
        result, sim = play(self, text)
        self.assert_played(result, sim, [100, 200, 300])
        skips = [m for m in result.log if "Skipping" in m]
        self.assertEqual(skips, ["Failed to parse line 2 as number. Skipping... ('abc')",
                                 "Failed to parse line 4 as number. Skipping... ('')",
                                 "Failed to parse line 5 as number. Skipping... (' 7')"])

    def test_skipped_lines_cannot_drive_the_terminal(self):
        # A crafted line reaches the log escaped: the terminal shows its bytes and obeys none of them.
        text = b"Value\n1\n\x1b[2J\x1b]0;owned\x07\n\xc2\x9b31m\rcaf\xc3\xa9\t\\\xff\n2\n"
        result, sim = play(self, text)
        self.assert_played(result, sim, [1, 2])
        skips = [m for m in result.log if "Skipping" in m]
        self.assertEqual(skips, [r"Failed to parse line 2 as number. Skipping... ('\x1b[2J\x1b]0;owned\x07')",
                                 r"Failed to parse line 3 as number. Skipping... ('\xc2\x9b31m\x0dcaf" "\u00e9"
                                 r"\x09\\\xff')"])
        for raw in ("\x1b", "\x07", "\x9b", "\r", "\t", "\ufffd"):
            self.assertNotIn(raw, result.stderr_text)

    def test_longest_line_is_read(self):
        # One byte under the limit, behind other lines, so the buffer has moved before it is whole.
        text = b"Value\n1\n" + b"x" * (LINE_LIMIT - 1) + b"\n2\n"
        result, sim = play(self, text)
        self.assert_played(result, sim, [1, 2])
        self.assertIn("Failed to parse line 2 as number. Skipping...", "\n".join(result.log))


@unittest.skipUnless(POSIX, "a pseudo-terminal is not a Wine console")
class TerminalInputTest(unittest.TestCase):
    HINT = "Reading samples from the terminal; end them with Ctrl+D"

    def test_samples_typed_at_a_terminal_are_announced_then_played(self):
        values = [100, 4095, 7]
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with Sim() as sim:
            proc = start_zel([sim.device], stdin=slave)  # handed over, and closed here once zel-io has it
            # Keep the echo flowing, so that typing never waits on a full terminal.
            threading.Thread(target=drain_terminal, args=(master,), daemon=True).start()
            proc.wait_for_line(self.HINT, timeout=15)
            os.write(master, harness.sample_text(values))
            os.write(master, b"\x04")  # Ctrl+D at the start of a line ends the input
            result = proc.wait(timeout=30)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, harness.expected_table(values))
        self.assertEqual(result.log[2], self.HINT, result.log)
        self.assertEqual(result.log.count(self.HINT), 1, result.log)
        self.assertEqual(sim.host_bytes(), wire(values))

    def test_a_pipe_or_a_file_gets_no_such_line(self):
        text = harness.sample_text([5, 6])
        with tempfile.NamedTemporaryFile(prefix="zel-input-") as f:
            f.write(text)
            f.flush()
            for stdin in (text, f.name):
                with self.subTest(pipe=stdin is text), Sim() as sim:
                    result = run_zel([sim.device], stdin=stdin, timeout=30)
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                    self.assertEqual(result.status, 0, result.stderr_text)
                    self.assertNotIn(self.HINT, result.log)


def drain_terminal(master):
    """Reads what the terminal shows until its last holder has gone."""
    while True:
        try:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready and not os.read(master, 4096):
                return
        except OSError:  # EIO once zel-io, the last holder of the slave, has gone
            return


class RefusedInputTest(unittest.TestCase):
    def assert_refused(self, result, sim, message):
        """A fatal end after the device was opened: no clean-up, so no stop sequence."""
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(result.log[-1], message)
        self.assertNotIn("Cleaning up...", result.log)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(sim.host_bytes(), OPENING)

    def test_nothing_to_play(self):
        for text in (b"", b"Value\n", b"Value", b"\n", b"1\r2\r3\r"):
            with self.subTest(text=text):
                result, sim = play(self, text)
                self.assert_refused(result, sim, "Nothing to play")

    def test_line_too_long(self):
        long_line = b"1" * LINE_LIMIT
        cases = [
            (long_line + b"\n1\n", 0),
            (b"x" * (LINE_LIMIT - 1) + b"\r\n", 0),  # its carriage return counts
            (b"Value\n1\n2\n" + long_line, 3),  # the last line, without line feed
            (b"Value\n1\n" + b"abc" * LINE_LIMIT + b"\n", 2),
        ]
        for text, line in cases:
            with self.subTest(line=line, size=len(text)):
                result, sim = play(self, text)
                self.assert_refused(result, sim, f"Line {line} is too long, should be less than 384 KiB")

    @unittest.skipUnless(POSIX, "a directory as standard input is a POSIX case")
    def test_unreadable_stdin(self):
        fd = os.open(tempfile.gettempdir(), os.O_RDONLY)
        try:
            with Sim() as sim:
                t = time.monotonic()
                proc = subprocess.run(harness.zel_command([sim.device]), stdin=fd, capture_output=True,
                                      timeout=20)
                self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
        finally:
            os.close(fd)
        result = harness.ZelResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - t)
        self.assert_refused(result, sim, "Failed to read input: Is a directory")

@unittest.skipUnless(POSIX, "POSIX signals")
class StopSignalTest(unittest.TestCase):
    def test_first_signal_while_reading_lets_the_run_finish_early(self):
        with Sim() as sim, start_zel([sim.device], stdin=harness.OPEN_STDIN) as zel:
            zel.feed(b"Value\n100\n200\n")
            wait_for_opening(sim, zel)
            zel.interrupt()
            zel.wait_for_line("Stopping...")
            zel.feed(b"300\n")  # reading goes on after the first signal
            time.sleep(0.2)
            self.assertIsNone(zel.proc.poll(), "\n".join(zel.stderr_lines))
            zel.close_stdin()
            result = zel.wait(timeout=20)
            self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        # The exchange ends at the receiver's first test: nothing is read, every row has -1.
        self.assertEqual(result.log[2:], ["Stopping...", "Sending 2000 bytes...", "Premature stop at 0 of 4000",
                                          "Measure count: 1000", "Cleaning up..."])
        values = filled([100, 200, 300])
        self.assertEqual(result.stdout, harness.table(values, [(-1, -1)] * len(values)))
        self.assertEqual(sim.host_bytes(), OPENING + encode_samples(values) + START + STOP)

    def test_second_signal_abandons_the_run(self):
        cases = [
            (signal.SIGINT, signal.SIGINT),
            (signal.SIGINT, signal.SIGTERM),
            (signal.SIGINT, signal.SIGHUP),
            (signal.SIGTERM, signal.SIGHUP),
        ]
        for first, second in cases:
            with self.subTest(first=first.name, second=second.name):
                # Signals at their default, as ctest gives them: a runner started by nohup ignores
                # SIGHUP, and zel-io rightly keeps an ignore it inherits.
                with Sim() as sim, start_zel([sim.device], stdin=harness.OPEN_STDIN, default_signals=True) as zel:
                    zel.feed(b"Value\n100\n")
                    wait_for_opening(sim, zel)
                    zel.send_signal(first)
                    zel.wait_for_line("Stopping...")
                    zel.send_signal(second)
                    result = zel.wait(timeout=10)
                    self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
                self.assertEqual(result.status, 125, result.stderr_text)
                self.assertEqual(result.log[2:], ["Stopping...", "Abnormal quit...", "Cleaning up..."])
                self.assertEqual(result.stdout, b"")
                self.assertEqual(sim.host_bytes(), OPENING + STOP)

    def test_after_the_second_signal_only_the_stop_task_logs(self):
        # The samples come right after the second signal has been taken, while the stop task cleans
        # up: the main task may read them but must not go on to log, run the exchange or report.
        values = [(7 + 37 * i) % 4096 for i in range(8000)]
        text = harness.sample_text(values)
        table = harness.expected_table(values)
        for k in range(30):
            with self.subTest(run=k):
                with Sim() as sim, start_zel([sim.device], stdin=harness.OPEN_STDIN) as zel:
                    wait_for_opening(sim, zel)
                    zel.interrupt()
                    zel.wait_for_line("Stopping...")
                    zel.interrupt()
                    zel.wait_for_line("Abnormal quit...")
                    try:
                        zel.feed(text)
                    except BrokenPipeError:
                        pass  # the run had already ended
                    zel.close_stdin()
                    result = zel.wait(timeout=10)
                    self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
                self.assertEqual(result.status, 125, result.stderr_text)
                self.assertEqual(result.log[2:], ["Stopping...", "Abnormal quit...", "Cleaning up..."])
                self.assertEqual(sim.host_bytes(), OPENING + STOP)
                self.assertTrue(table.startswith(result.stdout), result.stdout[-200:])

    def test_a_second_signal_while_the_table_is_written_leaves_whole_rows(self):
        # 200,000 rows of -1 after a first stop before the exchange; the second comes while they are
        # written. What stands is the table's start up to a row's end, and the stop task's lines last.
        values = [(7 + 37 * i) % 4096 for i in range(200_000)]
        text = harness.sample_text(values)
        table = harness.table(values, [(-1, -1)] * len(values))
        for k in range(5):
            with self.subTest(run=k):
                with Sim() as sim, start_zel([sim.device], stdin=harness.OPEN_STDIN) as zel:
                    wait_for_opening(sim, zel)
                    zel.interrupt()
                    zel.wait_for_line("Stopping...")
                    zel.feed(text)
                    zel.close_stdin()
                    zel.wait_for_line("Measure count: 200000")
                    zel.interrupt()
                    result = zel.wait(timeout=20)
                    self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
                self.assertIn(result.status, (0, 125), result.stderr_text)
                if result.status == 125:
                    self.assertEqual(result.log[-2:], ["Abnormal quit...", "Cleaning up..."])
                self.assertTrue(table.startswith(result.stdout), result.stdout[-200:])
                # On a busy machine the second signal can come before the writer's first write: then
                # nothing stands, which is whole too.
                self.assertTrue(result.stdout == b"" or result.stdout.endswith(b"\n"), result.stdout[-200:])

    def signal_while_draining(self, sig):
        """Signals zel-io while it drains a 3 s flood, before stop handling is armed; (result, host
        bytes, seconds from the flood's start to the opening sequence or None)."""
        with Sim("--flood", 3) as sim, start_zel([sim.device], stdin=b"100\n", default_signals=True) as zel:
            harness.wait_until(sim.device_bytes, 10, "the flood's start", every=0.005)
            zel.send_signal(sig)
            result = zel.wait(timeout=10)
            chunks = sim.transcript()
        flood_start = next(t for t, d, _ in chunks if d == "<")
        sent = b""
        opening_at = None
        for t, d, data in chunks:
            if d == ">":
                sent += data
                if OPENING in sent:
                    opening_at = (t - flood_start) / 1e6
                    break
        return result, sent, opening_at

    def test_signal_before_the_device_is_open_kills_by_default(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                for _ in range(5):
                    result, sent, opening_at = self.signal_while_draining(sig)
                    # A busy machine can leave a 50 ms gap in the flood, which ends the drain early; the
                    # signal then meets an armed run. Stop handling armed too early would instead
                    # leave the drain running to the flood's end.
                    if opening_at is None or opening_at > 2.5:
                        break
                self.assertEqual(result.status, -sig, result.stderr_text)
                self.assertLess(result.duration, 3.0, "ended by the drain's end, not by the signal")
                self.assertNotIn("Stopping...", result.log)
                self.assertNotIn("Cleaning up...", result.log)
                self.assertNotIn(OPENING, sent)

if __name__ == "__main__":
    unittest.main()
