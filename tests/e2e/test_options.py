"""The command line through the real binary: --help, --version, --list, unknown options and the banner
rules, --in and --out against redirection, every way their files fail, and closed standard streams.

Where a run must fail before the port, the virtual device has to outlive the run and then end by
itself with no host ever having opened its line."""

import os
import re
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (OPENING, START, STOP, Sim, ZelResult, encode_samples, expected_table, filled, run_zel,
                     sample_text, zel_command)

BANNER = re.compile(r"zel-io v1\.1\.0-(dev|\d{8}\.\d{6})")
STOP_HINT = "Ctrl+C: stop early, keep the table. Twice: abandon it."
KEY_HEX = bytes(range(32)).hex()
VALUES = [(7 + 37 * i) % 4096 for i in range(2500)]
TEXT = sample_text(VALUES)


def key_env(key_hex=KEY_HEX):
    env = {k: v for k, v in os.environ.items() if k != "ZEL_IO_KEY"}
    if key_hex is not None:
        env["ZEL_IO_KEY"] = key_hex
    return env


def run_redirected(args, stdin_path=None, stdout_path=None, env=None, timeout=30):
    """zel-io with its standard input and output redirected to files, as a shell's < and > do."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
    try:
        started = time.monotonic()
        proc = subprocess.run(zel_command(args), stdin=fin, stdout=fout, stderr=subprocess.PIPE, env=env,
                              timeout=timeout)
    finally:
        for f in (fin, fout):
            if hasattr(f, "close"):
                f.close()
    return ZelResult(proc.returncode, proc.stdout or b"", proc.stderr, time.monotonic() - started)


def run_closed(fd, args, stdin=b"", env=None, timeout=30):
    """zel-io with standard descriptor fd closed, as a shell's <&-, >&- or 2>&- leave it."""
    redirect = {0: "<&-", 1: ">&-", 2: "2>&-"}[fd]
    started = time.monotonic()
    proc = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *zel_command(args)], input=stdin,
                          capture_output=True, env=env, timeout=timeout)
    return ZelResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - started)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class QuietSim(Sim):
    """A virtual device that ends by itself soon after nobody has opened it, and says why."""

    def __init__(self):
        super().__init__("--idle-exit", 2, "--verbose")


class OptionsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zel-options-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assert_never_opened(self, sim):
        # The run is over while the device still waits: any open would have come before its end.
        self.assertTrue(sim.running, "the virtual device ended before the run did")
        sim.wait(timeout=15)
        self.assertIn("no host opened the line", sim.stderr)
        self.assertEqual(sim.host_bytes(), b"")

    def assert_banner_then(self, result, message):
        self.assertEqual(result.status, 1, result.stderr_text)
        self.assertEqual(result.stdout, b"")
        self.assertIsNotNone(BANNER.fullmatch(result.log[0]), result.stderr_text)
        # plot and encrypt log the version line alone (test_only_a_run_tells_how_to_stop_it).
        banner = 2 if len(result.log) > 1 and result.log[1] == STOP_HINT else 1
        self.assertEqual(result.log[banner:], [message])
        self.assertEqual(len(result.log), len(result.stderr_lines), result.stderr_text)

    # ---- Help, version, the port list -------------------------------------------------------------

    def test_help_anywhere_prints_the_usage_and_does_nothing_else(self):
        usage = run_zel(["--help"], timeout=10)
        self.assertEqual(usage.status, 0)
        self.assertEqual(usage.stderr, b"")
        self.assertTrue(usage.stdout_text.startswith("Usage:"), usage.stdout_text)
        out = self.path("result.csv")
        write(out, b"older table")
        with QuietSim() as sim:
            for args in (["-h"], [sim.device, "--help"], [sim.device, "--in", "--help"], ["--bogus", "-h"],
                         ["encrypt", "--format", "9", "-h"], [sim.device, "--out", out, "-h"]):
                with self.subTest(args=args):
                    result = run_zel(args, stdin=TEXT, env=key_env(), timeout=10)
                    self.assertEqual((result.status, result.stdout, result.stderr), (0, usage.stdout, b""))
            self.assert_never_opened(sim)
        self.assertEqual(read(out), b"older table")

    def test_only_a_run_tells_how_to_stop_it(self):
        # The banner with its time stamp fits 80 columns; a plot or an encryption cannot be stopped early.
        for args, lines in ((["no-such-port"], 2), ([], 2), (["plot", "--width", "1"], 1),
                            (["encrypt", "--format", "9"], 1)):
            with self.subTest(args=args):
                result = run_zel(args, env=key_env(), timeout=10)
                self.assertEqual(result.status, 1, result.stderr_text)
                self.assertIsNotNone(BANNER.fullmatch(result.log[0]), result.stderr_text)
                self.assertEqual(len(result.log), lines + 1, result.log)
                if lines == 2:
                    self.assertEqual(result.log[1], STOP_HINT)
                    self.assertLessEqual(len(result.stderr_lines[1]), 80)
                self.assertNotIn(STOP_HINT, result.log[lines:])

    def test_version_is_the_banner_line(self):
        banner = run_zel(["no-such-port"], timeout=10).log[0]
        for args in (["--version"], ["--version", "ignored-word"]):
            result = run_zel(args, timeout=10)
            self.assertEqual((result.status, result.stderr), (0, b""))
            self.assertEqual(result.stdout_text, banner + "\n")

    def test_list_prints_lines_on_standard_output(self):
        result = run_zel(["--list"], timeout=10)
        self.assertEqual((result.status, result.stderr), (0, b""), result.stderr_text)
        self.assertTrue(result.stdout.endswith(b"\n") and result.stdout_lines, result.stdout)
        self.assertTrue(all(line.strip() for line in result.stdout_lines), result.stdout)

    def test_errors_of_the_quiet_lines_come_without_the_banner(self):
        cases = [
            (["--version", "--x"], "Unknown option --x; see zel-io --help"),
            (["--list", "--in", "samples.txt"], "Unknown option --in; see zel-io --help"),
            (["--version", "--x=1"], "Unknown option --x=1; see zel-io --help"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_zel(args, timeout=10)
                self.assertEqual((result.status, result.stdout), (1, b""))
                self.assertEqual(result.log, [message])
                self.assertEqual(len(result.stderr_lines), 1, result.stderr_text)

    def test_a_failed_answer_is_a_write_failure(self):
        with open("/dev/full", "wb") as full:
            for args in (["--help"], ["--version"], ["--list"]):
                with self.subTest(args=args):
                    proc = subprocess.run(zel_command(args), stdout=full, stderr=subprocess.PIPE, timeout=10)
                    result = ZelResult(proc.returncode, b"", proc.stderr, 0)
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.log, ["Write failed: No space left on device"])
        closed = run_closed(1, ["--version"])
        self.assertEqual((closed.status, closed.log), (1, ["Write failed: Bad file descriptor"]))

    # ---- Unknown options and missing values, before any file or the port -------------------------

    def test_option_errors_follow_the_banner_and_touch_nothing(self):
        out = self.path("result.csv")
        write(out, b"older table")
        with QuietSim() as sim:
            cases = [
                ([], "No device provided"),
                (["--x"], "Unknown option --x; see zel-io --help"),
                (["--list-ports"], "Unknown option --list-ports; see zel-io --help"),
                ([sim.device, "--bogus"], "Unknown option --bogus; see zel-io --help"),
                ([sim.device, "--out", out, "--in=samples.txt"], "Unknown option --in=samples.txt; see zel-io --help"),
                ([sim.device, "--format", "2"], "Unknown option --format; see zel-io --help"),
                ([sim.device, "--out", out, "--in"], "Option --in needs a file name"),
                (["encrypt", "--out", out, "--progress"], "Unknown option --progress; see zel-io --help"),
                (["encrypt", "--out", out, "--format", "3"], "Unknown file format 3; use 1 or 2"),
                (["encrypt", "--format"], "Option --format needs a number"),
                (["plot", "--out", out, "--width", "99"], "Option --width needs a whole number from 100 to 20000"),
                (["plot", "--height"], "Option --height needs a number"),
                (["plot", "--from", "soon"], "Option --from needs a number of seconds"),
                (["plot", "--from", "5", "--to", "1"], "--from must be below --to"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    # The key is unset: the option step comes before encrypt's key.
                    self.assert_banner_then(run_zel(args, stdin=TEXT, env=key_env(None), timeout=10), message)
            self.assert_never_opened(sim)
        self.assertEqual(read(out), b"older table")

    def test_words_after_the_device_that_are_no_options_stay_ignored(self):
        with Sim("--blocks", 3) as sim:
            result = run_zel([sim.device, "extra", "-v", "--no-progress", "more"], stdin=TEXT, timeout=30)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(VALUES))

    # ---- --in and --out give what redirection gives ------------------------------------------------

    def test_play_with_in_and_out_is_the_same_as_redirection(self):
        samples = self.path("samples.txt")
        write(samples, TEXT)
        runs = []
        for how in ("redirected", "options"):
            out = self.path(f"{how}.csv")
            write(out, b"x" * 200000)  # longer than the table: it must be truncated
            with Sim("--blocks", 3) as sim:
                if how == "redirected":
                    result = run_redirected([sim.device], stdin_path=samples, stdout_path=out)
                else:
                    result = run_zel([sim.device, "--in", samples, "--out", out], timeout=30)
                self.assertEqual(sim.wait(), 0, sim.stderr)
                runs.append((result.status, result.log, read(out), sim.host_bytes()))
        self.assertEqual(runs[0], runs[1])
        status, log, table, host = runs[1]
        self.assertEqual(status, 0, log)
        self.assertEqual(table, expected_table(VALUES))
        self.assertEqual(host, OPENING + encode_samples(filled(VALUES)) + START + STOP)

    def test_encrypt_with_in_and_out_is_the_same_as_redirection(self):
        text = self.path("samples.txt")
        write(text, TEXT)
        runs = []
        for how in ("redirected", "options"):
            out = self.path(f"{how}.zel")
            write(out, b"y" * 100000)
            if how == "redirected":
                result = run_redirected(["encrypt"], stdin_path=text, stdout_path=out, env=key_env())
            else:
                result = run_zel(["encrypt", "--in", text, "--out", out], env=key_env(), timeout=30)
            encrypted = read(out)
            # A fresh IV each time: the same form and length, not the same bytes.
            runs.append((result.status, result.log, encrypted.split(b"\n")[0], len(encrypted)))
        self.assertEqual(runs[0], runs[1])
        self.assertEqual(runs[1][0], 0, runs[1][1])
        self.assertEqual(runs[1][2], b"zel-encrypt")
        self.assertTrue(any(line.startswith("Key ID") for line in runs[1][1]), runs[1][1])
        # What --out wrote plays back as the samples it was made from.
        with Sim("--blocks", 3) as sim:
            played = run_zel([sim.device, "--in", self.path("options.zel")], env=key_env(), timeout=30)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(played.status, 0, played.stderr_text)
        self.assertEqual(played.stdout, expected_table(VALUES))

    def test_fifos_are_opened_as_given(self):
        fifo_in, fifo_out = self.path("in.fifo"), self.path("out.fifo")
        os.mkfifo(fifo_in)
        os.mkfifo(fifo_out)
        got = {}

        def feed():
            write(fifo_in, TEXT)

        def drain():
            got["table"] = read(fifo_out)

        threads = [threading.Thread(target=feed, daemon=True), threading.Thread(target=drain, daemon=True)]
        for t in threads:
            t.start()
        with Sim("--blocks", 3) as sim:
            result = run_zel([sim.device, "--in", fifo_in, "--out", fifo_out], timeout=30)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        for t in threads:
            t.join(timeout=10)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(got.get("table"), expected_table(VALUES))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo_out).st_mode))

    def test_the_null_device_as_output_is_neither_compared_nor_truncated(self):
        with Sim("--blocks", 3) as sim:
            result = run_zel([sim.device, "--out", os.devnull], stdin=TEXT, timeout=30)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual((result.status, result.stdout), (0, b""), result.stderr_text)
        self.assertIn("Cleaning up...", result.log)

    # ---- Files that cannot be used ---------------------------------------------------------------

    def test_file_errors_come_in_order_before_the_port(self):
        samples = self.path("samples.txt")
        write(samples, TEXT)
        linked = self.path("linked.txt")
        os.link(samples, linked)
        folder = self.path("folder")
        os.mkdir(folder)
        missing = self.path("missing.txt")
        nowhere = os.path.join(self.tmp, "no-folder", "out.csv")
        with QuietSim() as sim:
            dev = sim.device
            cases = [
                ([dev, "--in", missing], f"Cannot open input {missing}: No such file or directory"),
                ([dev, "--in", folder], f"Cannot open input {folder}: Is a directory"),
                ([dev, "--out", folder], f"Cannot open output {folder}: Is a directory"),
                ([dev, "--out", nowhere], f"Cannot open output {nowhere}: No such file or directory"),
                # The input is opened first, and its error stands.
                ([dev, "--out", nowhere, "--in", missing], f"Cannot open input {missing}: No such file or directory"),
                ([dev, "--in", samples, "--out", samples], f"Cannot open output {samples}: it is the input file"),
                ([dev, "--in", samples, "--out", linked], f"Cannot open output {linked}: it is the input file"),
                (["encrypt", "--in", samples, "--out", linked], f"Cannot open output {linked}: it is the input file"),
                (["plot", "--in", missing], f"Cannot open input {missing}: No such file or directory"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    self.assert_banner_then(run_zel(args, stdin=TEXT, env=key_env(), timeout=10), message)
            # The same file on standard input is caught too.
            self.assert_banner_then(run_redirected([dev, "--out", samples], stdin_path=samples),
                                    f"Cannot open output {samples}: it is the input file")
            self.assert_never_opened(sim)
        self.assertEqual(read(samples), TEXT, "the input was changed")
        self.assertFalse(os.path.exists(nowhere))

    def test_words_of_the_command_line_reach_the_log_escaped(self):
        red = self.path("\x1b[31mred")
        shown = self.path(r"\x1b[31mred")
        # A backslash is doubled only where it would read as the start of an escape.
        slash, slash_shown = self.path("back\\slash"), self.path("back\\slash")
        hex_like, hex_like_shown = self.path("a\\x41"), self.path("a\\\\x41")
        with QuietSim() as sim:
            dev = sim.device
            cases = [
                ([dev, "--in", red], f"Cannot open input {shown}: No such file or directory"),
                ([dev, "--out", os.path.join(red, "x.csv")],
                 f"Cannot open output {shown}/x.csv: No such file or directory"),
                (["encrypt", "--in", slash], f"Cannot open input {slash_shown}: No such file or directory"),
                (["encrypt", "--in", hex_like], f"Cannot open input {hex_like_shown}: No such file or directory"),
                ([dev, "--bogus\x1b]0;x\x07"], r"Unknown option --bogus\x1b]0;x\x07; see zel-io --help"),
                (["--\u009b31m"], r"Unknown option --\xc2\x9b31m; see zel-io --help"),
                (["encrypt", "--format", "1\r2"], r"Unknown file format 1\x0d2; use 1 or 2"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = run_zel(args, stdin=TEXT, env=key_env(), timeout=10)
                    self.assert_banner_then(result, message)
                    for raw in ("\x1b", "\x07", "\u009b", "\r"):
                        self.assertNotIn(raw, result.stderr_text)
            self.assert_never_opened(sim)

    def test_encrypt_takes_the_key_before_its_files(self):
        missing = self.path("missing.txt")
        out = self.path("out.zel")
        result = run_zel(["encrypt", "--in", missing, "--out", out], env=key_env(None), timeout=10)
        self.assertEqual(result.status, 1)
        self.assertEqual(len(result.log), 2, result.stderr_text)
        self.assertIn("ZEL_IO_KEY is not set", result.log[1])
        self.assertFalse(os.path.exists(out))
        result = run_zel(["encrypt", "--in", missing, "--out", out], env=key_env(), timeout=10)
        self.assert_banner_then(result, f"Cannot open input {missing}: No such file or directory")
        self.assertFalse(os.path.exists(out))

    # ---- A run that fails before it has anything to write leaves --out's file alone ---------------

    def test_a_run_that_fails_before_its_output_leaves_the_earlier_file(self):
        samples = self.path("samples.txt")
        write(samples, TEXT)
        header_only = self.path("header.txt")
        write(header_only, b"Value\n")
        encrypted = self.path("samples.zel")
        made = run_zel(["encrypt", "--format", "2", "--in", samples, "--out", encrypted], env=key_env(), timeout=30)
        self.assertEqual(made.status, 0, made.stderr_text)
        data = bytearray(read(encrypted))
        data[40] = ord("A") if data[40] != ord("A") else ord("B")  # still base64, no longer the data
        damaged = self.path("damaged.zel")
        write(damaged, bytes(data))
        too_long = self.path("long.txt")
        write(too_long, b"1\n" * 150000)
        other_key = "ff" * 32
        earlier = b"TimeMS,Input,Output_1,Output_2\n0,1,2,3\n"
        refused = "Decrypt fail: wrong key or damaged data"
        cases = [
            # (on a device, args, key, the last line)
            (False, [self.path("nodev"), "--in", samples], KEY_HEX, "Device open failed: Serial port not found"),
            (True, ["--in", header_only], KEY_HEX, "Nothing to play"),
            (True, ["--in", encrypted], other_key, refused),
            (True, ["--in", damaged], KEY_HEX, refused),
            (False, ["encrypt", "--in", too_long], KEY_HEX, "Encrypt source too long, should be at most 294892 bytes"),
            (False, ["plot", "--in", samples], KEY_HEX, None),
        ]
        for on_device, args, key, last in cases:
            with self.subTest(args=args, key=key[:2]):
                out = self.path("earlier.csv")
                write(out, earlier)
                if on_device:
                    with Sim() as sim:
                        result = run_zel([sim.device, *args, "--out", out], env=key_env(key), timeout=30)
                        sim.wait(timeout=10)
                    self.assertEqual(sim.host_bytes(), OPENING)
                else:
                    result = run_zel([*args, "--out", out], env=key_env(key), timeout=30)
                self.assertEqual(result.status, 1, result.stderr_text)
                if last is not None:
                    self.assertEqual(result.log[-1], last)
                self.assertEqual(read(out), earlier)

    # ---- Closed standard streams --------------------------------------------------------------------

    def test_a_closed_stream_a_run_needs_ends_it_before_the_port(self):
        out = self.path("out")
        with QuietSim() as sim:
            cases = [
                (0, [sim.device], "Failed to read input: Bad file descriptor"),
                (0, ["plot", "--out", out], "Failed to read input: Bad file descriptor"),
                (0, ["encrypt", "--out", self.path("encrypted")], "Encrypt source read fail: Bad file descriptor"),
                (1, [sim.device], "Result write failed: Bad file descriptor"),
                (1, ["plot"], "Result write failed: Bad file descriptor"),
                (1, ["encrypt"], "Encrypt write fail: Bad file descriptor"),
            ]
            for fd, args, message in cases:
                with self.subTest(fd=fd, args=args):
                    self.assert_banner_then(run_closed(fd, args, stdin=TEXT, env=key_env()), message)
            self.assert_never_opened(sim)
        self.assertFalse(os.path.exists(out), "plot opened its output before it had an image")

    def test_a_closed_stream_named_again_is_still_closed(self):
        table = expected_table(VALUES[:200])  # a table, so that plot gets as far as its output
        with QuietSim() as sim:
            cases = [
                (1, [sim.device, "--out", "/dev/stdout"], "Result write failed: Bad file descriptor"),
                (1, [sim.device, "--out", "/proc/self/fd/1"], "Result write failed: Bad file descriptor"),
                (1, [sim.device, "--out", os.devnull], "Result write failed: Bad file descriptor"),
                (1, ["plot", "--out", "/dev/stdout"], "Result write failed: Bad file descriptor"),
                (1, ["encrypt", "--out", "/dev/stdout"], "Encrypt write fail: Bad file descriptor"),
                (0, [sim.device, "--in", "/dev/stdin"], "Failed to read input: Bad file descriptor"),
                (0, ["plot", "--in", "/proc/self/fd/0"], "Failed to read input: Bad file descriptor"),
                (0, ["encrypt", "--in", "/dev/stdin"], "Encrypt source read fail: Bad file descriptor"),
            ]
            for fd, args, message in cases:
                with self.subTest(fd=fd, args=args):
                    self.assert_banner_then(run_closed(fd, args, stdin=table, env=key_env()), message)
            self.assert_never_opened(sim)

    def test_a_standard_stream_open_on_the_null_device_can_be_named(self):
        for args in (["encrypt", "--in", "/dev/stdin"], ["encrypt", "--in", os.devnull, "--out", "/dev/stdout"]):
            with self.subTest(args=args):
                proc = subprocess.run(zel_command(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, env=key_env(), timeout=10)
                result = ZelResult(proc.returncode, b"", proc.stderr, 0)
                self.assertEqual((result.status, result.log[-1]), (0, "file encrypted"), result.stderr_text)

    def test_the_port_played_is_never_the_output(self):
        with QuietSim() as sim:
            for out in (sim.device, sim.path):
                with self.subTest(out=out):
                    result = run_zel([sim.device, "--out", out], stdin=TEXT, timeout=10)
                    self.assert_banner_then(result, f"Cannot open output {out}: it is the serial port")
            self.assert_never_opened(sim)

    def test_a_closed_stream_the_run_does_not_use_does_not_matter(self):
        samples = self.path("samples.txt")
        write(samples, TEXT)
        out = self.path("result.csv")
        with Sim("--blocks", 3) as sim:
            result = run_closed(0, [sim.device, "--in", samples])
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(VALUES))
        with Sim("--blocks", 3) as sim:
            result = run_closed(1, [sim.device, "--out", out], stdin=TEXT)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(read(out), expected_table(VALUES))

    def test_a_closed_standard_error_only_loses_the_log(self):
        with Sim("--blocks", 3) as sim:
            result = run_closed(2, [sim.device], stdin=TEXT)
            self.assertEqual(sim.wait(), 0, sim.stderr)
            # No log line went into the port: the line carries the protocol's bytes alone.
            self.assertEqual(sim.host_bytes(), OPENING + encode_samples(filled(VALUES)) + START + STOP)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(result.stdout, expected_table(VALUES))


if __name__ == "__main__":
    unittest.main()
