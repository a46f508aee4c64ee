#!/usr/bin/env python3
"""Reads a Standard MIDI File with mido and prints what the end-to-end tests
compare, one item per line:

  H <type> <tracks> <ticks per beat> <tempo or -1>
  M <status> <data...>            every channel message in file order (hex)
  N <channel> <key> <start> <length>   every note, ticks; sorted by start

A note starts with a note-on of non-zero velocity and ends with the next
note-off (or zero-velocity note-on) of its channel and key; a note-on for a key
already sounding on the channel ends the sounding note there (a retrigger).
Exit status 2 when mido is not installed, 1 when the file cannot be read.
"""
import sys

try:
    import mido
except ImportError:
    print("mido is not installed", file=sys.stderr)
    sys.exit(2)


def main(path):
    try:
        midi = mido.MidiFile(path)
    except Exception as error:  # any reading failure is a bad file
        print(f"cannot read {path}: {error}", file=sys.stderr)
        return 1
    tempo = -1
    lines = []
    notes = []
    sounding = {}
    for track in midi.tracks:
        now = 0
        for message in track:
            now += message.time
            if message.type == "set_tempo":
                tempo = message.tempo
            if message.is_meta or message.type == "sysex":
                continue
            lines.append("M " + " ".join(f"{b:02X}" for b in message.bytes()))
            if message.type not in ("note_on", "note_off"):
                continue
            key = (message.channel, message.note)
            if key in sounding:
                start = sounding.pop(key)
                notes.append((start, message.channel, message.note, now - start))
            if message.type == "note_on" and message.velocity > 0:
                sounding[key] = now
    for (channel, note), start in sounding.items():
        notes.append((start, channel, note, -1))  # never ended
    print(f"H {midi.type} {len(midi.tracks)} {midi.ticks_per_beat} {tempo}")
    for line in lines:
        print(line)
    for start, channel, note, length in sorted(notes):
        print(f"N {channel} {note} {start} {length}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
