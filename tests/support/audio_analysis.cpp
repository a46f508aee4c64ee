/*
 * Reads a rendered WAV file into one channel of samples and measures single frequencies in them.
 * The frequency search calls the amplitude measure once for each candidate pitch, so a search
 * costs about two hundred passes over the chosen window. Nothing is kept between calls.
 */
#include "tests/support/audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

std::vector<int16_t> ReadWavMono(const std::string& path, uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> mono;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return mono;
    const uint32_t channels = bytes[22] | bytes[23] << 8;
    const uint32_t bits = bytes[34] | bytes[35] << 8;
    rate = bytes[24] | bytes[25] << 8 | bytes[26] << 16 | static_cast<uint32_t>(bytes[27]) << 24;
    if (channels == 0 || bits != 16) return mono;
    size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0)
        at += 8 + (bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<size_t>(bytes[at + 7]) << 24);
    // The samples run to the end of the file; the chunk's own length is not consulted. With two
    // channels the step is 4 bytes, of which the first 2 are kept.
    for (at += 8; at + 2 * channels <= bytes.size(); at += 2 * channels)
        mono.push_back(static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8));
    return mono;
}

double PartialAmplitude(const std::vector<int16_t>& pcm, size_t from, size_t count, uint32_t rate, double hz) {
    double re = 0, im = 0;
    for (size_t n = 0; n < count && from + n < pcm.size(); ++n) {
        const auto t = static_cast<double>(n);
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / static_cast<double>(count));
        const double x = w * pcm[from + n];
        re += x * std::cos(2 * std::numbers::pi * hz * t / rate);
        im -= x * std::sin(2 * std::numbers::pi * hz * t / rate);
    }
    // A steady sine of amplitude A gives about A / 4: the Hann weights average one half, and half
    // of a real sine lies at the negative frequency.
    return std::sqrt(re * re + im * im) / static_cast<double>(count);
}

double PeakFrequency(const std::vector<int16_t>& pcm, size_t from, size_t count, uint32_t rate, double hz) {
    auto power = [&](double cents) {
        const double a = PartialAmplitude(pcm, from, count, rate, hz * std::pow(2.0, cents / 1200));
        return a * a;
    };
    double best = -100, bestPower = -1;
    for (double c = -100; c <= 100; c += 1) {
        const double p = power(c);
        if (p > bestPower) bestPower = p, best = c;
    }
    const double a = power(best - 1), b = bestPower, d = power(best + 1);
    // The vertex of the parabola through three neighbouring powers, in cents: 1, 4, 3 give (1 - 3)
    // / (2 * (1 - 8 + 3)) = 0.25. Equal powers, as in silence, give 0 / 0, which counts as no
    // shift.
    const double shift = (a - d) / (2 * (a - 2 * b + d));
    return hz * std::pow(2.0, (best + (std::isfinite(shift) ? std::clamp(shift, -1.0, 1.0) : 0)) / 1200);
}
