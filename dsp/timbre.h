// The General MIDI program that sounds most like an instrument, judged as the
// song plays it: the sample's own level over time and its harmonics, the
// envelope the driver gives its notes (ADSR or GAIN), the keys it is played
// at and how long its notes are held. The program comes from the family the
// sound belongs to (bass, plucked or mallet, strings and pads, synth lead,
// sustained winds, sound effects), then the member of that family its
// brightness and envelope suggest. Fixed-size records only; measuring and
// judging work in fixed scratch arrays, on the main thread only.
#pragma once

#include <cstdint>

// What a decoded sample sounds like at pitch $1000 (32,000 samples a second),
// whatever envelope it is played with.
constexpr uint32_t TimbreBlockSamples = 512;   // 16 ms at pitch $1000
constexpr uint32_t TimbreBlockCount = 256;     // 4 s of the sample: a second at up to four times its rate
constexpr uint32_t TimbreHarmonicCount = 16;
struct SampleTimbre {
    bool measured;
    bool looped;
    uint32_t loopPoints;  // decoded points of the loop; 0 for a one-shot or a loop that never repeats
    uint32_t blocks;      // blocks of the sample's head (and passes) measured in blockLevel
    float blockLevel[TimbreBlockCount]; // RMS of each block, full scale 1
    float loopLevel;      // RMS of the loop, which holds after the blocks; 0 for a one-shot
    float harmonic[TimbreHarmonicCount]; // amplitude of harmonics 1-16 in the steady part; zeros: no pitch known
};

// samples[0..length) as the voice plays it, samples[loopStart..length) its
// loop (repeated when loopRepeats; else the passes one after another);
// frequency16: its fundamental at pitch $1000 (Hz, 16.16), 0 when unknown.
SampleTimbre MeasureSampleTimbre(const int16_t* samples, uint32_t length, uint32_t loopStart, bool looped,
                                 bool loopRepeats, uint32_t frequency16);

// How the song plays an instrument: over its first seconds of notes.
struct PlayedStyle {
    uint32_t notes;      // key-ons counted; 0: none seen (the other fields are unset)
    uint8_t medianKey;   // MIDI key of the median note
    uint32_t heldTicks;  // the median time a note is held (PlayClock ticks, 64,000 a second)
    uint8_t adsr1, adsr2, gain; // the envelope registers its notes settle to
};

// The envelope level (0-2,047) a voice reaches `samples` samples (32,000 a
// second) after its key-on with these registers, held all the while. Rates
// fire at their period from the key-on (the chip's counter offsets are left
// out: they move a step by less than one period).
void EnvelopeCurve(uint8_t adsr1, uint8_t adsr2, uint8_t gain, uint16_t* level, uint32_t samples);

// The sound's level (dB below its loudest) at these times after key-on: its
// envelope as far as a note held that long lets it be heard.
constexpr uint32_t EnvelopePointCount = 6;
constexpr uint16_t EnvelopePointMs[EnvelopePointCount] = {50, 100, 200, 300, 500, 1000};
constexpr float EnvelopeFloorDb = -60.0f;

// The facts the family rules are judged on.
struct TimbreFacts {
    float attackMs;   // from key-on until the sound is within 3 dB of its loudest in the first second
    float fallDb;     // from the loudest to the level one second after key-on (held)
    float centroid;   // power-weighted mean harmonic number, 1 for a sine; 0: no pitch known
    float oddShare;   // share of the power above the fundamental that lies in odd harmonics
    bool shortLoop;   // a repeating loop of 128 points or fewer: a synthetic wave
    uint8_t medianKey;
    float heldMs;     // the median time the song holds a note
    float levelDb[EnvelopePointCount];
};
TimbreFacts JudgeTimbre(const SampleTimbre& timbre, const PlayedStyle& style, uint32_t frequency16);

enum class ProgramFamily : uint8_t { Piano, Mallet, Organ, Guitar, Bass, Strings, Ensemble, Brass, Reed, Pipe,
                                     SynthLead, SynthPad, SynthEffects, Ethnic, Percussive, SoundEffects };
// The family of GM program 0-127 (eight programs each).
ProgramFamily FamilyOfProgram(uint8_t program);

// Facts measured on real songs decide the family:
constexpr uint8_t BassKeyBelow = 48;        // a median key below this is a bass line
constexpr float SlowAttackMs = 60.0f;       // strings or pads
constexpr float PluckedFallDb = 20.0f;      // within a second: plucked or mallet
constexpr uint32_t ShortLoopPoints = 128;   // a looped synthetic wave: synth lead
// The GM program (0-127) for an instrument: noise-like sounds get a sound
// effect; then a median key below 48 a bass, a fall of 20 dB within the first
// second a piano, mallet, guitar or harp, an attack of 60 ms or more strings
// or a pad, a short loop a synth lead, and the other sustained sounds a
// wind or an organ, each family's member chosen by brightness.
uint8_t ProgramOfTimbre(const TimbreFacts& facts, bool tonal);

// The families the rules choose between, each a set of GM programs: the
// rules' program and any other one of its set fit a sound alike.
enum class RuleFamily : uint8_t { Bass, PluckedOrMallet, StringsOrPads, SynthLead, Winds, SoundEffects, None };
RuleFamily RuleFamilyOf(uint8_t program);

// The sound's spectrum in mel bands (dB below its strongest band, floored)
// with its envelope: what a sound is compared by.
constexpr uint32_t MelBandCount = 24;
constexpr float BandFloorDb = -40.0f; // detail further below the strongest band is not heard
struct SoundPrint {
    float band[MelBandCount];
    float attackMs;
    float fallDb;
    float levelDb[EnvelopePointCount];
    float heldMs; // how long the notes are held (the renders: their length)
};
// The band of frequency hz, or -1 below the lowest or above the highest.
int32_t MelBandOf(double hz);
// Band powers (any scale) to the print's dB below the strongest, floored.
void FloorBands(const double* power, float* band);
// An instrument's print: its harmonics sounding at its median key, with its envelope.
SoundPrint PrintOfTimbre(const SampleTimbre& timbre, const TimbreFacts& facts);
// How far apart two sounds are: the bands' mean difference in 10 dB steps,
// the attack (as a ratio), and the levels of the envelope up to the time the
// first sound's notes are held (in 20 dB steps): what is heard of it.
float SoundDistance(const SoundPrint& a, const SoundPrint& b);
