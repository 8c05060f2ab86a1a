"""What a run should give: the protocol's bytes, the sample codec, the result table, and how the host
takes the device's bytes into its measurement buffer."""

import math
import struct
from dataclasses import dataclass
from fractions import Fraction

BLOCK_SAMPLES = 1000
BLOCK_BYTES = 2000
ANSWER_BYTES = 4000
FILL_VALUE = 2048
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
OPENING = b"!@&"
START = b"("
STOP = b")!"
MARK = 0x40
END = 0x29
TABLE_HEADER = b"TimeMS,Input,Output_1,Output_2\n"

_VALUE = {c: i for i, c in enumerate(ALPHABET)}


def encode_value(v):
    return bytes((ALPHABET[v >> 6], ALPHABET[v & 63]))


def encode_samples(values):
    """The two-character encoding of each sample, high six bits first."""
    return b"".join(encode_value(v) for v in values)


def decode_value(a, b):
    """A measured value from its two characters, or -1 when they are no character pair."""
    if a not in _VALUE or b not in _VALUE:
        return -1
    return _VALUE[a] * 64 + _VALUE[b]


def decode_pairs(buf):
    """The measured pairs of a measurement buffer, one per 4 bytes."""
    return [(decode_value(buf[i], buf[i + 1]), decode_value(buf[i + 2], buf[i + 3]))
            for i in range(0, len(buf) - len(buf) % 4, 4)]


def filled(values):
    """The samples filled up with 2048 to whole blocks, as the program plays them."""
    values = list(values)
    return values + [FILL_VALUE] * (-len(values) % BLOCK_SAMPLES)


def block_count(values):
    return len(filled(values)) // BLOCK_SAMPLES


def sample_text(values, header=True, header_text="Value", line_end="\n"):
    """A sample text: a header line (unless header is False), then one number per line."""
    lines = ([header_text] if header else []) + [str(v) for v in values]
    return "".join(line + line_end for line in lines).encode()


def answer_pairs(values, answer="echo"):
    """What the device measures for each sample: echo gives the sample twice, mirror the sample and
    4095 minus it."""
    if answer == "echo":
        return [(v, v) for v in values]
    if answer == "mirror":
        return [(v, 4095 - v) for v in values]
    raise ValueError(answer)


_TIME_STEP = struct.unpack("<f", struct.pack("<I", 0x37AEC33E))[0]


def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _f32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def time_value(i):
    """Row i's time as a 32-bit float: float32(i) * float32(1/48000), rounded once."""
    # The product of two 32-bit floats is exact in a double; packing rounds it once, ties to even.
    return _f32(_f32(float(i)) * _TIME_STEP)


def format_f32(v):
    """The shortest form that reads back as the same 32-bit float: fixed notation for decimal
    exponents -4 to 5, else d.ddde+XX. Of two shortest candidates equally near, the even one."""
    if v == 0:
        return "0"
    if v < 0:
        return "-" + format_f32(-v)
    bits = _f32_bits(v)
    exact = Fraction(v)
    low = (Fraction(_f32_from_bits(bits - 1)) + exact) / 2
    high = (exact + Fraction(_f32_from_bits(bits + 1))) / 2
    even = bits % 2 == 0

    def reads_back(c):
        return low < c < high or (even and (c == low or c == high))

    e = math.floor(math.log10(v))
    while Fraction(10) ** e > exact:
        e -= 1
    while Fraction(10) ** (e + 1) <= exact:
        e += 1
    for p in range(1, 18):
        scale = Fraction(10) ** (e - p + 1)
        lo = math.floor(exact / scale)
        # Of two candidates equally near (the value ends in a 5 just past them), the even one.
        candidates = sorted({lo, lo + 1}, key=lambda k: (abs(k * scale - exact), k % 2))
        for k in candidates:
            if reads_back(k * scale):
                digits, exp = str(k), e
                if len(digits) > p:  # 9.99... rounded up to 10.0
                    exp += 1
                return _place_digits(digits.rstrip("0") or "0", exp)
    raise AssertionError(f"no short form for {v!r}")


def _place_digits(digits, e):
    if -4 <= e < 6:
        if e >= 0:
            whole = digits[:e + 1].ljust(e + 1, "0")
            frac = digits[e + 1:]
        else:
            whole, frac = "0", "0" * (-e - 1) + digits
        return whole + ("." + frac if frac else "")
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{mantissa}e{'-' if e < 0 else '+'}{abs(e):02d}"


_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")


def format_f32_fast(v):
    """format_f32 for a positive float, some forty times faster, for tables of a million rows.

    It takes the nearest decimal of p digits ("%.*e" rounds the exact value) and asks whether it
    reads back, walking to the fewest such p: away from powers of two the float's rounding interval
    is symmetric, so the nearest p-digit decimal reads back whenever any does, and more digits never
    read back worse; a value halfway between two candidates rounds to the even one, as "%e" does.
    Where that reasoning or the double-then-float read-back could fail (a power of two, a decimal
    landing on a midpoint between floats) it hands over to format_f32."""
    pack, unpack = _F32.pack, _F32.unpack
    bits = _U32.unpack(pack(v))[0]
    if v <= 0 or bits & 0x7FFFFF == 0 or bits >= 0x7F7FFFFF:
        return format_f32(v)
    low_mid = (unpack(_U32.pack(bits - 1))[0] + v) / 2
    high_mid = (v + unpack(_U32.pack(bits + 1))[0]) / 2
    # Most floats need 8 digits, some 7 or 9: start at 8 and walk to the fewest.
    best = None
    p = 8
    step = 0
    while 1 <= p <= 9:
        text = "%.*e" % (p - 1, v)
        d = float(text)
        if d == low_mid or d == high_mid:
            return format_f32(v)
        ok = unpack(pack(d))[0] == v
        if ok:
            best = text
        if step == 0:
            step = -1 if ok else 1
        elif ok != (step < 0):
            break
        p += step
    if best is None:
        return format_f32(v)
    mantissa, exp = best.split("e")
    digits = mantissa.replace(".", "")
    return _place_digits(digits.rstrip("0") or "0", int(exp))


def time_ms(i):
    """The TimeMS column of row i."""
    v = time_value(i)
    return "0" if v == 0 else format_f32_fast(v)


def table(values, pairs):
    """The result table for played samples and their measured pairs (-1 for no value)."""
    if len(values) != len(pairs):
        raise ValueError("one pair per sample")
    rows = [f"{time_ms(i)},{v},{a},{b}\n" for i, (v, (a, b)) in enumerate(zip(values, pairs))]
    return TABLE_HEADER + "".join(rows).encode()


def expected_table(values, answer="echo"):
    """The table of a complete run with the fault-free device: the samples filled up to whole blocks."""
    played = filled(values)
    return table(played, answer_pairs(played, answer))


@dataclass
class Received:
    buffer: bytes      # the measurement buffer, 4 bytes per sample
    out_idx: int       # the final write position
    lost_sum: int      # missing bytes over all marks (surplus counts negative)
    loss_lines: list   # the "Block %d: ..." messages, in order
    asked: int         # blocks closed by the marks, each of which asked for one more block
    ended: bool        # an end byte was seen


def receive(device_bytes, target_len):
    """How the host takes the device's bytes into its measurement buffer, for predicting the table of
    a run with line faults. A mark after about b blocks of bytes closes b blocks (its b - 1 marks were
    lost), with the last 4000 bytes in the last block's place; a mark that closed a block short is held,
    and taken back as a stray when the bytes after it make up the rest of that block, within 8. The
    end byte is skipped, and reception stops when the buffer is full or a data byte finds no room."""
    block = ANSWER_BYTES
    buf = bytearray(target_len)
    out_idx = inter = closed = lost_sum = 0
    held = None   # (block, bytes before the held mark)
    lines = []
    ended = False

    def close(blocks, count):
        nonlocal lost_sum
        if blocks > 1:
            lines.append(f"Block {closed}: {blocks - 1} marks missing")
        if count != block * blocks:
            lines.append(f"Block {closed}: {block * blocks - count} bytes missing")
            lost_sum += block * blocks - count

    for b in device_bytes:
        if b == MARK:
            count, inter = inter, 0
            was, held = held, None
            if was and block - 9 <= was[1] + count <= block:
                k, j = was
                start = block * (k + 1)
                since = bytes(buf[start:start + count])
                buf[start:start + count] = bytes(count)
                at = block * k + j
                if j + count < block:
                    buf[at] = 0
                    at += 1
                buf[at:at + count] = since
                out_idx = start
                lines.append(f"Block {k}: stray mark after {j} bytes, {block - j - count} bytes missing")
                lost_sum += (block - j - count) - (block - j)
                continue
            blocks = max(1, (count + block // 2) // block)
            close(blocks, count)
            first = block * closed
            if blocks > 1 and count != block * blocks:
                last = first + block * (blocks - 1)
                tail = bytes(buf[first + count - block:first + count])
                if count < block * blocks:
                    buf[first + count - block:last] = bytes(last - (first + count - block))
                buf[last:last + block] = tail
            closed += blocks
            out_idx = block * closed
            if blocks == 1 and 0 < count < block:
                held = (closed - 1, count)
        elif b == END:
            ended = True
        else:
            if out_idx >= target_len:
                break
            buf[out_idx] = b
            out_idx += 1
            inter += 1
            if out_idx >= target_len:
                # Full before the mark: no mark will tell of the blocks these bytes fill.
                close(max(1, (inter + block // 2) // block), inter)
                break
    return Received(bytes(buf), out_idx, lost_sum, lines, closed, ended)
