"""The `encrypt` command through the real binary: file layout, round trips, key setting, write failures;
and encrypted sample files played against the virtual device.

The files are decrypted here with a small AES of our own, in CFB for format 1 and GCM for format 2
(checked against NIST's examples and those of McGrew and Viega's GCM paper), so the round trips do not depend on the
program's own reader, and format 2 files are made here for the player without its writer.
"""

import base64
import os
import re
import subprocess
import tempfile
import unittest

import harness
from harness import OPENING, STOP, Sim, run_zel, zel_command

# Under Wine, Wine may add lines of its own, and system error texts are Windows' own.
POSIX = not harness.WINDOWS
KEY = bytes(range(32))
KEY_HEX = KEY.hex()
NIST_KEY_HEX = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
MAGIC_LINE = b"zel-encrypt\n"
MAGIC_LINE_2 = b"zel-encrypt-2\n"
LONGEST = 294892
LONGEST_2 = 294880
DAMAGED = "Decrypt fail: wrong key or damaged data"
NONCE = bytes(range(0xA0, 0xAC))
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*$")
FIXTURES = os.path.join(os.environ.get("ZEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tests", "fixtures")


# ---- AES-256 encryption (the only direction CFB needs) ------------------------------------------


def _make_tables():
    def mul(a, b):
        r = 0
        while b:
            if b & 1:
                r ^= a
            a = ((a << 1) ^ 0x11B) if a & 0x80 else a << 1
            b >>= 1
        return r

    inverse = [0] * 256
    for a in range(1, 256):
        for b in range(1, 256):
            if mul(a, b) == 1:
                inverse[a] = b
                break
    sbox = []
    for a in range(256):
        x = inverse[a]
        s = x
        for _ in range(4):
            x = ((x << 1) | (x >> 7)) & 0xFF
            s ^= x
        sbox.append(s ^ 0x63)
    t0 = [(mul(s, 2) << 24) | (s << 16) | (s << 8) | mul(s, 3) for s in sbox]
    rot = lambda t, n: [((v >> n) | (v << (32 - n))) & 0xFFFFFFFF for v in t]
    return sbox, t0, rot(t0, 8), rot(t0, 16), rot(t0, 24)


SBOX, T0, T1, T2, T3 = _make_tables()


def _expand_key(key):
    w = [int.from_bytes(key[4 * i:4 * i + 4], "big") for i in range(8)]
    rcon = 1
    sub = lambda v: (SBOX[v >> 24] << 24) | (SBOX[(v >> 16) & 255] << 16) | (SBOX[(v >> 8) & 255] << 8) | SBOX[v & 255]
    for i in range(8, 60):
        t = w[i - 1]
        if i % 8 == 0:
            t = sub(((t << 8) | (t >> 24)) & 0xFFFFFFFF) ^ (rcon << 24)
            rcon = (rcon << 1) ^ (0x11B if rcon & 0x80 else 0)
        elif i % 8 == 4:
            t = sub(t)
        w.append(w[i - 8] ^ t)
    return w


def _encrypt_block(w, block):
    s0, s1, s2, s3 = (int.from_bytes(block[4 * i:4 * i + 4], "big") ^ w[i] for i in range(4))
    for r in range(1, 14):
        k = 4 * r
        s0, s1, s2, s3 = (
            T0[s0 >> 24] ^ T1[(s1 >> 16) & 255] ^ T2[(s2 >> 8) & 255] ^ T3[s3 & 255] ^ w[k],
            T0[s1 >> 24] ^ T1[(s2 >> 16) & 255] ^ T2[(s3 >> 8) & 255] ^ T3[s0 & 255] ^ w[k + 1],
            T0[s2 >> 24] ^ T1[(s3 >> 16) & 255] ^ T2[(s0 >> 8) & 255] ^ T3[s1 & 255] ^ w[k + 2],
            T0[s3 >> 24] ^ T1[(s0 >> 16) & 255] ^ T2[(s1 >> 8) & 255] ^ T3[s2 & 255] ^ w[k + 3],
        )
    out = bytearray()
    for i, (a, b, c, d) in enumerate(((s0, s1, s2, s3), (s1, s2, s3, s0), (s2, s3, s0, s1), (s3, s0, s1, s2))):
        v = (SBOX[a >> 24] << 24) | (SBOX[(b >> 16) & 255] << 16) | (SBOX[(c >> 8) & 255] << 8) | SBOX[d & 255]
        out += (v ^ w[56 + i]).to_bytes(4, "big")
    return bytes(out)


def cfb128(key, iv, data, decrypt):
    w = _expand_key(key)
    out = bytearray()
    feedback = iv
    for i in range(0, len(data), 16):
        stream = _encrypt_block(w, feedback)
        chunk = data[i:i + 16]
        piece = bytes(a ^ b for a, b in zip(chunk, stream))
        out += piece
        feedback = chunk if decrypt else piece
    return bytes(out)


def _gf_mul(x, y):
    """The product in GCM's field, blocks as 128-bit integers with the first bit highest."""
    z = 0
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= y
        y = (y >> 1) ^ (0xE1 << 120) if y & 1 else y >> 1
    return z


def _ghash(h, aad, cipher):
    y = 0
    for data in (aad, cipher):
        for i in range(0, len(data), 16):
            y = _gf_mul(y ^ int.from_bytes(data[i:i + 16].ljust(16, b"\0"), "big"), h)
    return _gf_mul(y ^ (len(aad) * 8 << 64 | len(cipher) * 8), h)


def gcm(key, nonce, data, aad, decrypt):
    """(output, tag) of AES-256-GCM with a 96-bit nonce; the tag is over the ciphertext either way."""
    w = _expand_key(key)
    h = int.from_bytes(_encrypt_block(w, bytes(16)), "big")
    out = bytearray()
    for k, i in enumerate(range(0, len(data), 16)):
        stream = _encrypt_block(w, nonce + (k + 2).to_bytes(4, "big"))
        out += bytes(a ^ b for a, b in zip(data[i:i + 16], stream))
    cipher = data if decrypt else bytes(out)
    mask = int.from_bytes(_encrypt_block(w, nonce + b"\0\0\0\1"), "big")
    return bytes(out), (_ghash(h, aad, cipher) ^ mask).to_bytes(16, "big")


def format2_file(text, nonce, key=KEY):
    """A format 2 file made here: magic line, base64 of nonce, ciphertext of text and a line feed, and
    tag, with the magic line's 13 characters as associated data; then a line feed."""
    cipher, tag = gcm(key, nonce, text + b"\n", MAGIC_LINE_2[:-1], decrypt=False)
    return MAGIC_LINE_2 + base64.b64encode(nonce + cipher + tag, altchars=b"-_") + b"\n"


# ---- Running the program -------------------------------------------------------------------------


def key_env(key_hex=KEY_HEX):
    env = {k: v for k, v in os.environ.items() if k != "ZEL_IO_KEY"}
    if key_hex is not None:
        env["ZEL_IO_KEY"] = key_hex
    return env


class ZelCase(unittest.TestCase):
    """Running the program and reading its files, for the test classes below."""

    def run_zel(self, args=("encrypt",), data=b"", key_hex=KEY_HEX, stdin=None, stdout=None):
        """Runs zel-io; returns (status, stdout bytes or None, stderr text) after the checks every run passes."""
        kwargs = {"stdin": stdin} if stdin is not None else {"input": data}
        proc = subprocess.run(zel_command(args), env=key_env(key_hex), timeout=60,
                              stdout=stdout if stdout is not None else subprocess.PIPE,
                              stderr=subprocess.PIPE, **kwargs)
        err = proc.stderr.decode("utf-8", "replace")
        if POSIX:
            for line in err.splitlines():
                self.assertRegex(line, LOG_LINE)
        if key_hex:
            for shown in (key_hex, key_hex.lower(), key_hex.upper(), key_hex[:16], key_hex[-16:]):
                self.assertNotIn(shown, err)
        return proc.returncode, proc.stdout, err

    def encrypt(self, data, key_hex=KEY_HEX):
        status, out, err = self.run_zel(data=data, key_hex=key_hex)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"Key ID: [0-9a-f]{16}\n(.*\n)?.* file encrypted\n$")
        return out, err

    def decrypt(self, file, key=KEY):
        self.assertTrue(file.startswith(MAGIC_LINE))
        line = file[len(MAGIC_LINE):]
        self.assertRegex(line, rb"^[A-Za-z0-9_-]*={0,2}$")
        self.assertEqual(len(line) % 4, 0)
        payload = base64.b64decode(line, altchars=b"-_", validate=True)
        self.assertGreaterEqual(len(payload), 17)
        plain = cfb128(key, payload[:16], payload[16:], decrypt=True)
        self.assertEqual(plain[-1:], b"\n")
        return plain[:-1]

    def decrypt2(self, file, key=KEY):
        self.assertTrue(file.startswith(MAGIC_LINE_2))
        self.assertTrue(file.endswith(b"\n"))
        line = file[len(MAGIC_LINE_2):-1]
        self.assertRegex(line, rb"^[A-Za-z0-9_-]*={0,2}$")
        payload = base64.b64decode(line, altchars=b"-_", validate=True)
        self.assertGreaterEqual(len(payload), 12 + 1 + 16)
        plain, tag = gcm(key, payload[:12], payload[12:-16], MAGIC_LINE_2[:-1], decrypt=True)
        self.assertEqual(tag, payload[-16:])
        self.assertEqual(plain[-1:], b"\n")
        return plain[:-1]


class EncryptTest(ZelCase):
    def test_own_aes_matches_nist(self):
        key = bytes.fromhex(NIST_KEY_HEX)
        iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
        plain = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
        cipher = bytes.fromhex("dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
                               "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471")
        self.assertEqual(cfb128(key, iv, plain, decrypt=False), cipher)
        self.assertEqual(cfb128(key, iv, cipher[:37], decrypt=True), plain[:37])

    def test_own_gcm_matches_the_published_examples(self):
        # McGrew and Viega's GCM test cases 14 and 16 (AES-256, 96-bit IV).
        cases = (
            (bytes(32), bytes(12), bytes(16), b"", "cea7403d4d606b6e074ec5d3baf39d18",
             "d0d1c8a799996bf0265b98b5d48ab919"),
            (bytes.fromhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
             bytes.fromhex("cafebabefacedbaddecaf888"),
             bytes.fromhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
             bytes.fromhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
             "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
             "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
             "76fc6ece0f4e1768cddf8853bb2d551b"),
        )
        for key, nonce, plain, aad, cipher, tag in cases:
            with self.subTest(tag=tag):
                self.assertEqual(gcm(key, nonce, plain, aad, decrypt=False), (bytes.fromhex(cipher), bytes.fromhex(tag)))
                self.assertEqual(gcm(key, nonce, bytes.fromhex(cipher), aad, decrypt=True), (plain, bytes.fromhex(tag)))

    def test_empty_input(self):
        out, err = self.encrypt(b"")
        self.assertEqual(len(out), 36)
        self.assertTrue(out.endswith(b"=") and not out.endswith(b"=="))
        self.assertEqual(self.decrypt(out), b"")
        self.assertIn("Key ID: 9ffe4f774d8294fa\n", err)

    def test_short_texts_and_their_padding(self):
        for text, line_len, pads in ((b"1", 24, 0), (b"12", 28, 2), (b"123", 28, 1), (b"1234", 28, 0)):
            with self.subTest(text=text):
                out, _ = self.encrypt(text)
                line = out[len(MAGIC_LINE):]
                self.assertEqual(len(line), line_len)
                self.assertEqual(len(line) - len(line.rstrip(b"=")), pads)
                self.assertEqual(self.decrypt(out), text)

    def test_texts_come_back_byte_for_byte(self):
        texts = (b"Value\n100\n200\n", b"Value\n100\n200", b"Value\r\n100\r\n200\r\n", b"100\r\n200",
                 b"\n\n", b"zel-encrypt\nAAAA", bytes(range(256)) * 3)
        for text in texts:
            with self.subTest(text=text[:20]):
                out, _ = self.encrypt(text)
                self.assertEqual(self.decrypt(out), text)

    def test_longest_readable_text(self):
        text = (b"4095\r\n" * (LONGEST // 6 + 1))[:LONGEST]
        out, _ = self.encrypt(text)
        self.assertEqual(len(out) - len(MAGIC_LINE), 384 * 1024 - 4)
        self.assertEqual(self.decrypt(out), text)

    def test_one_byte_more_is_refused_and_reading_stops_there(self):
        with tempfile.TemporaryFile() as src:
            src.write(b"1\n" * 600000)
            src.seek(0)
            status, out, err = self.run_zel(stdin=src)
            # The descriptor's offset is shared: the program read exactly one byte past the limit.
            self.assertEqual(os.lseek(src.fileno(), 0, os.SEEK_CUR), LONGEST + 1)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertRegex(err, r"Key ID: 9ffe4f774d8294fa\n.* Encrypt source too long, should be at most 294892 bytes\n$")
        self.assertNotIn("file encrypted", err)

    def test_two_runs_give_different_files_of_equal_length(self):
        first, err1 = self.encrypt(b"100\n200\n")
        second, err2 = self.encrypt(b"100\n200\n")
        self.assertNotEqual(first, second)
        self.assertEqual(len(first), len(second))
        ident = lambda err: re.search(r"Key ID: (\w+)", err).group(1)
        self.assertEqual(ident(err1), ident(err2))
        _, other = self.encrypt(b"100\n200\n", key_hex=NIST_KEY_HEX)
        self.assertEqual(ident(other), "def48a5c790a7db8")
        _, upper = self.encrypt(b"", key_hex=KEY_HEX.upper())
        self.assertEqual(ident(upper), ident(err1))

    def test_extra_argument_is_ignored(self):
        status, out, err = self.run_zel(args=("encrypt", "extra-arg"), data=b"7\n")
        self.assertEqual(status, 0, err)
        self.assertIn("file encrypted", err)
        self.assertEqual(self.decrypt(out), b"7\n")

    def test_capitalised_word_is_a_device_name(self):
        status, out, err = self.run_zel(args=("Encrypt",), data=b"7\n")
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertIn("Device open failed: Serial port not found", err)
        self.assertNotIn("Key ID", err)

    def test_key_setting_refused_before_anything_is_read(self):
        cases = (
            (None, "ZEL_IO_KEY is not set"),
            ("", "ZEL_IO_KEY is not set"),
            (KEY_HEX[:63], "ZEL_IO_KEY must be 64 hexadecimal digits"),
            (KEY_HEX + "0", "ZEL_IO_KEY must be 64 hexadecimal digits"),
            (KEY_HEX[:40] + "x" + KEY_HEX[41:], "ZEL_IO_KEY must be 64 hexadecimal digits"),
        )
        for key_hex, cause in cases:
            with self.subTest(key=key_hex), tempfile.TemporaryFile() as src:
                src.write(b"100\n200\n")
                src.seek(0)
                status, out, err = self.run_zel(stdin=src, key_hex=key_hex)
                self.assertEqual(os.lseek(src.fileno(), 0, os.SEEK_CUR), 0)
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                self.assertIn(" Encrypt phase 1 fail: " + cause, err)
                self.assertNotIn("Key ID", err)
                if key_hex:
                    self.assertNotIn(key_hex[:20], err)

    def test_stdout_pipe_whose_reader_has_gone(self):
        r, w = os.pipe()
        os.close(r)
        try:
            status, _, err = self.run_zel(data=b"100\n", stdout=w)
        finally:
            os.close(w)
        self.assertEqual(status, 1)
        self.assertRegex(err, r" Encrypt write fail: Broken pipe\n$" if POSIX else " Encrypt write fail: ")
        self.assertNotIn("file encrypted", err)

    def test_stdout_full_device(self):
        with open("/dev/full", "wb") as full:
            status, _, err = self.run_zel(data=b"100\n", stdout=full)
        self.assertEqual(status, 1)
        self.assertRegex(err, r" Encrypt write fail: No space left on device\n$" if POSIX else " Encrypt write fail: ")
        self.assertNotIn("file encrypted", err)

    def test_stdout_regular_file(self):
        with tempfile.TemporaryFile() as dst:
            status, _, err = self.run_zel(data=b"100\n200\n", stdout=dst)
            self.assertEqual(status, 0, err)
            dst.seek(0)
            self.assertEqual(self.decrypt(dst.read()), b"100\n200\n")

    def test_out_over_a_file_past_4_gib_replaces_it_whole(self):
        # A 32-bit off_t once took the old file for no regular file: the new one went over its start.
        with tempfile.TemporaryDirectory(prefix="zel-big-out-") as folder:
            out = os.path.join(folder, "big.zel")
            with open(out, "wb") as f:
                f.truncate((5 << 30) + 3)  # sparse: it takes no room
            status, _, err = self.run_zel(args=("encrypt", "--out", out), data=b"100\n200\n")
            self.assertEqual(status, 0, err)
            with open(out, "rb") as f:
                self.assertEqual(self.decrypt(f.read()), b"100\n200\n")

    @unittest.skipUnless(POSIX, "a directory as standard input is a POSIX case")
    def test_unreadable_stdin(self):
        fd = os.open(tempfile.gettempdir(), os.O_RDONLY)
        try:
            status, out, err = self.run_zel(stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertRegex(err, r"Key ID: \w+\n.* Encrypt source read fail: Is a directory\n$")


class EncryptedPlaybackTest(ZelCase):
    """Encrypted sample files played against the virtual device."""

    def play(self, stdin, key_hex=KEY_HEX):
        """(result, host bytes) of one run; the device must never see the protocol broken."""
        with Sim() as sim:
            result = run_zel([sim.device], stdin=stdin, timeout=20, env={"ZEL_IO_KEY": key_hex})
            self.assertEqual(sim.wait(timeout=5), 0, sim.stderr)
        return result, sim.host_bytes()

    def test_plays_like_its_plain_text(self):
        # Seven blocks, so the feeder's block after the first mark is part of what must match.
        values = [(i * 53) % 4096 for i in range(6300)]
        text = harness.sample_text(values, line_end="\r\n")
        file, _ = self.encrypt(text)
        plain, plain_wire = self.play(text)
        encrypted, encrypted_wire = self.play(file)
        self.assertEqual(plain.status, 0, plain.stderr_text)
        self.assertEqual(encrypted.status, 0, encrypted.stderr_text)
        self.assertEqual(plain.stdout, harness.expected_table(values))
        self.assertEqual(encrypted.stdout, plain.stdout)
        self.assertTrue(encrypted_wire.startswith(OPENING) and encrypted_wire.endswith(STOP))
        self.assertEqual(encrypted_wire[len(OPENING):], plain_wire[len(OPENING):])
        self.assertEqual(encrypted.log[2:], plain.log[2:])

    def test_fixture_plays_under_its_key_only(self):
        fixture = os.path.join(FIXTURES, "encrypted_samples.zel")
        result, wire = self.play(fixture)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(result.stdout, harness.expected_table([100, 2000, 4095]))
        self.assertTrue(wire.endswith(STOP))

        result, wire = self.play(fixture, key_hex=NIST_KEY_HEX)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.log[-1], "Decrypt fail: wrong key or damaged data")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(wire, OPENING)

    def test_format_2_file_made_here_plays(self):
        values = [(i * 53) % 4096 for i in range(2500)]
        file = format2_file(harness.sample_text(values, line_end="\r\n"), NONCE)
        # The reader takes the data line with or without its line feed, and reads nothing after it.
        for variant in (file, file[:-1], file[:-1] + b"\r\n1\n2\n"):
            with self.subTest(end=variant[-6:]):
                result, wire = self.play(variant)
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(result.stdout, harness.expected_table(values))
                self.assertTrue(wire.startswith(OPENING) and wire.endswith(STOP))

    def test_damaged_format_2_file_plays_nothing(self):
        file = format2_file(harness.sample_text([100, 2000, 4095]), NONCE)
        line = file[len(MAGIC_LINE_2):-1]
        payload = base64.b64decode(line, altchars=b"-_")

        def flipped(bit):
            damaged = bytearray(payload)
            damaged[bit // 8] ^= 1 << (bit % 8)
            return MAGIC_LINE_2 + base64.b64encode(bytes(damaged), altchars=b"-_") + b"\n"

        cases = (
            ("a bit of the nonce", flipped(5), KEY_HEX),
            ("a bit of the text", flipped(12 * 8 + 9), KEY_HEX),
            ("a bit of the tag", flipped(len(payload) * 8 - 1), KEY_HEX),
            ("cut by a whole group", MAGIC_LINE_2 + line[:-4] + b"\n", KEY_HEX),
            ("shorter than nonce and tag", MAGIC_LINE_2 + line[:36] + b"\n", KEY_HEX),
            ("another key", file, NIST_KEY_HEX),
        )
        for name, damaged, key_hex in cases:
            with self.subTest(name):
                result, wire = self.play(damaged, key_hex=key_hex)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.log[-1], DAMAGED)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(wire, OPENING)

    def test_magic_line_without_data_line(self):
        for text in (MAGIC_LINE, b"zel-encrypt", b"zel-encrypt\r\n", MAGIC_LINE_2, b"zel-encrypt-2"):
            with self.subTest(text=text):
                result, wire = self.play(text)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.log[-1], "Calling for decrypt, but has no data: <nil>")
                self.assertNotIn("Cleaning up...", result.log)
                self.assertEqual(wire, OPENING)


class Format2EncryptTest(ZelCase):
    """`encrypt --format N`: 2 writes the authenticated file, 1 (or nothing) the earlier one."""

    play = EncryptedPlaybackTest.play

    def encrypt_as(self, fmt, data):
        status, out, err = self.run_zel(args=("encrypt", "--format", fmt), data=data)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"Key ID: 9ffe4f774d8294fa\n(.*\n)?.* file encrypted\n$")
        return out

    def test_layout_and_texts_back_byte_for_byte(self):
        texts = (b"", b"1", b"12", b"123", b"Value\r\n100\r\n200\r\n", b"100\n200", b"zel-encrypt-2\nAAAA",
                 bytes(range(256)))
        for text in texts:
            with self.subTest(text=text[:20]):
                out = self.encrypt_as("2", text)
                self.assertEqual(len(out), len(MAGIC_LINE_2) + 4 * -(-(len(text) + 29) // 3) + 1)
                self.assertEqual(self.decrypt2(out), text)

    def test_format_1_on_request_is_the_earlier_file(self):
        out = self.encrypt_as("1", b"100\n200\n")
        self.assertEqual(len(out), len(MAGIC_LINE) + 4 * -(-(8 + 17) // 3))
        self.assertEqual(self.decrypt(out), b"100\n200\n")

    def test_fresh_nonce_for_every_file(self):
        first, second = self.encrypt_as("2", b"7\n"), self.encrypt_as("2", b"7\n")
        self.assertEqual(len(first), len(second))
        nonce = slice(len(MAGIC_LINE_2), len(MAGIC_LINE_2) + 16)  # 12 bytes in 16 characters
        self.assertNotEqual(first[nonce], second[nonce])

    def test_longest_readable_text(self):
        text = (b"4095\r\n" * (LONGEST_2 // 6 + 1))[:LONGEST_2]
        out = self.encrypt_as("2", text)
        self.assertEqual(len(out) - len(MAGIC_LINE_2) - 1, 384 * 1024 - 4)
        self.assertEqual(self.decrypt2(out), text)
        status, out, err = self.run_zel(args=("encrypt", "--format", "2"), data=text + b"5")
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertRegex(err, r"Key ID: 9ffe4f774d8294fa\n.* Encrypt source too long, should be at most 294880 bytes\n$")

    def test_both_formats_play_the_same_table(self):
        values = [(i * 53) % 4096 for i in range(6300)]
        text = harness.sample_text(values, line_end="\r\n")
        plain, plain_wire = self.play(text)
        self.assertEqual(plain.status, 0, plain.stderr_text)
        self.assertEqual(plain.stdout, harness.expected_table(values))
        for fmt in ("1", "2"):
            with self.subTest(format=fmt):
                result, wire = self.play(self.encrypt_as(fmt, text))
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(result.stdout, plain.stdout)
                self.assertEqual(wire[len(OPENING):], plain_wire[len(OPENING):])


if __name__ == "__main__":
    unittest.main()
