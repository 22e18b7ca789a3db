// Clicks a host can provoke, measured on the real processor's output: the largest
// step from one sample to the next, across blocks, against the material's own.
// Crossfades in quick succession, effect switches, the room at stop and start,
// a re-prepare while playing.

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using plugintest::Harness;
using plugintest::makeSet;
using plugintest::setParam;

namespace
{
constexpr std::int64_t kFourBars = 384000; // 4 bars at 120 BPM and 48 kHz

/** The largest step between neighbouring samples of channel 0 over every block it is shown. */
struct StepMeter
{
    float worst = 0.0f;
    float last = 0.0f;
    bool any = false;

    void add (const juce::AudioBuffer<float>& b)
    {
        for (int t = 0; t < b.getNumSamples(); ++t)
        {
            const float v = b.getSample (0, t);
            if (any)
                worst = std::max (worst, std::abs (v - last));
            last = v;
            any = true;
        }
    }
};

class Glitch : public ::testing::Test
{
protected:
    void SetUp() override { plugintest::removeLibrary(); }

    static std::shared_ptr<const zolt::LoopSet> dcSet (float value = 0.25f)
    {
        return makeSet ({ zolt::KICK, zolt::HAT }, kFourBars, [value] (int, std::int64_t) { return value; });
    }

    /** A 220 Hz tone at 0.25 per lane (its own largest step: about 0.0144 for the pair). */
    static std::shared_ptr<const zolt::LoopSet> toneSet()
    {
        return makeSet ({ zolt::KICK, zolt::HAT }, kFourBars, [] (int, std::int64_t t) {
            return 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) t / 48000.0);
        });
    }

    static float ownStep (const zolt::LoopSet& set)
    {
        float worst = 0.0f;
        const auto* l = set.lanes[0]->audio.getReadPointer (0);
        for (std::int64_t t = 1; t < set.lengthSamples; ++t)
            worst = std::max (worst, std::abs (l[t] - l[t - 1]));
        return worst * (float) set.lanes.size();
    }
};
} // namespace

TEST_F (Glitch, CrossfadesInQuickSuccessionNeverCutEachOther)
{
    // A DC loop crossfaded into itself stays level: any cut fade shows as a step.
    enum Event
    {
        newSet,
        jump
    };
    struct Case
    {
        Event first, second;
        int blocksApart;
    };
    for (int block : { 16, 32, 64, 128 })
        for (const auto& c : { Case { newSet, jump, 1 }, Case { newSet, newSet, 1 }, Case { jump, jump, 1 },
                               Case { jump, newSet, 1 }, Case { newSet, newSet, 0 } })
        {
            Harness h (48000.0, block);
            h.publish (dcSet());
            h.head.playing = true;
            h.process (2048 / block);
            StepMeter steps;
            steps.add (h.buffer);
            const auto happen = [&] (Event e) {
                if (e == newSet)
                    h.publish (dcSet());
                else
                    h.head.ppq += 1.0;
            };
            // Then a run of them, one every block, as a host scrubbing or looping tightly.
            happen (c.first);
            for (int b = 0; b < c.blocksApart; ++b)
            {
                h.process();
                steps.add (h.buffer);
            }
            happen (c.second);
            for (int b = 0; b < 12; ++b)
            {
                happen (b % 2 == 0 ? jump : newSet);
                h.process();
                steps.add (h.buffer);
            }
            for (int b = 0; b < 4096 / block; ++b)
            {
                h.process();
                steps.add (h.buffer);
            }
            EXPECT_LE (steps.worst, 0.004f) << "block " << block << ", case " << c.first << c.second << c.blocksApart;
            EXPECT_FLOAT_EQ (h.buffer.getSample (0, block - 1), 0.5f);
            EXPECT_EQ (h.proc->player.fadeRemaining, 0);
        }
}

TEST_F (Glitch, EffectSwitchesAndAmountJumpsNeverStepAboveTheMaterial)
{
    // A steady tone through each effect: switching it on and off and jumping its amount
    // must not step above the largest step the output has anyway, dry or settled wet.
    constexpr int kBlock = 64;
    for (int effect = 0; effect < 4; ++effect)
    {
        const auto fx = "fx" + juce::String (effect);
        Harness h (48000.0, kBlock);
        setParam (*h.proc, fx, 0.2f);
        h.publish (toneSet());
        h.head.playing = true;
        StepMeter all, dry, wetLow, wetHigh, switching;
        const auto settle = [&] (int blocks, StepMeter* m) {
            for (int b = 0; b < blocks; ++b)
            {
                h.process();
                if (m != nullptr)
                {
                    m->last = all.last;
                    m->any = all.any;
                    m->add (h.buffer);
                }
                all.add (h.buffer);
            }
        };
        settle (40, nullptr);
        settle (40, &dry);

        const auto change = [&] (const juce::String& id, float value, StepMeter& settled) {
            setParam (*h.proc, id, value);
            settle (24, &switching); // the 10 ms blend and well beyond
            settle (200, nullptr);
            settle (40, &settled);
        };
        change (fx + "on", 1.0f, wetLow);
        change (fx, 0.9f, wetHigh);
        StepMeter back;
        change (fx, 0.2f, back);
        StepMeter off;
        change (fx + "on", 0.0f, off);

        // A 10 ms blend between two versions of the material adds at most their difference
        // (below 1.5 here) over 480 samples to a step.
        const float own = std::max ({ dry.worst, wetLow.worst, wetHigh.worst, ownStep (*toneSet()) });
        EXPECT_LE (switching.worst, own + 1.5f / 480.0f) << fx << ": own " << own;
    }
}

TEST_F (Glitch, TheRoomRingsOutAfterAStopAndARestartBeginsSilent)
{
    Harness h (48000.0, 128);
    setParam (*h.proc, "fx1on", 1.0f);
    setParam (*h.proc, "fx1", 1.0f);
    h.publish (toneSet());
    h.head.playing = true;
    h.process (200);

    // Stop: the loop fades in 5 ms, the room's tail goes on and dies away smoothly.
    h.head.playing = false;
    StepMeter steps;
    float tailAt100ms = 0.0f;
    for (int b = 0; b < 375 * 2; ++b) // 2 s
    {
        h.process();
        steps.add (h.buffer);
        if (b == 40)
            tailAt100ms = h.peak (0);
    }
    EXPECT_GT (tailAt100ms, 0.01f) << "the room rings on after the stop fade";
    EXPECT_LE (steps.worst, ownStep (*toneSet()));
    EXPECT_EQ (h.peak (0), 0.0f) << "and has died away after 2 s";
    EXPECT_FALSE (h.proc->fxRingingOut);

    // Restart: the room starts empty; the first samples are the loop's own fade-in.
    h.head.playing = true;
    h.process();
    EXPECT_LT (std::abs (h.buffer.getSample (0, 0)), 0.01f);
    EXPECT_LT (std::abs (h.buffer.getSample (1, 0)), 0.01f);
}

TEST_F (Glitch, ARePrepareWhilePlayingGoesOnAtTheSameRateAndFadesInAtAnother)
{
    struct Case
    {
        double rate;
        int block;
    };
    for (const auto& c : { Case { 48000.0, 256 }, Case { 48000.0, 64 }, Case { 48000.0, 1024 }, Case { 44100.0, 256 },
                           Case { 96000.0, 512 } })
    {
        Harness h (48000.0, 256);
        h.publish (dcSet());
        h.head.playing = true;
        h.process (8);
        ASSERT_FLOAT_EQ (h.buffer.getSample (0, 255), 0.5f);
        StepMeter steps;
        steps.add (h.buffer);

        h.proc->prepareToPlay (c.rate, c.block);
        h.buffer.setSize (h.buffer.getNumChannels(), c.block);
        if (c.rate != 48000.0)
            steps = {}; // another rate: a new start, from silence
        for (int b = 0; b < 4096 / c.block; ++b)
        {
            h.process();
            steps.add (h.buffer);
        }
        if (c.rate == 48000.0)
        {
            EXPECT_LE (steps.worst, 1.0e-6f) << c.block << ": no break at all";
        }
        else
        {
            EXPECT_LE (steps.worst, 0.5f / (float) LoopPlayer::fadeLengthFor (c.rate) + 1.0e-4f) << c.rate << ": a fade-in";
            EXPECT_GT (steps.worst, 0.0f);
        }
        EXPECT_FLOAT_EQ (h.buffer.getSample (0, c.block - 1), 0.5f);
    }
}

TEST_F (Glitch, TheLoopStaysOnTheHostGridForAnHourWithoutResynchronising)
{
    // The loop is a whole number of samples, the host's four bars a fraction more or less:
    // an hour of steady playback, measured every block against the host's position.
    for (double bpm : { 87.5, 128.0, 174.0 })
        for (double rate : { 44100.0, 48000.0 })
        {
            constexpr int kBlock = 4096;
            const auto length = (std::int64_t) std::llround (16.0 * 60.0 / bpm * rate);
            Harness h (rate, kBlock);
            h.head.bpm = bpm;
            auto set = std::make_shared<zolt::LoopSet> (*makeSet ({ zolt::KICK }, length, [] (int, std::int64_t) { return 0.25f; }, bpm, 4));
            set->sampleRate = rate;
            h.publish (set);
            h.head.playing = true;
            h.process (4);
            double worst = 0.0;
            int resyncs = 0;
            const auto blocks = (int) (3600.0 * rate / kBlock);
            for (int b = 0; b < blocks; ++b)
            {
                h.process();
                double ph = std::fmod (h.head.ppq, 16.0);
                const double exact = (double) length * ph / 16.0;
                const auto& pl = h.proc->player;
                double error = exact - ((double) pl.position + pl.frac);
                error -= std::round (error / (double) length) * (double) length;
                worst = std::max (worst, std::abs (error));
                resyncs += pl.fadeRemaining > 0 ? 1 : 0;
            }
            EXPECT_LE (worst, 1.0) << bpm << " BPM at " << rate;
            EXPECT_EQ (resyncs, 0) << bpm << " BPM at " << rate;
        }
}

TEST_F (Glitch, AHostThatReportsItsPositionNowAndThenIsFollowedOnItsGrid)
{
    // As LV2 hosts do: the time position comes when it changes (here: at the start, after a
    // jump), and either as a musical position or only as the timeline's sample and tempo.
    for (bool ppqGiven : { true, false })
    {
        Harness h (48000.0, 256);
        h.head.hasPpq = ppqGiven;
        h.head.hasSamples = ! ppqGiven;
        h.head.bpm = 120.0;
        h.publish (dcSet());
        h.head.playing = true;
        h.head.ppq = 6.0; // 3 s in: sample 144000 of the loop
        h.head.samples = 144000;
        const auto expect = [&] (const char* when) {
            const double exact = std::fmod (h.head.ppq, 16.0) / 16.0 * (double) kFourBars;
            EXPECT_NEAR ((double) h.proc->player.position + h.proc->player.frac, exact, 1.0) << when << ", ppq " << ppqGiven;
            EXPECT_TRUE (h.proc->playback.hostLocked) << when;
        };
        h.process();
        expect ("reported");
        h.head.hasPosition = false;
        h.process (100);
        expect ("carried on");

        h.head.hasPosition = true;
        h.head.ppq += 3.0; // a jump
        h.head.samples += 72000;
        h.process();
        h.head.hasPosition = false;
        h.process (20);
        expect ("after a jump");
        EXPECT_GT (h.peak (0), 0.0f);
    }
}
