#pragma once
// Rendered results: options of one render request, one rendered lane, and a
// whole rendered loop (LoopSet). Immutable once made; shared through
// shared pointers to const between the audio thread, the editor and export.

#include "generation/GenState.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zolt
{
/** Which engine stretches a lane: the measured table (stretchEngineFor), or one for every
    lane (slices: the slice engine, with wash fills for cymbal lanes). */
enum class StretchChoice
{
    byTable,
    phaseVocoder,
    slices
};

struct RenderOptions
{
    double sampleRate = 48000.0;
    double resampleTolerance = 0.03;
    double resampleToleranceKickTom = 0.012;
    double stretchBlockSeconds = 0.06;
    double stretchIntervalSeconds = 0.015;
    bool levelLanes = true;
    float levelRangeDb = 6.0f;
    int thumbBins = 1024;
    StretchChoice stretchChoice = StretchChoice::byTable;

    bool operator== (const RenderOptions&) const = default;
};

struct RenderedLane
{
    int groupId = 0;
    Role role = NONE;
    double feelRatio = 1.0;
    double stretchRatio = 1.0;
    double bars = 4.0;
    int stretchTier = 0;
    juce::String setName;
    juce::String pack;
    juce::String genre;
    int setBpm = 0;
    double groupBars = 0.0;
    float gainDb = 0.0f;
    double offsetBars = 0.0;
    juce::AudioBuffer<float> audio;
    std::vector<float> thumbMinMax;
    std::vector<float> thumbRms;
    /** The largest magnitude in audio (both channels), known when rendered; below 0: not known. */
    float peak = -1.0f;
};

struct LoopSet
{
    std::uint32_t generation = 0;
    double sampleRate = 48000.0;
    double bpm = 120.0;
    int bars = 4;
    std::int64_t lengthSamples = 0;
    float trimDb = 0.0f;
    GenState state;
    std::vector<std::shared_ptr<const RenderedLane>> lanes;
};
} // namespace zolt
