"""The progress line through the real binary: into a pipe with --progress, where every log line must
still read as it does without progress; on a pseudo-terminal, where it is on by itself unless
--no-progress; on a narrow terminal, modelled by tmux, where no frame may leave a row behind; a
device gone silent named on the frame; and the summary line after the exchange."""

import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import unittest

import harness
from harness import OPENING, Sim, log_messages, run_zel, start_zel, time_limit, wait_until

BANNER_LINES = 2
FRAME = re.compile(r"block (\d+)/(\d+)  (\d+)%  [0-9.]+ [kM]?S/s  ETA (--:--|\d+:\d\d(:\d\d)?)  "
                   r"lost \d+(\.\d+)? (B|KiB|MiB)")
SUMMARY = re.compile(r"Exchange took (\d+\.\d) s: (\d+) of (\d+) samples measured \((\d+) samples/s\)")


def sample_values(n):
    return [(7 + 37 * i) % 4096 for i in range(n)]


def as_seen(stderr_text):
    """What stays of each line once the frames drawn over it are gone: the text after its last
    carriage return, without trailing blanks."""
    return [line.rsplit("\r", 1)[-1].rstrip(" ") for line in stderr_text.split("\n")[:-1]]


def frames(stderr_text):
    """The frames in the order drawn: every piece after a carriage return that is not a log line."""
    pieces = re.split(r"[\r\n]", stderr_text)
    return [p.rstrip(" ") for p in pieces if p.startswith(("block ", "waiting for the device: "))]


WAITING = re.compile(r"waiting for the device: (\d+) s  (block .*)")


class ProgressCase(harness.SamplesCase):
    def plain_and_drawn(self, device, values):
        """The same samples through the same device, without the progress line and with it."""
        runs = []
        for flags in ((), ("--progress",)):
            with Sim(*device) as sim:
                runs.append(run_zel([sim.device, *flags], stdin=self.samples_file(values), timeout=30))
                self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        plain, drawn = runs
        self.assertEqual((plain.status, drawn.status), (0, 0), drawn.stderr_text)
        return plain, drawn

    def assert_summary_before_the_report(self, with_summary, without, samples, measured_rows):
        """with_summary is the log of a run with progress, without that of the same run without:
        the same lines, and the summary line between the exchange's last and the report's first,
        which counts measured_rows of the samples measured."""
        at = next(i for i, m in enumerate(with_summary) if m.startswith("Exchange took "))
        self.assertEqual(with_summary[:at] + with_summary[at + 1:], without)
        report = next(i for i, m in enumerate(without) if m.endswith(" bytes lost in transmission")
                      or m.startswith(("Premature stop at ", "Measure count: ")))
        self.assertEqual(at, report, "the summary stands right before the report's first line")
        got = SUMMARY.fullmatch(with_summary[at])
        self.assertIsNotNone(got, with_summary[at])
        seconds, measured, rows, rate = float(got[1]), int(got[2]), int(got[3]), int(got[4])
        self.assertEqual((measured, rows), (measured_rows, samples))
        # The rate comes from the unrounded time, which lies within 0.05 s of the one shown.
        self.assertLessEqual(measured / (seconds + 0.05), rate + 1)
        if seconds > 0.05:
            self.assertGreaterEqual(measured / (seconds - 0.05), rate - 1)


class PipedProgressTest(ProgressCase):
    @time_limit(90)
    def test_progress_into_a_pipe_keeps_every_line_of_the_log(self):
        # Paced, for frames to draw, with a short block early and one late so that log lines come
        # between frames.
        values = sample_values(48_000)
        device = ["--rate", 48000, "--drop", "3:10", "--drop", "40:7"]
        plain, drawn = self.plain_and_drawn(device, values)
        self.assertNotIn("\r", plain.stderr_text, "progress without being asked")
        self.assertEqual(drawn.stdout, plain.stdout)

        seen = as_seen(drawn.stderr_text)
        # Each line, once its frames are gone, is a whole log line.
        self.assertEqual(log_messages("\n".join(seen) + "\n"), [ln[20:] for ln in seen])
        self.assertIn("Block 3: 10 bytes missing", plain.log)
        # Block 3 lacks 10 bytes and block 40 lacks 7: three rows and two rows with -1.
        self.assert_summary_before_the_report(log_messages("\n".join(seen) + "\n"), plain.log, len(values),
                                              len(values) - 5)

        # Ten frames a second at most over the exchange's second: several of them, none going back.
        shown = frames(drawn.stderr_text)
        self.assertGreaterEqual(len(shown), 3, drawn.stderr_text[:2000])
        blocks = []
        for text in shown:
            got = FRAME.fullmatch(text)
            self.assertIsNotNone(got, text)
            self.assertLessEqual(len(text), 79)
            self.assertEqual(int(got[2]), 48)
            blocks.append(int(got[1]))
        self.assertEqual(blocks, sorted(blocks), "the block count went down")
        self.assertLess(blocks[0], 48)

    @time_limit(60)
    def test_the_summary_counts_the_rows_the_table_shows_measured(self):
        # A block lost whole, and one whose last 10 bytes are missing: that is two records gone and
        # one half gone, so three rows with -1 although the write position reached the end.
        values = sample_values(5000)
        for device, lost_rows in ((["--drop", "1:4000"], 1000), (["--drop", "3:10"], 3)):
            with self.subTest(device=device):
                with Sim(*device) as sim:
                    result = run_zel([sim.device, "--progress"], stdin=self.samples_file(values), timeout=30)
                    self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
                self.assertEqual(result.status, 0, result.stderr_text)
                shown = [row for row in result.stdout_lines[1:] if ",-1" not in row]
                self.assertEqual(len(shown), len(values) - lost_rows)
                log = log_messages("\n".join(as_seen(result.stderr_text)) + "\n")
                got = next(SUMMARY.fullmatch(m) for m in log if m.startswith("Exchange took "))
                self.assertIsNotNone(got, log)
                self.assertEqual((int(got[2]), int(got[3])), (len(shown), len(values)))

    @time_limit(60)
    def test_a_stop_before_the_exchange_took_no_time(self):
        # The receiver ends at its first test, before the start byte goes out: nothing was exchanged.
        with Sim() as sim, start_zel([sim.device, "--progress"], stdin=harness.OPEN_STDIN) as zel:
            zel.feed(b"Value\n100\n")
            harness.wait_until(lambda: OPENING in sim.host_bytes(), 10, "the opening sequence", every=0.02)
            zel.wait_until_stop_handling_armed()
            zel.interrupt()
            zel.wait_for_line("Stopping...")
            zel.close_stdin()
            result = zel.wait(timeout=20)
            self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        log = log_messages("\n".join(as_seen(result.stderr_text)) + "\n")
        self.assertIn("Exchange took 0.0 s: 0 of 1000 samples measured (0 samples/s)", log)

    @time_limit(30)
    def test_no_progress_wins_over_progress(self):
        values = sample_values(1000)
        with Sim() as sim:
            result = run_zel([sim.device, "--progress", "--no-progress"], stdin=self.samples_file(values))
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertNotIn("\r", result.stderr_text)
        self.assertFalse([m for m in result.log if m.startswith("Exchange took ")])


class SilentDeviceTest(ProgressCase):
    @time_limit(60)
    def test_a_device_gone_quiet_mid_run_is_named_on_the_frame_alone(self):
        # No marks after blocks 3 to 8: block 9 is never asked for, and the device, out of blocks
        # after 8, stays quiet for 3.5 s before its end byte.
        values = sample_values(10_000)
        device = ["--rate", 48000, *[a for k in range(3, 9) for a in ("--no-mark", k)], "--end-idle", 3.5]
        plain, drawn = self.plain_and_drawn(device, values)
        self.assertEqual(drawn.stdout, plain.stdout)
        log = log_messages("\n".join(as_seen(drawn.stderr_text)) + "\n")
        self.assertEqual([m for m in log if not m.startswith("Exchange took ")], plain.log)

        shown = frames(drawn.stderr_text)
        waited = [WAITING.fullmatch(f) for f in shown]
        seconds = [int(w[1]) for w in waited if w]
        self.assertTrue(seconds, shown)
        self.assertEqual(seconds[0], 2, shown)
        self.assertEqual(seconds, sorted(seconds), shown)
        self.assertLessEqual(seconds[-1], 5, shown)
        # The device played at first: the frames before the silence say nothing of it.
        self.assertIsNone(waited[0], shown)
        for w in waited:
            if w:
                self.assertTrue(FRAME.fullmatch(w[2]), w[0])

    @time_limit(60)
    def test_a_device_that_never_answers_is_waited_for_from_the_start(self):
        with Sim("--silent") as sim:
            shown = bytearray()
            with open(self.samples_file(sample_values(1000)), "rb") as stdin:
                proc = subprocess.Popen(harness.zel_command([sim.device, "--progress"]), stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            harness._started.append(proc)

            def pump():
                for chunk in iter(lambda: proc.stderr.read1(65536), b""):
                    shown.extend(chunk)

            reader = threading.Thread(target=pump, daemon=True)
            reader.start()
            try:
                wait_until(lambda: b"waiting for the device: 3 s" in shown, 20, "a frame of 3 s of silence")
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
            reader.join(timeout=10)
        text = shown.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, text)
        seconds = [int(w[1]) for w in map(WAITING.fullmatch, frames(text)) if w]
        self.assertEqual(seconds[:1], [2], text[:2000])
        self.assertIn("Stopping...", log_messages("\n".join(as_seen(text)) + "\n"))
        self.assertNotIn("waiting", "\n".join(as_seen(text)))


class TerminalProgressTest(ProgressCase):
    def run_on_a_terminal(self, args, values):
        """zel-io with standard error on a pseudo-terminal whose output is not translated (ONLCR off),
        so what it shows is byte for byte what zel-io wrote. (status, stderr text, stdout bytes)"""
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        shown = bytearray()

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO once the last holder of the slave has gone
                    return
                if not chunk:
                    return
                shown.extend(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        with open(self.samples_file(values), "rb") as stdin:
            proc = subprocess.Popen(harness.zel_command(args), stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=slave, start_new_session=True)
        os.close(slave)
        try:
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        reader.join(timeout=10)
        os.close(master)
        return proc.returncode, shown.decode(errors="replace"), out

    @time_limit(60)
    def test_a_terminal_shows_progress_unasked(self):
        values = sample_values(48_000)
        with Sim("--rate", 48000) as sim:
            status, shown, table = self.run_on_a_terminal([sim.device], values)
            self.assertEqual(sim.wait(timeout=10), 0, sim.stderr)
        self.assertEqual(status, 0, shown)
        self.assertEqual(table, harness.expected_table(values))
        self.assertGreaterEqual(len(frames(shown)), 3, shown[:2000])
        log = log_messages("\n".join(as_seen(shown)) + "\n")
        self.assertEqual(log[BANNER_LINES:BANNER_LINES + 1], ["Sending 96000 bytes..."])
        self.assertTrue(SUMMARY.fullmatch(log[-3]), log)
        self.assertEqual(log[-2:], ["Measure count: 48000", "Cleaning up..."])

    @time_limit(60)
    def test_no_progress_on_a_terminal_shows_the_plain_log(self):
        values = sample_values(48_000)
        with Sim("--rate", 48000) as sim:
            status, shown, _ = self.run_on_a_terminal([sim.device, "--no-progress"], values)
        self.assertEqual(status, 0, shown)
        self.assertNotIn("\r", shown)
        self.assertEqual(log_messages(shown)[BANNER_LINES:],
                         ["Sending 96000 bytes...", "Measure count: 48000", "Cleaning up..."])


@unittest.skipUnless(shutil.which("tmux"), "tmux models the terminal (scripts/packages.txt)")
class NarrowTerminalTest(ProgressCase):
    """zel-io on a terminal of a few columns, which tmux models: what stays on its screen, and the bytes
    it was sent."""

    def run_in_tmux(self, args, values, columns):
        """(status, the screen's lines with wrapped rows joined and trailing blanks cut, the bytes zel-io
        wrote to the terminal, the table)."""
        folder = tempfile.mkdtemp(prefix=f"tmux-{columns}-", dir=self._dir.name)
        sock, raw, table, conf = (os.path.join(folder, name) for name in ("sock", "raw", "table.csv", "conf"))
        with open(conf, "w") as f:
            f.write('set -g remain-on-exit on\nset -g remain-on-exit-format ""\nset -g status off\n'
                    "set -g history-limit 10000\n")
        # The shell waits for a file, so that the pane's bytes are collected from zel-io's first on.
        go = os.path.join(folder, "go")
        # tmux does not always keep a dead pane's status: the shell writes it down.
        status_file = os.path.join(folder, "status")
        q = shlex.quote
        command = (f"while [ ! -e {q(go)} ]; do sleep 0.01; done; "
                   f"{shlex.join(harness.zel_command(args))} <{q(self.samples_file(values))} >{q(table)}; "
                   f"echo $? >{q(status_file)}.new && mv {q(status_file)}.new {q(status_file)}")
        tmux = ["tmux", "-S", sock, "-f", conf]
        env = {k: v for k, v in os.environ.items() if k != "TMUX"}

        def ask(*words):
            return subprocess.run([*tmux, *words], env=env, check=True, capture_output=True, text=True,
                                  timeout=10).stdout

        ask("new-session", "-d", "-x", str(columns), "-y", "50", "-s", "zel", "sh", "-c", command)
        try:
            ask("pipe-pane", "-t", "zel", f"exec cat >{shlex.quote(raw)}")
            open(go, "w").close()
            # Dead once tmux has read the terminal's last bytes.
            wait_until(lambda: ask("display", "-p", "-t", "zel", "#{pane_dead}").strip() == "1", 30,
                       "zel-io's end on the terminal")
            with open(status_file) as f:
                status = int(f.read())
            screen = [line.rstrip(" ") for line in ask("capture-pane", "-p", "-J", "-S", "-", "-E", "-",
                                                       "-t", "zel").split("\n")]
        finally:
            subprocess.run([*tmux, "kill-server"], env=env, capture_output=True, timeout=10)
        with open(table, "rb") as f:
            out = f.read()

        def read_raw():
            with open(raw, "rb") as f:
                return f.read()

        wait_until(lambda: b"Cleaning up..." in read_raw(), 10, "the terminal's last bytes")
        while screen and not screen[-1]:
            screen.pop()
        return status, screen, read_raw().decode(errors="replace"), out

    @time_limit(120)
    def test_frames_fit_a_narrow_terminal_and_leave_no_row_behind(self):
        values = sample_values(48_000)
        with Sim() as sim:
            plain = run_zel([sim.device], stdin=self.samples_file(values))
        self.assertEqual(plain.status, 0, plain.stderr_text)
        for columns in (10, 40):
            with self.subTest(columns=columns):
                with Sim("--rate", 48000) as sim:
                    status, screen, sent, table = self.run_in_tmux([sim.device], values, columns)
                self.assertEqual(status, 0, "\n".join(screen))
                self.assertEqual(table, harness.expected_table(values))
                # Every row left on the screen belongs to a log line, and they are the plain run's lines
                # with the summary among them.
                self.assertEqual(len(log_messages("\n".join(screen))), len(screen), "\n".join(screen))
                log = log_messages("\n".join(screen))
                self.assertTrue(any(SUMMARY.fullmatch(m) for m in log), log)
                self.assertEqual([m for m in log if not m.startswith("Exchange took ")], plain.log)
                # The frames went out, and none of them, blanks included, reached the last column.
                pieces = [p for p in re.split(r"[\r\n]", sent) if p and not log_messages(p + "\n")]
                drawn = [p for p in pieces if p.strip()]
                self.assertGreaterEqual(len(drawn), 3, sent[:2000])
                self.assertTrue(all("%" in p for p in drawn), drawn)
                self.assertLessEqual(max(map(len, pieces)), columns - 1, pieces)


if __name__ == "__main__":
    unittest.main()
