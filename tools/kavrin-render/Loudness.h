/*
 * Computes two level figures from a float buffer and keeps no state between calls. peakDbfs takes
 * the largest absolute sample over the first channels. integratedLufs runs each channel through a
 * fresh pair of Biquad stages set up by kWeighting, sums the squared output per 100 ms step,
 * combines four steps into each block, then averages the blocks through two gates. The Biquad
 * coefficients are stored already divided by a0, which process relies on.
 */
#pragma once
// Level read-outs of a rendered stereo buffer: sample peak in dBFS and the
// integrated loudness (ITU-R BS.1770: K-weighting, 400 ms blocks with 75 %
// overlap, absolute gate at -70 LUFS, relative gate 10 LU below).

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kavrinrender
{
// Only the first `channels` channels are read; a silent or empty buffer gives -inf, and a peak of
// 0.5 gives 20·log10 0.5 ≈ -6.02 dBFS.
inline double peakDbfs (const juce::AudioBuffer<float>& b, int channels = 2)
{
    float peak = 0.0f;
    for (int ch = 0; ch < std::min (channels, b.getNumChannels()); ++ch)
        peak = std::max (peak, b.getMagnitude (ch, 0, b.getNumSamples()));
    return peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

struct Biquad
{
    // The default coefficients pass the input through unchanged.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;
    // Transposed direct form II: y uses z1 from the previous sample, and both states are then
    // updated for the next one.
    double process (double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

/** The two K-weighting stages for a sample rate. */
inline void kWeighting (double fs, Biquad& shelf, Biquad& highPass)
{
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        // Bilinear pre-warp of the shelf frequency for this sample rate; the result depends on fs,
        // so the filters must be rebuilt for each rate.
        const double k = std::tan (juce::MathConstants<double>::pi * f0 / fs);
        // Linear gain of the shelf's top; about 1.585 for gainDb ≈ 4.
        const double vh = std::pow (10.0, gainDb / 20.0);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (juce::MathConstants<double>::pi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        // The numerator stays 1, −2, 1 without scaling, which puts both zeros at DC and removes it
        // entirely.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
    }
}

/** Integrated loudness in LUFS of the first two channels; -inf when shorter than one block or silent. */
inline double integratedLufs (const juce::AudioBuffer<float>& b, double fs)
{
    const int n = b.getNumSamples();
    const int channels = std::min (2, b.getNumChannels());
    // One step is 100 ms, so at 48 kHz step is 4800 samples and block is 19200.
    const int step = (int) std::lround (0.1 * fs);
    const int block = 4 * step;
    const double minusInf = -std::numeric_limits<double>::infinity();
    // Returns -inf with no channels, a rate too small for a step, or less than one 400 ms block.
    if (channels == 0 || step <= 0 || n < block)
        return minusInf;

    // Per-step sums of squares of the weighted signal, over all channels.
    const int steps = n / step;
    std::vector<double> stepEnergy ((size_t) steps, 0.0);
    for (int ch = 0; ch < channels; ++ch)
    {
        // Each channel gets fresh filter state, and that state carries across steps within the
        // channel so the filters run continuously.
        Biquad shelf, hp;
        kWeighting (fs, shelf, hp);
        const float* d = b.getReadPointer (ch);
        for (int s = 0; s < steps; ++s)
        {
            double acc = 0.0;
            for (int i = s * step; i < (s + 1) * step; ++i)
            {
                const double y = hp.process (shelf.process ((double) d[i]));
                acc += y * y;
            }
            // Channel energies are added together, so a two-channel buffer weighs both channels
            // equally.
            stepEnergy[(size_t) s] += acc;
        }
    }

    std::vector<double> blocks;
    // A block starts at every step, which gives the 75 % overlap; 10 steps make 7 blocks.
    for (int s = 0; s + 4 <= steps; ++s)
        blocks.push_back ((stepEnergy[(size_t) s] + stepEnergy[(size_t) s + 1] + stepEnergy[(size_t) s + 2]
                           + stepEnergy[(size_t) s + 3])
                          / (double) block);

    auto lufsOf = [] (double z) { return -0.691 + 10.0 * std::log10 (z); };
    auto gatedMean = [&] (double gateLufs) {
        double sum = 0.0;
        int count = 0;
        for (double z : blocks)
            if (z > 0.0 && lufsOf (z) > gateLufs)
            {
                sum += z;
                ++count;
            }
        // Returns 0 when no block passes the gate; the callers treat 0 as silence.
        return count > 0 ? sum / count : 0.0;
    };

    const double absMean = gatedMean (-70.0);
    if (absMean <= 0.0)
        return minusInf;
    // The relative gate sits 10 LU below the absolute-gated loudness: an absolute mean of -20 LUFS
    // gives a gate of -30 LUFS.
    const double relMean = gatedMean (lufsOf (absMean) - 10.0);
    return relMean > 0.0 ? lufsOf (relMean) : minusInf;
}
} // namespace kavrinrender
