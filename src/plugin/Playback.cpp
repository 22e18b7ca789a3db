/*
 * Runs one audio block: process resolves the tempo, picks up the newest published set under the
 * player's hazard slot, then either follows the host's bar grid, plays freely or fades out on
 * stop, and mixes in chunks no longer than the player's ramp buffer. The order matters:
 * pickUpNewestSet must run before pl.current is read, and alignFadesWithCurrent must run after the
 * block's rate is set and before mixing. wasPlaying, hostLocked and lastHostBpm carry what
 * happened in earlier blocks into the next one.
 */
#include "plugin/Playback.h"

#include <algorithm>
#include <cmath>

double Playback::bridgeRate (const zolt::LoopSet& set, double tempoNow, double outputRate) noexcept
{
    // A missing or non-positive bpm or sample rate counts as a match, so it never produces a
    // ratio. For example, a set made at 120 bpm played at a host tempo of 90 with matching rates
    // gives r = 90 / 120 = 0.75.
    const bool sameTempo = ! (set.bpm > 0.0) || std::abs (tempoNow - set.bpm) < 0.001;
    const bool sameRate = ! (set.sampleRate > 0.0) || ! (outputRate > 0.0) || std::abs (set.sampleRate - outputRate) < 0.5;
    if (sameTempo && sameRate)
        return 1.0;
    const double r = (sameTempo ? 1.0 : tempoNow / set.bpm) * (sameRate ? 1.0 : set.sampleRate / outputRate);
    // A zero or non-finite ratio falls back to 1 rather than stalling or racing the read position.
    return std::isfinite (r) ? std::clamp (r, 0.25, 4.0) : 1.0;
}

HostTransport HostClock::follow (const HostTransport& report, bool reported, std::int64_t timelineSamples,
                                 bool timelineKnown, int numSamples, double sampleRate) noexcept
{
    HostTransport t;
    if (reported)
    {
        t = report;
        // Derives a musical position from the sample timeline at a constant tempo: 96000 samples
        // at 48000 Hz and 120 bpm give 2 s × 2 beats/s = 4 beats.
        if (! t.ppqKnown && timelineKnown && t.bpm > 0.0 && sampleRate > 0.0)
        {
            t.ppqKnown = true;
            t.ppq = (double) timelineSamples / sampleRate * t.bpm / 60.0;
        }
        last = t;
        known = true;
        since = 0;
    }
    else if (known)
    {
        t = last;
        // since counts the samples after the last report, so the carried position lands at the
        // start of this block; when stopped, the position is held.
        if (t.playing && t.ppqKnown && t.bpm > 0.0 && sampleRate > 0.0)
            t.ppq += (double) since / sampleRate * t.bpm / 60.0;
    }
    // A negative block size is treated as 0 so since never goes backwards.
    since += std::max (0, numSamples);
    return t;
}

double Playback::tempoFor (const HostTransport& transport, double intBpm) noexcept
{
    // Only a positive, finite host tempo is remembered, so intBpm is used only until the host has
    // reported a tempo once.
    if (transport.bpm > 0.0 && std::isfinite (transport.bpm))
        lastHostBpm = transport.bpm;
    const double t = lastHostBpm > 0.0 ? lastHostBpm : intBpm;
    return std::isfinite (t) ? std::clamp (t, kMinTempo, kMaxTempo) : 120.0;
}

const zolt::LoopSet* Playback::protectPublished() noexcept
{
    const zolt::LoopSet* p = nullptr;
    // The set is re-read after it is written to the hazard slot; if it is still published, the
    // message thread saw the slot before it could free the set, otherwise the read is retried.
    do
    {
        p = s.publishedSet.load();
        s.player.hazardLatest.store (p);
    } while (s.publishedSet.load() != p);
    return p;
}

void Playback::pickUpNewestSet (double tempoNow, double outputRate) noexcept
{
    auto& pl = s.player;
    // The playing set is announced again before the new one is protected, so it stays held through
    // the switch.
    pl.hazardCurrent.store (pl.current);
    const auto* p = protectPublished();

    if (p == pl.current)
        return;

    // The new set starts at the same musical time as the old one was at: the same sample
    // when both were made for the same tempo and rate (wrapped at the new length).
    const auto* old = pl.current;
    // Keeps the same musical time across the switch: at 24000 samples of a 120 bpm set (1 beat at
    // 48 kHz), a 100 bpm set at 48 kHz starts at 24000 × 1.2 = 28800, which is also 1 beat.
    double at = (double) pl.position + pl.frac;
    if (old != nullptr && p != nullptr && old->bpm > 0.0 && p->bpm > 0.0 && old->sampleRate > 0.0 && p->sampleRate > 0.0)
        at *= (p->sampleRate / old->sampleRate) * (old->bpm / p->bpm);

    pl.switchTo (p);
    if (p == nullptr || p->lengthSamples <= 0)
        return;
    const auto length = p->lengthSamples;
    if (bridgeRate (*p, tempoNow, outputRate) == 1.0)
    {
        // Played as rendered: whole samples (its lanes rise from silence, so rounding is unheard).
        auto whole = std::llround (at);
        // Taking the modulo twice wraps negative values into 0 ... length-1 as well.
        pl.position = whole >= length || whole < 0 ? ((whole % length) + length) % length : whole;
        pl.frac = 0.0;
        pl.rate = 1.0;
        return;
    }
    // Negative positions start at 0; the min guards against a wrapped value that rounds up to
    // length.
    const double wrapped = std::fmod (std::max (0.0, at), (double) length);
    pl.position = std::min<std::int64_t> ((std::int64_t) wrapped, length - 1);
    pl.frac = wrapped - (double) pl.position;
}

void Playback::followHostGrid (const zolt::LoopSet& set, double ppq, double r, double outputRate, int numSamples) noexcept
{
    auto& pl = s.player;
    const auto length = set.lengthSamples;
    // One bar counts as 4 beats, so a 2-bar loop at ppq 9 has phase 1 and lands at exact = length
    // / 8.
    const double loopBeats = (double) set.bars * 4.0;
    double exact = 0.0;
    if (loopBeats > 0.0 && length > 0)
    {
        double ph = std::fmod (ppq, loopBeats);
        if (ph < 0.0)
            ph += loopBeats;
        exact = (double) length * (ph / loopBeats);
        // Guards against fmod rounding that yields a phase equal to loopBeats.
        if (exact >= (double) length)
            exact -= (double) length;
    }
    s.restartRequested.store (false);
    // Small corrections are only allowed when the previous block was already playing against the
    // host grid.
    const bool locked = wasPlaying && hostLocked;

    if (r == 1.0 && pl.frac == 0.0)
    {
        // Played as rendered: whole samples. The loop is a whole number of samples, the
        // host's bar a fraction more or less, so the position drifts by up to half a sample a
        // loop; it is kept within half a sample of the grid by reading one block a sample
        // faster or slower (interpolated), and only a jump beyond 2 ms is crossfaded.
        std::int64_t target = std::llround (exact);
        if (length > 0 && target >= length)
            target -= length;
        bool resync = true;
        double error = 0.0;
        if (locked)
        {
            resync = false;
            if (length > 0)
            {
                // Wrapping the error into ±half a loop keeps a position just past the wrap from
                // counting as a whole loop off.
                error = exact - (double) (pl.position % length);
                if (error > 0.5 * (double) length)
                    error -= (double) length;
                else if (error < -0.5 * (double) length)
                    error += (double) length;
                // 2 ms is 96 samples at 48 kHz; only a larger error causes a jump.
                if (std::abs (error) > 0.002 * outputRate)
                    resync = true;
            }
        }
        if (resync)
        {
            const auto newPos = length > 0 ? ((target % length) + length) % length : target;
            if (newPos != pl.position)
            {
                // A fade is only started when something has sounded, so the first block starts
                // straight at the target.
                if (pl.started)
                    pl.beginFadeOut (&set, pl.position);
                pl.position = newPos;
            }
            pl.rate = 1.0;
            return;
        }
        pl.rate = 1.0;
        if (std::abs (error) > 0.5 && numSamples >= 16)
        {
            // At most one sample of correction per 64 output samples: for a 512-sample block with
            // an error of 3.4, most is 8, shift is 3 and the rate is 1 + 3/512.
            const auto most = std::max<std::int64_t> (1, numSamples / 64);
            const auto shift = std::clamp<std::int64_t> (std::llround (error), -most, most);
            pl.rate = 1.0 + (double) shift / (double) numSamples;
        }
        return;
    }

    // Bridging: the set was made for another tempo or rate. The read position follows the
    // grid at every block: the rate for this block lands it on the grid at the block's end;
    // a jump of the host's position (or the first block) starts at the grid with a crossfade.
    if (length <= 0)
        return;
    double error = exact - ((double) pl.position + pl.frac);
    if (error > 0.5 * (double) length)
        error -= (double) length;
    else if (error < -0.5 * (double) length)
        error += (double) length;

    // Once the tempo matches again and the read is within half a sample of the grid, it snaps back
    // to whole samples.
    if (r == 1.0 && std::abs (error) <= 0.5)
    {
        // Back at the set's own tempo: whole samples again.
        auto whole = std::llround (exact);
        pl.position = whole >= length ? whole - length : whole;
        pl.frac = 0.0;
        pl.rate = 1.0;
        return;
    }

    // error is measured in set samples, so 2 ms of output is scaled by r.
    const double tolerance = 0.002 * outputRate * r;
    if (! locked || ! pl.started || std::abs (error) > tolerance)
    {
        if (pl.started)
            pl.beginFadeOut (&set, pl.position);
        pl.position = std::min<std::int64_t> ((std::int64_t) exact, length - 1);
        pl.frac = exact - (double) pl.position;
        pl.rate = r;
        return;
    }
    // Chooses the rate that closes the error by the block's end: for r 0.75, an error of 10 and
    // 500 samples it is 0.77. The result is clamped to half or double of r.
    pl.rate = std::clamp (r + error / (double) std::max (1, numSamples), 0.5 * r, 2.0 * r);
}

void Playback::mix (float masterDb, BlockOutputs& out, int auxCount) noexcept
{
    auto& pl = s.player;
    // processChunk takes at most the ramp buffer's length, so longer blocks are split.
    const int chunk = (int) pl.rampBuffer.size();
    for (int offset = 0; offset < out.numSamples; offset += chunk)
    {
        const int n = std::min (chunk, out.numSamples - offset);
        std::array<LoopPlayer::AuxPair, kNumAuxBuses> auxAt {};
        // Aux buses without a buffer keep null pointers and are skipped by the player.
        for (int k = 0; k < auxCount; ++k)
            if (out.aux[(size_t) k].left != nullptr)
                auxAt[(size_t) k] = { out.aux[(size_t) k].left + offset, out.aux[(size_t) k].right + offset };
        pl.processChunk (s.laneControls, masterDb, out.left + offset, out.right + offset, auxAt, auxCount, n);
    }
}

void Playback::silence() noexcept
{
    auto& pl = s.player;
    wasPlaying = false;
    s.playhead.store (0.0);
    pl.clearFades();
    pl.stopRemaining = 0;
}

bool Playback::process (const HostTransport& t, double intBpm, float masterDb, BlockOutputs& out) noexcept
{
    auto& pl = s.player;
    const double tempoNow = tempoFor (t, intBpm);
    const bool tempoKnown = t.ppqKnown || lastHostBpm > 0.0;
    s.tempo.store (tempoNow);
    s.hostPlaying.store (t.playing && tempoKnown);

    // This returns before any set is picked up, so the hazard slots keep what they held.
    if (pl.rampBuffer.empty() || out.left == nullptr || out.right == nullptr)
        return false; // not prepared, or nowhere to play

    const double outputRate = s.sampleRate.load();
    pickUpNewestSet (tempoNow, outputRate);
    const zolt::LoopSet* const playing = pl.current;

    if (playing == nullptr)
    {
        // The set was withdrawn while a fade runs on: its tail is mixed to the main pair only
        // (auxCount 0).
        if (pl.fading())
        {
            mix (masterDb, out, 0);
            return false;
        }
        silence();
        return false;
    }

    const auto length = playing->lengthSamples;
    const double r = bridgeRate (*playing, tempoNow, outputRate);
    bool stopping = false;
    if (t.ppqKnown && t.playing && lastHostBpm > 0.0)
    {
        followHostGrid (*playing, t.ppq, r, outputRate, out.numSamples);
        hostLocked = true;
        wasPlaying = true;
    }
    else if (t.playing || s.autoPlay.load())
    {
        // Free play.
        if (hostLocked && (pl.started || pl.fadeRemaining <= 0))
            pl.beginFadeOut (playing, pl.position);
        // exchange consumes the restart request, so it acts only once.
        if (s.restartRequested.exchange (false) && (pl.position != 0 || pl.frac != 0.0))
        {
            if (pl.started)
                pl.beginFadeOut (playing, pl.position);
            pl.position = 0;
            pl.frac = 0.0;
        }
        pl.rate = r;
        hostLocked = false;
        wasPlaying = true;
    }
    else
    {
        // Stopped: fade to silence, then idle.
        if (wasPlaying && pl.stopRemaining <= 0)
            pl.stopRemaining = pl.fadeLength;
        // After the stop fade has run out, later stopped blocks return at once without mixing.
        if (pl.stopRemaining <= 0)
        {
            wasPlaying = false;
            s.playhead.store (0.0);
            hostLocked = false;
            return false;
        }
        hostLocked = false;
        stopping = true;
        wasPlaying = true;
    }

    pl.alignFadesWithCurrent();
    mix (masterDb, out, out.auxCount);
    // Publishes the playhead as a fraction of the loop, 0 ... 1.
    s.playhead.store (length > 0 ? ((double) pl.position + pl.frac) / (double) length : 0.0);

    // The stop fade ended within this block, so any fades still running are dropped and the next
    // block goes idle.
    if (stopping && pl.stopRemaining <= 0)
    {
        wasPlaying = false;
        pl.clearFades();
        pl.stopRemaining = 0;
    }
    return true;
}
