#!/usr/bin/env python3
"""Writes the station's two sounds: a failure that calls the operator (two low tones) and a
confirmation that does not (one short high tone). Run it to remake them; the build embeds the
WAV files it wrote."""
import math
import os
import struct
import wave

RATE = 16000


def tones(parts):
    samples = []
    for freq, ms, level in parts:
        n = RATE * ms // 1000
        for i in range(n):
            # 5 ms ramps at each end keep the tone from clicking.
            ramp = min(1.0, i / (RATE * 0.005), (n - i) / (RATE * 0.005))
            samples.append(int(level * ramp * 32767 * math.sin(2 * math.pi * freq * i / RATE)) if freq else 0)
    return samples


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples))


here = os.path.dirname(os.path.abspath(__file__))
write(os.path.join(here, "failure.wav"), tones([(440, 180, 0.8), (0, 90, 0), (330, 260, 0.8)]))
write(os.path.join(here, "confirmed.wav"), tones([(1320, 90, 0.35)]))
