#pragma once
// Helpers for driving the processor headlessly: a fixture stem library written
// where the processor looks for it, hand-built sets, a scripted play head and
// a harness that prepares the processor and runs blocks.

#include "TestSupport.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

namespace plugintest
{
struct GroupSpec
{
    int id = 0;
    zolt::Role role = zolt::KICK;
    double bars = 1.0;
    float density = 0.3f;
};

struct SetSpec
{
    juce::String genre = "trap";
    juce::String name;
    int bpm = 120;
    int feel = 2;
    std::vector<GroupSpec> groups;
};

/** Writes manifest.json and its WAV files into $XDG_DATA_HOME/Brenwick/Kavrin (replacing what was there). */
void writeLibrary (const std::vector<SetSpec>& sets);

/** Removes the fixture library, so a new processor finds none. */
void removeLibrary();

/** Two trap sets, one rnb and one house set at 120 BPM, feel 2, one bar each. */
std::vector<SetSpec> standardLibrary();

/** A set of hand-made lanes: lane i has the given role, and sample k of both channels is value (i, k). */
std::shared_ptr<const zolt::LoopSet> makeSet (const std::vector<int>& roles, std::int64_t length,
                                              const std::function<float (int, std::int64_t)>& value,
                                              double bpm = 120.0, int bars = 4, float trimDb = 0.0f);

/** A play head that reports what the test sets. */
struct TestHead : juce::AudioPlayHead
{
    bool hasPosition = true;
    bool hasBpm = true;
    bool hasPpq = true;
    /** Reports the timeline position in samples as well. */
    bool hasSamples = false;
    double bpm = 120.0;
    double ppq = 0.0;
    std::int64_t samples = 0;
    bool playing = false;

    juce::Optional<PositionInfo> getPosition() const override;
};

/** A prepared processor with a play head and a block buffer of all its output channels. */
struct Harness
{
    explicit Harness (double sampleRate = 48000.0, int blockSize = 256, bool withHead = true);
    ~Harness();

    /** Runs n blocks (the play head moves on while it plays); the buffer then holds the last one. */
    void process (int n = 1);

    /** Runs one block of the given length. */
    void processSamples (int numSamples);

    /** Pumps the message loop until a set is playing and no render is outstanding. */
    bool waitForSet (int timeoutMs = 20000);

    /** Pumps the message loop until no render is outstanding. */
    bool waitIdle (int timeoutMs = 20000);

    /** Publishes a hand-built set as a finished render would be. */
    void publish (std::shared_ptr<const zolt::LoopSet> set);

    /** Advances the play head by one block of the harness's size at the current tempo. */
    void advanceHead (int numSamples);

    float peak (int channel) const;

    /** Runs n blocks and returns the loudest sample of a channel over all of them. */
    float processPeak (int n, int channel = 0);

    std::unique_ptr<VOVEZIVIVProcessor> proc;
    TestHead head;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    double sampleRate;
    int blockSize;
};

/** Pumps the message loop for a while. */
void pump (int ms);
} // namespace plugintest

namespace plugintest
{
/** A loop record with one lane per group id (roles from the list), in trap. */
zolt::GenState record (const std::vector<std::pair<int, zolt::Role>>& lanes, double bpm = 120.0);

/** The processor's saved state. */
juce::MemoryBlock saveState (VOVEZIVIVProcessor& proc);

/** Sets a parameter to a value in its own range. */
void setParam (VOVEZIVIVProcessor& proc, const juce::String& id, float value);

/** A parameter's value in its own range. */
float param (VOVEZIVIVProcessor& proc, const juce::String& id);
} // namespace plugintest
