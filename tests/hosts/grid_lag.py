#!/usr/bin/env python3
"""Where a later export of the same loop sits in an earlier one.

Usage: grid_lag.py FROM_START.wav FROM_LATER.wav EXPECTED_SAMPLES

Both files are exports of one session: the first from the timeline's start, the
second from EXPECTED_SAMPLES on. A plug-in locked to the host's grid plays at the
second file's start what it played at EXPECTED_SAMPLES in the first. Prints the
lag at which the second file best matches the first (searched within half a
second of the expected one, on 1 ms envelopes, then to the sample) and the
correlation there; exits 1 when the lag is more than 1 ms off or the match is
poor (below 0.9)."""
import sys
import wave


def mono(path):
    with wave.open(path) as w:
        n, ch, width = w.getnframes(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(n)
    scale = float(1 << (8 * width - 1))
    out = []
    step = width * ch
    for i in range(0, len(data) - step + 1, step):
        s = 0.0
        for c in range(ch):
            b = data[i + c * width:i + (c + 1) * width]
            s += int.from_bytes(b, "little", signed=(width > 1)) / scale
        out.append(s / ch)
    return out


def read(path):
    with wave.open(path) as w:
        rate = w.getframerate()
    return mono(path), rate


def envelope(x, w):
    return [sum(abs(v) for v in x[i:i + w]) / w for i in range(0, len(x) - w + 1, w)]


def corr(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return 0.0
    ma, mb = sum(a[:n]) / n, sum(b[:n]) / n
    ab = aa = bb = 0.0
    for i in range(n):
        da, db = a[i] - ma, b[i] - mb
        ab += da * db
        aa += da * da
        bb += db * db
    return ab / ((aa * bb) ** 0.5 + 1e-30)


def main():
    a, rate = read(sys.argv[1])
    b, _ = read(sys.argv[2])
    expected = int(sys.argv[3])
    ms = rate // 1000
    ea, eb = envelope(a, ms), envelope(b, ms)
    eb = eb[: min(len(eb), 4000)]
    centre = expected // ms
    best, best_c = None, -2.0
    for lag in range(max(0, centre - 500), centre + 501):
        if lag + len(eb) > len(ea):
            break
        c = corr(ea[lag:lag + len(eb)], eb)
        if c > best_c:
            best, best_c = lag, c
    if best is None:
        print("the first export is too short")
        return 1
    # To the sample: one second of the later export against the earlier one.
    seg = b[: rate]
    fine, fine_c = best * ms, -2.0
    for lag in range(max(0, best * ms - 2 * ms), best * ms + 2 * ms + 1):
        c = corr(a[lag:lag + len(seg)], seg)
        if c > fine_c:
            fine, fine_c = lag, c
    off = fine - expected
    print(f"lag {fine} samples (expected {expected}, off by {off} = {1000.0 * off / rate:.3f} ms), "
          f"envelope correlation {best_c:.3f}, sample correlation {fine_c:.3f}")
    return 0 if abs(off) <= ms and best_c >= 0.9 else 1


if __name__ == "__main__":
    sys.exit(main())
