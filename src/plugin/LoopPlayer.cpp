#include "plugin/LoopPlayer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

int auxIndexForRole (int role) noexcept
{
    // KICK, SNARE, OFFSNARE, CLAP, RIM, HAT, OPENHAT, PERC, SHAKER, TOM, IMPACT, CYMBALS
    static constexpr int table[12] = { 0, 1, 1, 1, 2, 3, 4, 5, 5, 5, 6, 6 };
    if (role >= 0 && role < 12)
        return table[role];
    return 7;
}

std::int32_t LoopPlayer::fadeLengthFor (double sampleRate) noexcept
{
    const auto samples = std::lround (0.005 * sampleRate);
    return (std::int32_t) std::clamp<long> (samples, 16, 1 << 24);
}

std::int32_t LoopPlayer::trimRampLengthFor (double sampleRate) noexcept
{
    const auto samples = std::lround (0.05 * sampleRate);
    return (std::int32_t) std::clamp<long> (samples, 16, 1 << 24);
}

void LoopPlayer::reset() noexcept
{
    ramps.fill ({});
    current = nullptr;
    fadingOut = nullptr;
    hazardLatest.store (nullptr);
    hazardCurrent.store (nullptr);
    hazardFading.store (nullptr);
    position = 0;
    frac = 0.0;
    rate = 1.0;
    fadePosition = 0;
    fadeFrac = 0.0;
    fadeRate = 1.0;
    fadeRemaining = 0;
    stopRemaining = 0;
    trimRampRemaining = 0;
    started = false;
}

float LoopPlayer::trimNowDb() const noexcept
{
    if (current == nullptr)
        return 0.0f;
    if (trimRampRemaining <= 0 || trimRampLength <= 0)
        return current->trimDb;
    const float left = (float) trimRampRemaining / (float) trimRampLength;
    return current->trimDb + (trimFromDb - current->trimDb) * left;
}

void LoopPlayer::switchTo (const zolt::LoopSet* next) noexcept
{
    const bool sounding = std::any_of (laneGain.begin(), laneGain.end(), [] (float g) { return g != 0.0f; })
                          || fadeRemaining > 0;
    const float from = current != nullptr ? trimNowDb() : (fadingOut != nullptr ? fadingOut->trimDb : 0.0f);
    if (started || fadeRemaining <= 0)
        beginFadeOut (current, position);
    current = next;
    trimRampRemaining = 0;
    if (next != nullptr && sounding && from != next->trimDb)
    {
        trimFromDb = from;
        trimRampRemaining = trimRampLength;
    }
}

void LoopPlayer::beginFadeOut (const zolt::LoopSet* s, std::int64_t p) noexcept
{
    const bool audible = std::any_of (laneGain.begin(), laneGain.end(), [] (float g) { return g != 0.0f; });
    if (audible)
    {
        fadingOut = s;
        fadePosition = p;
        fadeFrac = frac;
        fadeRate = rate;
        fadeGains = laneGain;
        hazardFading.store (s);
        fadeRemaining = s != nullptr ? fadeLength : 0;
    }
    else
    {
        fadingOut = nullptr;
        hazardFading.store (nullptr);
        fadeRemaining = 0;
    }
    started = false;
    ramps.fill ({});
    laneGain.fill (0.0f);
}

namespace
{
/** The lane's audio when it covers the whole loop; null otherwise (the lane is then silent). */
const zolt::RenderedLane* playableLane (const zolt::LoopSet& set, size_t index) noexcept
{
    const auto* lane = set.lanes[index].get();
    if (lane == nullptr || lane->audio.getNumChannels() < 1 || lane->audio.getNumSamples() < set.lengthSamples)
        return nullptr;
    return lane;
}

const float* rightChannel (const zolt::RenderedLane& lane) noexcept
{
    return lane.audio.getReadPointer (lane.audio.getNumChannels() > 1 ? 1 : 0);
}

std::int64_t wrapPosition (std::int64_t p, std::int64_t length) noexcept
{
    if (p >= 0 && p < length)
        return p;
    return ((p % length) + length) % length;
}

/** Reads n samples of a loop of the given length from position + frac on, rate samples per
    output sample, linearly interpolated, times gain(j), added to the outputs. */
template <typename Gain>
void addVarispeed (const float* srcL, const float* srcR, std::int64_t length, std::int64_t position, double frac,
                   double rate, Gain gain, float* outL, float* outR, const LoopPlayer::AuxPair* aux, int n) noexcept
{
    for (int j = 0; j < n; ++j)
    {
        const double p = frac + (double) j * rate;
        const auto whole = (std::int64_t) p;
        const float f = (float) (p - (double) whole);
        auto k = position + whole;
        if (k >= length)
            k %= length;
        const auto k1 = k + 1 == length ? 0 : k + 1;
        const float g = gain (j);
        const float l = g * (srcL[k] + f * (srcL[k1] - srcL[k]));
        const float r = g * (srcR[k] + f * (srcR[k1] - srcR[k]));
        outL[j] += l;
        outR[j] += r;
        if (aux != nullptr)
        {
            aux->left[j] += l;
            aux->right[j] += r;
        }
    }
}

/** Moves position and frac on by n output samples at rate. */
void advance (std::int64_t& position, double& frac, double rate, int n, std::int64_t length) noexcept
{
    const double total = frac + (double) n * rate;
    const auto whole = (std::int64_t) std::floor (total);
    frac = total - (double) whole;
    position = wrapPosition (position + whole, length);
}
} // namespace

void LoopPlayer::processChunk (const LaneControls& controls, float masterDb, float* mainLeft, float* mainRight,
                               const std::array<AuxPair, kNumAuxBuses>& aux, int auxCount, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;
    numSamples = std::min (numSamples, (int) rampBuffer.size());
    const auto auxFor = [&] (const zolt::RenderedLane& lane) -> const AuxPair* {
        const int index = auxIndexForRole ((int) lane.role);
        if (index < auxCount && aux[(size_t) index].left != nullptr && aux[(size_t) index].right != nullptr)
            return &aux[(size_t) index];
        return nullptr;
    };

    // The tail of the set that is being replaced: a linear fade of the frozen lane gains. Its
    // weight after j samples, (fadeRemaining - j - 1) / fadeLength, and the weight of the lanes
    // ramping in from silence, (j + 1) / fadeLength, add up to exactly 1 at every sample, so
    // the same material crossfaded into itself neither swells nor steps at the end.
    if (fadeRemaining > 0 && fadingOut != nullptr && fadingOut->lengthSamples > 0)
    {
        const auto length = fadingOut->lengthSamples;
        const float g = dbToGain (fadingOut->trimDb + masterDb);
        const int m = std::min ((int) fadeRemaining, numSamples);
        fadePosition = wrapPosition (fadePosition, length);
        const bool varispeed = fadeRate != 1.0 || fadeFrac != 0.0;
        const auto lanes = std::min (fadingOut->lanes.size(), (size_t) kMaxLiveLanes);
        for (size_t i = 0; i < lanes; ++i)
        {
            const auto* lane = playableLane (*fadingOut, i);
            if (lane == nullptr)
                continue;
            const float d = fadeGains[i] * g;
            if (d == 0.0f)
                continue;
            const float* srcL = lane->audio.getReadPointer (0);
            const float* srcR = rightChannel (*lane);
            const auto* auxPair = auxFor (*lane);
            if (varispeed)
            {
                const auto remaining = fadeRemaining;
                const auto fl = (float) fadeLength;
                addVarispeed (srcL, srcR, length, fadePosition, fadeFrac, fadeRate,
                              [=] (int j) { return (float) (remaining - j - 1) * d / fl; }, mainLeft, mainRight, auxPair, m);
                continue;
            }
            auto k = fadePosition;
            for (int j = 0; j < m; ++j)
            {
                const float w = (float) (fadeRemaining - j - 1) * d / (float) fadeLength;
                const float l = w * srcL[k];
                const float r = w * srcR[k];
                mainLeft[j] += l;
                mainRight[j] += r;
                if (auxPair != nullptr)
                {
                    auxPair->left[j] += l;
                    auxPair->right[j] += r;
                }
                if (++k == length)
                    k = 0;
            }
        }
        if (varispeed)
            advance (fadePosition, fadeFrac, fadeRate, m, length);
        else
            fadePosition = (fadePosition + m) % length;
        const auto before = fadeRemaining;
        fadeRemaining -= m;
        if (m >= before)
        {
            fadeRemaining = 0;
            fadingOut = nullptr;
            hazardFading.store (nullptr);
            fadeGains.fill (0.0f);
        }
    }
    else if (fadeRemaining > 0)
    {
        // Nothing audible to fade (no set, or a set without length): let the fade run out.
        fadeRemaining = std::max (0, fadeRemaining - numSamples);
        if (fadeRemaining == 0)
        {
            fadingOut = nullptr;
            hazardFading.store (nullptr);
            fadeGains.fill (0.0f);
        }
    }

    if (current == nullptr || current->lengthSamples <= 0)
    {
        if (stopRemaining > 0)
            stopRemaining = std::max (0, stopRemaining - numSamples);
        return;
    }

    const auto length = current->lengthSamples;
    const auto lanes = std::min (current->lanes.size(), (size_t) kMaxLiveLanes);
    position = wrapPosition (position, length);

    bool anySolo = false;
    for (size_t i = 0; i < lanes; ++i)
        anySolo = anySolo || controls[i].solo.load (std::memory_order_relaxed);

    if (trimRampRemaining > 0)
        trimRampRemaining = std::max (0, trimRampRemaining - numSamples);
    const float g = dbToGain (trimNowDb() + masterDb);
    const bool varispeed = rate != 1.0 || frac != 0.0;
    float* gains = rampBuffer.data();

    for (size_t i = 0; i < lanes; ++i)
    {
        auto& ramp = ramps[i];
        const auto* lane = playableLane (*current, i);
        if (lane == nullptr)
        {
            ramp = {};
            laneGain[i] = 0.0f;
            continue;
        }

        const auto& control = controls[i];
        float target = 0.0f;
        if (stopRemaining <= 0 && ! control.mute.load (std::memory_order_relaxed)
            && ! (anySolo && ! control.solo.load (std::memory_order_relaxed)))
            target = dbToGain (control.gainDb.load (std::memory_order_relaxed)) * g;

        if (target != ramp.target)
        {
            ramp.target = target;
            ramp.step = (target - ramp.current) / (float) fadeLength;
            ramp.remaining = fadeLength;
        }

        if (target == 0.0f && ramp.current == 0.0f && ramp.remaining == 0)
        {
            laneGain[i] = 0.0f;
            continue;
        }

        for (int j = 0; j < numSamples; ++j)
        {
            if (ramp.remaining == 0)
            {
                std::fill (gains + j, gains + numSamples, ramp.current);
                break;
            }
            if (ramp.remaining == 1)
            {
                ramp.current = ramp.target;
                ramp.remaining = 0;
            }
            else
            {
                ramp.current += ramp.step;
                --ramp.remaining;
            }
            gains[j] = ramp.current;
        }

        laneGain[i] = g > 0.0f ? ramp.current / g : 0.0f;

        const float* srcL = lane->audio.getReadPointer (0);
        const float* srcR = rightChannel (*lane);
        const auto* auxPair = auxFor (*lane);
        if (varispeed)
        {
            addVarispeed (srcL, srcR, length, position, frac, rate, [gains] (int j) { return gains[j]; }, mainLeft,
                          mainRight, auxPair, numSamples);
            continue;
        }
        auto k = position;
        int j = 0;
        while (j < numSamples)
        {
            const int segment = (int) std::min<std::int64_t> (numSamples - j, length - k);
            juce::FloatVectorOperations::addWithMultiply (mainLeft + j, srcL + k, gains + j, segment);
            juce::FloatVectorOperations::addWithMultiply (mainRight + j, srcR + k, gains + j, segment);
            if (auxPair != nullptr)
            {
                juce::FloatVectorOperations::addWithMultiply (auxPair->left + j, srcL + k, gains + j, segment);
                juce::FloatVectorOperations::addWithMultiply (auxPair->right + j, srcR + k, gains + j, segment);
            }
            j += segment;
            k += segment;
            if (k >= length)
                k = 0;
        }
    }

    if (varispeed)
        advance (position, frac, rate, numSamples, length);
    else
        position = (position + numSamples) % length;
    started = true;
    if (stopRemaining > 0)
        stopRemaining = std::max (0, stopRemaining - numSamples);
}
