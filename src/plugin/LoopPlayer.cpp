/*
 * Mixes the current LoopSet's lanes into the main outputs and into per-role aux pairs. Each lane's
 * gain ramps toward a target set by mute, solo and gain. A switch of sets freezes the outgoing
 * set's lane gains into a linear fade, and fades still running move into older slots. A ramp also
 * carries the trim between the two sets' trimDb values. Lanes are read either sample by sample or,
 * at a fractional position or rate other than one, by linear interpolation. Atomic hazard slots
 * mirror each set the player reads, and holds() checks a set against all of them.
 */
#include "plugin/LoopPlayer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

// Roles sharing a table value share an aux pair; any role outside the twelve listed goes to 7.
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
    // At 48 kHz this is 240 samples, clamped to between 16 and 2^24.
    const auto samples = std::lround (0.005 * sampleRate);
    return (std::int32_t) std::clamp<long> (samples, 16, 1 << 24);
}

std::int32_t LoopPlayer::trimRampLengthFor (double sampleRate) noexcept
{
    // At 48 kHz this is 2400 samples, with the same clamp as the fade.
    const auto samples = std::lround (0.05 * sampleRate);
    return (std::int32_t) std::clamp<long> (samples, 16, 1 << 24);
}

void LoopPlayer::reset() noexcept
{
    ramps.fill ({});
    current = nullptr;
    fadingOut = nullptr;
    // The hazard slots are emptied as well, so holds() afterwards reports no set.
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
    clearFades();
}

void LoopPlayer::clearFades() noexcept
{
    fadingOut = nullptr;
    hazardFading.store (nullptr);
    fadeRemaining = 0;
    fadeGains.fill (0.0f);
    for (size_t k = 0; k < olderFades.size(); ++k)
    {
        olderFades[k] = {};
        hazardOlder[k].store (nullptr);
    }
}

bool LoopPlayer::fading() const noexcept
{
    if (fadeRemaining > 0)
        return true;
    return std::any_of (olderFades.begin(), olderFades.end(), [] (const OlderFade& f) { return f.remaining > 0; });
}

bool LoopPlayer::holds (const zolt::LoopSet* p) const noexcept
{
    if (p == nullptr)
        return false;
    if (p == hazardLatest.load() || p == hazardCurrent.load() || p == hazardFading.load())
        return true;
    return std::any_of (hazardOlder.begin(), hazardOlder.end(), [p] (const auto& h) { return h.load() == p; });
}

// The trim moves linearly from trimFromDb to the current trimDb. From -6 to -2 with half the ramp
// left, this gives -2 + (-4) × 0.5 = -4 dB.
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
    // Both whether anything sounds and the trim level are taken before beginFadeOut zeroes
    // laneGain and current is replaced.
    const bool sounding = std::any_of (laneGain.begin(), laneGain.end(), [] (float g) { return g != 0.0f; })
                          || fadeRemaining > 0;
    const float from = current != nullptr ? trimNowDb() : (fadingOut != nullptr ? fadingOut->trimDb : 0.0f);
    // If the current set has not played a block yet while a fade is running, the running fade is
    // left as it is. Two switches before a block therefore do not replace an audible fade with a
    // silent one.
    if (started || fadeRemaining <= 0)
        beginFadeOut (current, position);
    current = next;
    trimRampRemaining = 0;
    // The trim ramps only when something is sounding and the trims differ; otherwise the new trim
    // applies at once.
    if (next != nullptr && sounding && from != next->trimDb)
    {
        trimFromDb = from;
        trimRampRemaining = trimRampLength;
    }
}

void LoopPlayer::alignFadesWithCurrent() noexcept
{
    // A fade begins with the rate of the block before the switch, while the grid lock may set
    // another one for current in the same block (or in a later block of the fade). Only a set
    // on the same clock can share lanes with current; others keep their own bridging rate.
    if (current == nullptr)
        return;
    const auto sameClock = [this] (const zolt::LoopSet* s) {
        return s != nullptr && s->bpm == current->bpm && s->sampleRate == current->sampleRate;
    };
    if (fadeRemaining > 0 && sameClock (fadingOut))
        fadeRate = rate;
    for (auto& f : olderFades)
        if (f.remaining > 0 && sameClock (f.set))
            f.rate = rate;
}

void LoopPlayer::beginFadeOut (const zolt::LoopSet* s, std::int64_t p) noexcept
{
    const bool audible = std::any_of (laneGain.begin(), laneGain.end(), [] (float g) { return g != 0.0f; });
    // With no lane audible, no fade starts and the main fade slot is emptied.
    if (audible && fadingOut != nullptr && fadeRemaining > 0)
    {
        // The fade running now goes on in a slot of its own (the quietest one's, when all
        // are taken); its set is held there before the main slot lets it go.
        size_t slot = 0;
        for (size_t k = 1; k < olderFades.size(); ++k)
            if (olderFades[k].remaining < olderFades[slot].remaining)
                slot = k;
        hazardOlder[slot].store (fadingOut);
        olderFades[slot] = { fadingOut, fadePosition, fadeFrac, fadeRate, fadeRemaining, fadeGains };
    }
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
    // The new set starts from zeroed ramps and gains, so its lanes ramp in from silence while the
    // old set fades out.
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
    // A lane shorter than the loop would be read past its end, so it is treated as silent.
    if (lane == nullptr || lane->audio.getNumChannels() < 1 || lane->audio.getNumSamples() < set.lengthSamples)
        return nullptr;
    return lane;
}

const float* rightChannel (const zolt::RenderedLane& lane) noexcept
{
    // A mono lane feeds its one channel to both sides.
    return lane.audio.getReadPointer (lane.audio.getNumChannels() > 1 ? 1 : 0);
}

std::int64_t wrapPosition (std::int64_t p, std::int64_t length) noexcept
{
    if (p >= 0 && p < length)
        return p;
    // Negative positions also wrap: p = -3 with a length of 10 gives 7.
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
        // With position 100, frac 0.25 and rate 1.5, sample j = 2 reads at 3.25, so k = 103, f =
        // 0.25, and k1 wraps to 0 at the loop end.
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
    double total = frac + (double) n * rate;
    // Snapping to the nearest whole number keeps a total like 511.9999999999 from leaving a frac
    // just under 1; it becomes 512 with frac 0.
    if (const double nearest = std::round (total); std::abs (total - nearest) < 1.0e-9)
        total = nearest; // a block read a whole number of samples faster ends on a sample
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
    // Samples beyond the ramp buffer are not written this call.
    numSamples = std::min (numSamples, (int) rampBuffer.size());
    const auto auxFor = [&] (const zolt::RenderedLane& lane) -> const AuxPair* {
        const int index = auxIndexForRole ((int) lane.role);
        // An aux index at or beyond auxCount, or a pair with a null side, sends the lane to the
        // main outputs only.
        if (index < auxCount && aux[(size_t) index].left != nullptr && aux[(size_t) index].right != nullptr)
            return &aux[(size_t) index];
        return nullptr;
    };

    // The tail of a set that is being replaced: a linear fade of the frozen lane gains. Its
    // weight after j samples, (remaining - j - 1) / fadeLength, and the weight of the lanes
    // ramping in from silence, (j + 1) / fadeLength, add up to exactly 1 at every sample, so
    // the same material crossfaded into itself neither swells nor steps at the end. Fades
    // that overlap each run on to silence, and the newest one owns the main slot.
    const auto addFade = [&] (const zolt::LoopSet* set, std::int64_t& fadeAt, double& fadeAtFrac, double fadeAtRate,
                              std::int32_t& remaining, const std::array<float, kMaxLiveLanes>& gainsAtFade) {
        // A fade covers at most its remaining samples in this chunk and adds nothing after that.
        const int m = std::min ((int) remaining, numSamples);
        if (set != nullptr && set->lengthSamples > 0)
        {
            const auto length = set->lengthSamples;
            // Each fade applies its own set's trim to the frozen lane gains, which is why laneGain
            // is kept without the trim.
            const float g = dbToGain (set->trimDb + masterDb);
            fadeAt = wrapPosition (fadeAt, length);
            const bool varispeed = fadeAtRate != 1.0 || fadeAtFrac != 0.0;
            const auto lanes = std::min (set->lanes.size(), (size_t) kMaxLiveLanes);
            for (size_t i = 0; i < lanes; ++i)
            {
                const auto* lane = playableLane (*set, i);
                if (lane == nullptr)
                    continue;
                const float d = gainsAtFade[i] * g;
                if (d == 0.0f)
                    continue;
                const float* srcL = lane->audio.getReadPointer (0);
                const float* srcR = rightChannel (*lane);
                const auto* auxPair = auxFor (*lane);
                const auto left = remaining;
                const auto fl = (float) fadeLength;
                if (varispeed)
                {
                    addVarispeed (srcL, srcR, length, fadeAt, fadeAtFrac, fadeAtRate,
                                  [=] (int j) { return (float) (left - j - 1) * d / fl; }, mainLeft, mainRight, auxPair, m);
                    continue;
                }
                auto k = fadeAt;
                for (int j = 0; j < m; ++j)
                {
                    const float w = (float) (left - j - 1) * d / fl;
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
                advance (fadeAt, fadeAtFrac, fadeAtRate, m, length);
            else
                fadeAt = (fadeAt + m) % length;
        }
        // At zero the lambda returns false, and the caller then clears the slot and its hazard.
        remaining = std::max (0, remaining - m);
        return remaining > 0;
    };

    for (size_t k = 0; k < olderFades.size(); ++k)
    {
        auto& f = olderFades[k];
        if (f.remaining > 0 && ! addFade (f.set, f.position, f.frac, f.rate, f.remaining, f.gains))
        {
            f = {};
            hazardOlder[k].store (nullptr);
        }
    }
    if (fadeRemaining > 0 && ! addFade (fadingOut, fadePosition, fadeFrac, fadeRate, fadeRemaining, fadeGains))
    {
        fadingOut = nullptr;
        hazardFading.store (nullptr);
        fadeGains.fill (0.0f);
    }

    // Without a current set only the stop countdown advances; any fades above have still been
    // mixed.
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
    // If any lane is soloed, every lane that is not soloed gets a target of zero.
    for (size_t i = 0; i < lanes; ++i)
        anySolo = anySolo || controls[i].solo.load (std::memory_order_relaxed);

    // g is a single value per chunk, and a change in it moves the lane targets, which the ramps
    // then follow over fadeLength.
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
        // The target is zero while a stop is counting down, while the lane is muted, or while
        // another lane is soloed and this one is not.
        if (stopRemaining <= 0 && ! control.mute.load (std::memory_order_relaxed)
            && ! (anySolo && ! control.solo.load (std::memory_order_relaxed)))
            target = dbToGain (control.gainDb.load (std::memory_order_relaxed)) * g;

        if (target != ramp.target)
        {
            ramp.target = target;
            // The step is measured from the present value, so the ramp reaches the new target in
            // exactly fadeLength samples even when it was retargeted mid-ramp.
            ramp.step = (target - ramp.current) / (float) fadeLength;
            ramp.remaining = fadeLength;
        }

        // A lane that is silent and settled is skipped entirely.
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
            // The last step writes the exact target so that rounding in the repeated adds does not
            // leave a small residue.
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

        // The gain is stored without g, so a later fade can reapply the trim and master level of
        // its own set; the g > 0 check avoids dividing by zero.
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
            // The copy runs in segments up to the loop end. With length 1000, position 900 and 256
            // samples, this gives a segment of 100 and then one of 156 from 0.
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
    // Once a block has played, the next switchTo starts a fade from this set.
    started = true;
    if (stopRemaining > 0)
        stopRemaining = std::max (0, stopRemaining - numSamples);
}
