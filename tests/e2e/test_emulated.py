"""The emulated build against the native one: the same samples played through both, each against a
native zel-sim, give the same table byte for byte, the same log messages and the same status.

CTest runs this in the Arm builds (arm64, armhf) with ZEL_IO and ZEL_IO_PREFIX (the emulator command)
for the emulated program and ZEL_NATIVE_IO for the native one. Float formatting, the sample reader's
general path (the native one scans with SSE2), the cipher's and a 32-bit size_t are where the builds
can part.
"""

import os
import random
import subprocess
import tempfile
import unittest

import harness
from harness import Sim, sample_text

BANNER_LINES = 2  # the version line names the build
KEY_HEX = bytes(range(100, 132)).hex()


def _native():
    return harness._need_env("ZEL_NATIVE_IO")


def run(command, args, stdin_path, *sim_options, timeout=120):
    """(status, table bytes, log messages after the banner, the bytes the device got) for one run."""
    env = {**os.environ, "ZEL_IO_KEY": KEY_HEX}
    with Sim(*sim_options) as sim, open(stdin_path, "rb") as stdin:
        proc = subprocess.run([*command, *args, sim.device], stdin=stdin, capture_output=True, env=env,
                              timeout=timeout)
        sim.wait(timeout=10)
        wire = b"".join(data for _, direction, data in sim.transcript() if direction == ">")
    result = harness.ZelResult(proc.returncode, proc.stdout, proc.stderr, 0.0)
    return result.status, result.stdout, result.log[BANNER_LINES:], wire


class EmulatedMatchesNativeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="zel-emulated-")
        cls.emulated = harness.zel_command([])
        cls.native = [_native()]

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def file(self, name, data):
        path = os.path.join(self._dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_same_runs(self, path, *sim_options):
        native = run(self.native, [], path, *sim_options)
        emulated = run(self.emulated, [], path, *sim_options)
        self.assertEqual(native[0], 0, native[2])
        for what, n, e in zip(("status", "table", "log", "bytes on the line"), native, emulated):
            self.assertEqual(n, e, f"the {what} differs")
        return native

    def test_tables_are_byte_for_byte_the_native_ones(self):
        rng = random.Random(19)
        values = [rng.randrange(4096) for _ in range(200_000)] + [0, 4095, 1, 4094]
        with open(os.path.join(harness._need_env("ZEL_SOURCE_DIR"), "examples", "sine.txt"), "rb") as f:
            sine = f.read()
        sine_values = [int(v) for v in sine.split()[1:]]
        cases = [
            ("the demo's sine", sine, sine_values, "echo", ()),
            ("200,004 random samples, CRLF", sample_text(values, line_end="\r\n"), values, "echo", ()),
            ("the second value mirrored", sample_text(values[:30_000]), values[:30_000], "mirror",
             ("--answer", "mirror")),
            ("a paced second at 48 kHz", sample_text(values[:48_000]), values[:48_000], "echo",
             ("--rate", "48000")),
        ]
        for name, text, played, answer, sim_options in cases:
            with self.subTest(name):
                _, table, _, _ = self.assert_same_runs(self.file(f"{len(text)}.txt", text), *sim_options)
                self.assertEqual(table, harness.expected_table(played, answer))

    def test_encrypted_files_play_alike_whichever_build_made_them(self):
        text = sample_text([(i * 97) % 4096 for i in range(5000)])
        plain = self.file("plain.txt", text)
        for maker in ("native", "emulated"):
            for fmt in ("1", "2"):
                with self.subTest(maker=maker, format=fmt):
                    made = subprocess.run([*getattr(self, maker), "encrypt", "--format", fmt, "--in", plain],
                                          capture_output=True, env={**os.environ, "ZEL_IO_KEY": KEY_HEX},
                                          timeout=60)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    _, table, _, _ = self.assert_same_runs(self.file(f"{maker}-{fmt}.zel", made.stdout))
                    self.assertEqual(table, harness.expected_table([(i * 97) % 4096 for i in range(5000)]))

    def test_plots_are_byte_for_byte_the_native_ones(self):
        _, table, _, _ = run(self.native, [], self.file("plot.txt", sample_text(
            [int(2048 + 2000 * ((i % 480) / 240 - 1)) for i in range(9600)])))
        csv = self.file("plot.csv", table)
        for options in ([], ["--width", "640", "--height", "200", "--from", "0.05", "--to", "0.125"]):
            with self.subTest(options=options):
                native, emulated = (subprocess.run([*c, "plot", "--in", csv, *options], capture_output=True,
                                                   timeout=60) for c in (self.native, self.emulated))
                self.assertEqual(native.returncode, 0, native.stderr)
                self.assertIn(b"<svg", native.stdout)
                self.assertEqual(emulated.stdout, native.stdout)
                self.assertEqual(emulated.returncode, native.returncode)


if __name__ == "__main__":
    unittest.main()
