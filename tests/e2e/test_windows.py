"""zel-io.exe under Wine against the native zel-sim, linked into the Wine prefix as a COM port.

CTest runs this in the Windows build with ZEL_IO (the .exe), ZEL_IO_PREFIX (scripts/wine-run) and
ZEL_SIM (a native zel-sim). What Wine cannot bring about (a busy port, a refused buffer request,
Ctrl+Break, closing the console window) is tested in the unit tests of the layer; see docs/dev/windows.md.
"""

import fcntl
import json
import os
import signal
import tempfile
import termios
import unittest

import harness
from harness import MARK, OPEN_STDIN, OPENING, START, STOP, Sim, expected_table, filled, run_zel, sample_text, start_zel

SOURCE = os.environ.get("ZEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KEY = "00112233445566778899aabbccddeeff" * 2


def setUpModule():
    sim = os.environ.get("ZEL_SIM", "")
    if not os.access(sim, os.X_OK):
        raise RuntimeError(f"no native zel-sim at {sim!r}: build it first (cmake --build build --target zel-sim)")
    harness.use_wine_prefix(SOURCE)


def samples(n, seed=0):
    return [(seed + 37 * i) % 4096 for i in range(n)]


def blocks_of(values):
    enc = harness.encode_samples(filled(values))
    return [enc[k:k + 2000] for k in range(0, len(enc), 2000)]


class PlaybackTest(unittest.TestCase):
    def test_complete_run_gives_the_exact_table_and_bytes(self):
        values = samples(8500)  # 9 blocks: six ahead, three asked for by marks
        with Sim("--blocks", 9) as sim:
            result = run_zel([sim.device], stdin=sample_text(values))
            self.assertEqual(result.status, 0, result.stderr_text)
            self.assertEqual(sim.wait(), 0, sim.stderr)
            blocks = blocks_of(values)
            self.assertEqual(sim.host_bytes(), OPENING + b"".join(blocks[:6]) + START
                             + b"".join(blocks[6:]) + STOP)
        # Binary standard output: every row ends in a line feed alone.
        self.assertEqual(result.stdout, expected_table(values))
        self.assertIn("Cleaning up...", result.log)
        self.assertNotIn("\r", result.stderr_text, "log lines end in a line feed alone")

    def test_crlf_and_ctrl_z_in_the_input_are_data(self):
        # Text mode would fold CR LF and end the input at the Ctrl+Z, losing the samples after it.
        text = b"Value\r\n1\r\n\x1a\r\n2\r\n4095\r\n"
        with Sim("--blocks", 1) as sim:
            result = run_zel([sim.device], stdin=text)
            self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table([1, 2, 4095]))
        skipped = [m for m in result.log if m.startswith("Failed to parse line ")]
        self.assertEqual(len(skipped), 1, result.log)
        self.assertTrue(skipped[0].endswith(r" as number. Skipping... ('\x1a')"), skipped[0])


class OpenFailureTest(unittest.TestCase):
    def test_a_name_that_is_no_port_is_not_found(self):
        result = run_zel(["ZELNOSUCHPORT"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.log[-1], "Device open failed: Serial port not found")

    def test_a_device_that_is_no_serial_port_is_invalid(self):
        name, link = harness._link_com_port("/dev/null")
        try:
            result = run_zel([name])
        finally:
            os.unlink(link)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.log[-1], "Device open failed: Invalid serial port")


class EncryptTest(unittest.TestCase):
    def test_an_encrypted_file_plays_like_its_text(self):
        values = samples(1500, seed=5)
        enc = run_zel(["encrypt"], stdin=sample_text(values), env={"ZEL_IO_KEY": KEY})
        self.assertEqual(enc.status, 0, enc.stderr_text)
        self.assertEqual(enc.log[-1], "file encrypted")
        self.assertTrue(enc.stdout.startswith(b"zel-encrypt\n"), enc.stdout[:40])
        self.assertNotIn(b"\r", enc.stdout)
        with Sim("--blocks", 2) as sim:
            result = run_zel([sim.device], stdin=enc.stdout, env={"ZEL_IO_KEY": KEY})
            self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(values))


class Format2Test(unittest.TestCase):
    """Format 2 files made by zel-io.exe, played back; and one damaged."""

    def format2_file(self, text):
        import test_encrypt
        enc = run_zel(["encrypt", "--format", "2"], stdin=text, env={"ZEL_IO_KEY": KEY})
        self.assertEqual(enc.status, 0, enc.stderr_text)
        self.assertTrue(enc.stdout.startswith(test_encrypt.MAGIC_LINE_2), enc.stdout[:40])
        # Binary output: the data line ends in a line feed alone, never the console's CR LF.
        self.assertTrue(enc.stdout.endswith(b"\n") and b"\r" not in enc.stdout, enc.stdout[-40:])
        return enc.stdout

    def test_a_format_2_file_plays_like_its_text(self):
        values = samples(1500, seed=9)
        file = self.format2_file(sample_text(values))
        with Sim("--blocks", 2) as sim:
            result = run_zel([sim.device], stdin=file, env={"ZEL_IO_KEY": KEY})
            self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(values))

    def test_a_damaged_format_2_file_plays_nothing(self):
        file = bytearray(self.format2_file(sample_text(samples(10))))
        file[20] = ord("B") if file[20] == ord("A") else ord("A")  # a character of the nonce
        with Sim() as sim:
            result = run_zel([sim.device], stdin=bytes(file), env={"ZEL_IO_KEY": KEY})
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            self.assertEqual(sim.host_bytes(), OPENING)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.log[-1], "Decrypt fail: wrong key or damaged data")
        self.assertEqual(result.stdout, b"")


class InterruptTest(unittest.TestCase):
    """SIGINT reaches a Wine program as Ctrl+C."""

    def start_slow_run(self, sim):
        values = samples(20000)  # 20 blocks at 4,000 samples a second: five seconds of exchange
        proc = start_zel([sim.device], stdin=sample_text(values))
        proc.wait_for_line("Sending", timeout=20)
        # Well inside the exchange, so the receiver is the one that notices: the device has played a
        # block and asked for the next.
        harness.wait_until(lambda: MARK in sim.device_bytes(since_opening=True), 10, "the first block mark",
                           every=0.02)
        return proc, values

    def test_one_interrupt_ends_the_exchange_early_with_its_table(self):
        with Sim("--rate", 4000, "--blocks", 20) as sim:
            proc, values = self.start_slow_run(sim)
            with proc:
                proc.send_signal(signal.SIGINT)
                result = proc.wait(timeout=30)
            # zel-sim ends on the stop sequence: only then has it written all it read.
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            self.assertTrue(sim.host_bytes().endswith(STOP))
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertIn("Stopping...", result.log)
        self.assertIn("Cleaning up...", result.log)
        rows = result.stdout.split(b"\n")
        self.assertEqual(rows[0] + b"\n", harness.TABLE_HEADER)
        self.assertEqual(len(rows) - 2, len(filled(values)), "one row per sample, measured or not")
        self.assertTrue(rows[-2].endswith(b",-1,-1"), "the run was cut short before the last block")

    def test_two_interrupts_abandon_the_run_with_125(self):
        # Both while the samples are still coming in: stop handling is armed once the opening
        # sequence is out, and the input stays open, so the run cannot end in between.
        with Sim() as sim:
            with start_zel([sim.device], stdin=OPEN_STDIN) as proc:
                proc.feed(b"Value\n1\n2\n")
                # zel-io reads its input only once stop handling is armed: a pipe it has emptied says so.
                stdin = proc.proc.stdin.fileno()
                harness.wait_until(lambda: OPENING in sim.host_bytes() and queued(stdin) == 0, 20,
                                   "the samples read after the opening sequence", every=0.02)
                proc.send_signal(signal.SIGINT)
                proc.wait_for_line("Stopping...", timeout=10)
                proc.send_signal(signal.SIGINT)
                result = proc.wait(timeout=30)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
            self.assertTrue(sim.host_bytes().endswith(STOP), "the clean-up sends the stop sequence")
        self.assertEqual(result.status, 125, result.stderr_text)
        log = result.log
        self.assertIn("Abnormal quit...", log)
        self.assertIn("Cleaning up...", log)
        self.assertLess(log.index("Stopping..."), log.index("Abnormal quit..."))
        self.assertEqual(result.stdout, b"", "no table after the second interrupt")


def queued(fd):
    """Bytes waiting in the pipe of fd (either end)."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def shown(word):
    """A word of the command line as a log line shows it: a backslash doubled only before "x", another
    backslash or a byte shown escaped (the names here are plain ASCII: a control byte)."""
    out = []
    for i, c in enumerate(word):
        after = word[i + 1] if i + 1 < len(word) else ""
        starts_escape = after != "" and (after in "x\\" or ord(after) < 0x20 or after == "\x7f")
        out.append("\\\\" if c == "\\" and starts_escape else c)
    return "".join(out)


def link_low_com(slave):
    """Links a free COM5..COM9 of the prefix to the slave, for the names Wine resolves to a port only
    for a one-digit number (COM7.csv, C:\\windows\\COM7); returns ("COMn", link). Wine sets up COM1..COM4
    of its own."""
    com_dir = os.environ["ZEL_COM_DIR"]
    for n in range(5, 10):
        link = os.path.join(com_dir, f"com{n}")
        try:
            os.symlink(slave, link)
        except FileExistsError:
            continue
        return f"COM{n}", link
    raise unittest.SkipTest(f"COM5..COM9 are all taken in {com_dir}")


def wine_path(path):
    """The Windows name of a Linux path: Wine's Z: drive is the Linux root."""
    return "Z:" + path.replace("/", "\\")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zel-win-options-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_help_is_the_usage_alone(self):
        for args in (["--help"], ["COM3", "--in", "-h"]):
            result = run_zel(args)
            self.assertEqual((result.status, result.stderr), (0, b""), result.stderr_text)
            self.assertTrue(result.stdout.startswith(b"Usage:"), result.stdout[:40])
            self.assertNotIn(b"\r", result.stdout, "the usage goes out in binary, as the table does")

    def test_in_and_out_give_what_redirection_gives(self):
        values = samples(1500, seed=9)
        # A name outside the ANSI code page: _wopen must get it from the wide command line.
        text = os.path.join(self.tmp, "r\u00e9sum\u00e9 \u03a9.txt")
        with open(text, "wb") as f:
            f.write(sample_text(values, line_end="\r\n") + b"\x1a\n")
        out = os.path.join(self.tmp, "table \u03a9.csv")
        with open(out, "wb") as f:
            f.write(b"x" * 100000)
        with Sim("--blocks", 2) as sim:
            redirected = run_zel([sim.device], stdin=text)
            self.assertEqual(sim.wait(), 0, sim.stderr)
        with Sim("--blocks", 2) as sim:
            given = run_zel([sim.device, "--in", wine_path(text), "--out", wine_path(out)])
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(given.status, 0, given.stderr_text)
        self.assertEqual(given.log, redirected.log)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), redirected.stdout)
        self.assertEqual(redirected.stdout, expected_table(values))

    def test_encrypt_writes_out_in_binary_and_the_file_plays(self):
        values = samples(1200, seed=3)
        text = os.path.join(self.tmp, "samples.txt")
        with open(text, "wb") as f:
            f.write(sample_text(values))
        enc = os.path.join(self.tmp, "samples.zel")
        made = run_zel(["encrypt", "--in", wine_path(text), "--out", wine_path(enc)], env={"ZEL_IO_KEY": KEY})
        self.assertEqual(made.status, 0, made.stderr_text)
        with open(enc, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"zel-encrypt\n") and b"\r" not in data, data[:40])
        with Sim("--blocks", 2) as sim:
            result = run_zel([sim.device, "--in", wine_path(enc)], env={"ZEL_IO_KEY": KEY})
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table(values))

    def test_file_errors_read_as_on_linux(self):
        missing = wine_path(os.path.join(self.tmp, "missing.txt"))
        folder = wine_path(self.tmp)
        text = os.path.join(self.tmp, "samples.txt")
        with open(text, "wb") as f:
            f.write(b"Value\n1\n")
        cases = [
            (["COM3", "--in", missing], f"Cannot open input {shown(missing)}: No such file or directory"),
            (["COM3", "--in", folder], f"Cannot open input {shown(folder)}: Is a directory"),
            (["COM3", "--out", folder], f"Cannot open output {shown(folder)}: Is a directory"),
            (["COM3", "--in", wine_path(text), "--out", wine_path(text)],
             f"Cannot open output {shown(wine_path(text))}: it is the input file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_zel(args)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.log[2:], [message])
        with open(text, "rb") as f:
            self.assertEqual(f.read(), b"Value\n1\n")

    def test_a_run_that_fails_before_its_output_leaves_the_earlier_file(self):
        header = os.path.join(self.tmp, "header.txt")
        with open(header, "wb") as f:
            f.write(b"Value\r\n")
        too_long = os.path.join(self.tmp, "long.txt")
        with open(too_long, "wb") as f:
            f.write(b"1\n" * 150000)
        out = os.path.join(self.tmp, "earlier.csv")
        earlier = b"TimeMS,Input,Output_1,Output_2\n0,1,2,3\n"
        cases = [
            (False, ["ZELNOSUCHPORT"], "Device open failed: Serial port not found"),
            (True, ["--in", wine_path(header)], "Nothing to play"),
            (False, ["encrypt", "--in", wine_path(too_long)], "Encrypt source too long, should be at most 294892 bytes"),
        ]
        for on_device, args, last in cases:
            with self.subTest(args=args):
                with open(out, "wb") as f:
                    f.write(earlier)
                if on_device:
                    with Sim() as sim:
                        result = run_zel([sim.device, *args, "--out", wine_path(out)])
                        self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
                else:
                    result = run_zel([*args, "--out", wine_path(out)], env={"ZEL_IO_KEY": KEY})
                self.assertEqual((result.status, result.log[-1]), (1, last), result.stderr_text)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), earlier)

    def test_the_port_played_is_never_the_output(self):
        with Sim() as sim:
            for out in (sim.device, sim.device.lower(), "\\\\.\\" + sim.device):
                with self.subTest(out=out):
                    result = run_zel([sim.device, "--out", out], stdin=b"Value\n1\n")
                    self.assertEqual(result.status, 1, result.stderr_text)
                    self.assertEqual(result.log[2:], [f"Cannot open output {shown(out)}: it is the serial port"])
            self.assertEqual(sim.host_bytes(), b"", "the port was opened")

    def test_no_spelling_of_a_port_is_taken_for_the_output(self):
        # Names that no comparison of names can tell: Wine resolves each to the port itself, so what was
        # opened is looked at.
        with Sim() as sim:
            port, link = link_low_com(sim.path)
            try:
                for out in (f"{port}.csv", f".\\{port}", f"C:\\windows\\{port}", f"{port} ", f"//./{port}"):
                    with self.subTest(out=out):
                        result = run_zel([port, "--out", out], stdin=b"Value\n1\n")
                        self.assertEqual(result.status, 1, result.stderr_text)
                        self.assertEqual(result.log[2:], [f"Cannot open output {shown(out)}: it is a serial port"])
            finally:
                os.unlink(link)
            self.assertEqual(sim.host_bytes(), b"", "the port got bytes")

    def test_the_summary_replaces_an_earlier_one(self):
        summary = os.path.join(self.tmp, "run.json")
        with open(summary, "w") as f:
            f.write("earlier\n")
        with Sim("--blocks", 1) as sim:
            result = run_zel([sim.device, "--summary", wine_path(summary), "--fail-on-loss"], stdin=b"Value\n7\n")
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        with open(summary, "rb") as f:
            record = json.loads(f.read())
        self.assertEqual((record["status"], record["samples"], record["measured_rows"]), (0, 1, 1000))
        self.assertEqual(os.listdir(self.tmp), ["run.json"], "a temporary file was left behind")

    def test_a_path_in_a_log_line_reads_as_typed(self):
        cases = [("C:\\Users\\lab\\caf\u00e9.txt", "C:\\Users\\lab\\caf\u00e9.txt"),
                 ("C:\\a\\x41.txt", "C:\\a\\\\x41.txt"),
                 ("C:\\a\\\\b.txt", "C:\\a\\\\\\b.txt")]
        for name, want in cases:
            with self.subTest(name=name):
                result = run_zel(["COM3", "--in", name])
                self.assertEqual((result.status, result.log[2:]),
                                 (1, [f"Cannot open input {want}: No such file or directory"]))

    def test_a_name_in_the_device_namespace_is_not_prefixed_again(self):
        with Sim("--blocks", 1) as sim:
            result = run_zel(["\\\\.\\" + sim.device], stdin=b"Value\n100\n")
            self.assertEqual(sim.wait(), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, expected_table([100]))


class PortListTest(unittest.TestCase):
    """Wine lists only the COM ports it set up when its services started, not the dosdevices links the
    other cases make: this run goes through a prefix of its own in which COM9 and COM10 were registered
    before that (tests/win_ports_prefix.py). Wine has no device-manager entries, so they come bare."""

    def test_the_list_shows_the_ports_wine_maps(self):
        wrapper = os.path.join(SOURCE, "tests", "win_ports_prefix.py")
        result = run_zel(["--list"], env={"ZEL_WINE_WRAPPER": wrapper}, timeout=240)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stderr, b"", "--list logs no banner")
        self.assertNotIn(b"\r", result.stdout, "binary standard output: lines end in a line feed alone")
        lines = result.stdout_lines
        self.assertIn("COM9", lines)
        self.assertIn("COM10", lines)
        self.assertLess(lines.index("COM9"), lines.index("COM10"), "natural order of the names")
        self.assertNotIn("No serial ports found", lines)


class EndOfTheExchangeTest(unittest.TestCase):
    """The ways an exchange ends short that still give the full table."""

    def test_a_stalled_device_that_keeps_sending_marks_stops_on_one_interrupt(self):
        # It reads the opening, the six blocks ahead and the start byte, then nothing, and asks for a
        # block once a millisecond: the feeder is stuck in a write and the queue full.
        values = samples(60000)
        ahead = len(OPENING) + 6 * 2000 + len(START)
        with Sim("--stop-reading", ahead) as sim:
            with start_zel([sim.device], stdin=sample_text(values)) as proc:
                harness.wait_until(lambda: sim.device_bytes().count(b"@") >= 40, 20, "40 marks", every=0.02)
                proc.send_signal(signal.SIGINT)
                result = proc.wait(timeout=30)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        log = result.log
        stop = [m for m in log if m.startswith("Premature stop at ")]
        self.assertEqual(len(stop), 1, log)
        self.assertLess(log.index("Stopping..."), log.index(stop[0]))
        self.assertEqual(log[-2:], ["Measure count: 60000", "Cleaning up..."])
        played = 6000
        self.assertEqual(result.stdout, harness.table(values, [(v, v) for v in values[:played]]
                                                      + [(-1, -1)] * (len(values) - played)))

    def test_a_hang_up_mid_run_still_reports_with_status_1(self):
        values = samples(9000)
        with Sim("--hangup-after", 2) as sim:
            result = run_zel([sim.device], stdin=sample_text(values), timeout=60)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        self.assertEqual(result.status, 1, result.stderr_text)
        log = result.log[2:]
        self.assertEqual(len(log), 5, log)  # the failure's own line, whatever the system calls it
        self.assertEqual([log[0]] + log[2:], ["Sending 18000 bytes...", "Premature stop at 8000 of 36000",
                                              "Measure count: 9000", "Cleaning up..."])
        self.assertEqual(result.stdout, harness.table(values, [(v, v) for v in values[:2000]] + [(-1, -1)] * 7000))

    def test_a_surplus_that_fills_the_buffer_is_told(self):
        values = samples(10000)
        with Sim("--add", "0:50000") as sim:
            result = run_zel([sim.device], stdin=sample_text(values), timeout=60)
            self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.log[2:], ["Sending 20000 bytes...", "Block 0: 9 marks missing",
                                          "Measure count: 10000", "Cleaning up..."])


class ProgressIntoAPipeTest(unittest.TestCase):
    def test_each_line_reads_as_without_progress_once_the_frames_are_gone(self):
        values = samples(20000)
        runs = {}
        for flags in ((), ("--progress",)):
            with Sim("--rate", 8000, "--blocks", 20) as sim:
                runs[flags] = run_zel([sim.device, *flags], stdin=sample_text(values), timeout=60)
                self.assertEqual(sim.wait(timeout=15), 0, sim.stderr)
        plain, drawn = runs[()], runs[("--progress",)]
        self.assertEqual((plain.status, drawn.status), (0, 0), drawn.stderr_text)
        self.assertEqual(drawn.stdout, plain.stdout)
        self.assertIn("\rblock ", drawn.stderr_text, "no frame drawn")
        # The text after each line's last carriage return, trailing blanks cut: the plain log and the
        # summary line.
        seen = "".join(ln.rsplit("\r", 1)[-1].rstrip(" ") + "\n" for ln in drawn.stderr_text.split("\n")[:-1])
        log = harness.log_messages(seen)
        summary = [m for m in log if m.startswith("Exchange took ")]
        self.assertEqual(len(summary), 1, log)
        self.assertRegex(summary[0], r"^Exchange took \d+\.\d s: 20000 of 20000 samples measured \(\d+ samples/s\)$")
        at = log.index(summary[0])
        self.assertEqual(log[:at] + log[at + 1:], plain.log)
        self.assertEqual(log[at + 1], "Measure count: 20000")

if __name__ == "__main__":
    unittest.main()
