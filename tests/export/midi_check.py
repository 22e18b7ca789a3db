#!/usr/bin/env python3
"""Reads an exported MIDI file with mido, a reader independent of ours, and checks what the
export promises: the file type, 960 ticks per quarter, the tempo, 4/4, every track ending
exactly at the loop's end, the track names, and the notes of each track (tick, note, velocity)
as given, one track per argument.

Usage: midi_check.py FILE TYPE BPM BARS NAME=TICK:NOTE:VEL,TICK:NOTE:VEL ... (one per track
after the tempo track of a type 1 file; NAME= alone for an empty track)."""
import sys

import mido


def fail(message):
    print("midi_check: " + message)
    sys.exit(1)


def main():
    path, kind, bpm, bars = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    expected = []
    for arg in sys.argv[5:]:
        name, _, notes = arg.partition("=")
        expected.append((name, [tuple(int(x) for x in n.split(":")) for n in notes.split(",") if n]))

    mid = mido.MidiFile(path)
    if mid.type != kind:
        fail("type %d, expected %d" % (mid.type, kind))
    if mid.ticks_per_beat != 960:
        fail("%d ticks per quarter" % mid.ticks_per_beat)
    end = bars * 4 * 960
    tempos, meters, tracks = [], [], []
    for track in mid.tracks:
        tick, name, on = 0, None, []
        for msg in track:
            tick += msg.time
            if msg.type == "set_tempo":
                tempos.append(msg.tempo)
            elif msg.type == "time_signature":
                meters.append((msg.numerator, msg.denominator))
            elif msg.type == "track_name":
                name = msg.name
            elif msg.type == "note_on" and msg.velocity > 0:
                if msg.channel != 9:
                    fail("a note on channel %d" % (msg.channel + 1))
                on.append((tick, msg.note, msg.velocity))
            elif msg.type == "end_of_track" and tick != end:
                fail("track %r ends at tick %d, the loop at %d" % (name, tick, end))
        if tick > end:
            fail("track %r runs past the loop's end" % name)
        tracks.append((name, on))

    if tempos != [round(60e6 / bpm)]:
        fail("tempos %r, expected one of %d us" % (tempos, round(60e6 / bpm)))
    if meters != [(4, 4)]:
        fail("meters %r" % meters)
    if abs(mido.tempo2bpm(tempos[0]) - bpm) > 0.01:
        fail("tempo %.3f BPM" % mido.tempo2bpm(tempos[0]))
    seconds = mid.length
    if abs(seconds - bars * 240.0 / bpm) > 0.002:
        fail("length %.4f s, the loop %.4f s" % (seconds, bars * 240.0 / bpm))
    lanes = tracks[1:] if kind == 1 else tracks
    if len(lanes) != len(expected):
        fail("%d lane tracks, expected %d" % (len(lanes), len(expected)))
    for (name, notes), (want_name, want_notes) in zip(lanes, expected):
        if name != want_name:
            fail("track %r, expected %r" % (name, want_name))
        if notes != want_notes:
            fail("track %r notes %r, expected %r" % (name, notes, want_notes))
    print("midi_check: ok, %d tracks, %.3f s" % (len(mid.tracks), seconds))


if __name__ == "__main__":
    main()
