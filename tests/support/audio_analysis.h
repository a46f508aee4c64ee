// Reading back rendered audio for the tests: a 16-bit PCM WAV file as mono
// samples, and the strength and exact frequency of a partial near a given
// frequency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The first channel of a 16-bit PCM WAV file; empty when it cannot be read.
std::vector<int16_t> ReadWavMono(const std::string& path, uint32_t& rate);

// The magnitude of the Hann-windowed DFT of pcm[from, from + count) at hz.
double PartialAmplitude(const std::vector<int16_t>& pcm, size_t from, size_t count, uint32_t rate, double hz);

// The frequency of the strongest partial within +-100 cents of hz in
// pcm[from, from + count): the peak of the windowed DFT on a 1-cent grid,
// refined by a parabola.
double PeakFrequency(const std::vector<int16_t>& pcm, size_t from, size_t count, uint32_t rate, double hz);
