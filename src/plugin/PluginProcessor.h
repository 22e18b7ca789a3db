#pragma once
// The object the host talks to: identity, buses, parameters and the stem
// library. Later parts add the player, rendering, commands and state.

#include <juce_audio_processors/juce_audio_processors.h>

#include "library/Manifest.h"

#include <array>

class VOVEZIVIVProcessor : public juce::AudioProcessor,
                           public juce::ChangeBroadcaster,
                           public juce::Timer
{
public:
    VOVEZIVIVProcessor();
    ~VOVEZIVIVProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void timerCallback() override;

    /** Bus names, in bus order: "Main" then the eight role buses. */
    static const std::array<const char*, 9> kBusNames;

    juce::String statusMessage;
    juce::String exportNote;
    juce::AudioProcessorValueTreeState parameters;
    juce::AudioParameterFloat* masterParam = nullptr;
    juce::AudioParameterFloat* intBpmParam = nullptr;
    zolt::Manifest manifest;
    bool manifestOk = false;

    std::array<std::atomic<float>*, 4> fxAmountRaw {};
    std::array<std::atomic<float>*, 4> fxOnRaw {};

private:
    static BusesProperties makeBuses();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VOVEZIVIVProcessor)
};
