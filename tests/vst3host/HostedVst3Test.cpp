// Loads the BUILT VST3 bundle through the framework's VST3 hosting, the way a
// host does, and checks what a host sees: name, category, buses, parameters.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
juce::File bundle()
{
    return juce::File (KAVRIN_BINARY_DIR).getChildFile ("Kavrin_artefacts/Release/VST3/Brenwick Kavrin.vst3");
}

struct Hosted
{
    juce::AudioPluginFormatManager formats;
    juce::OwnedArray<juce::PluginDescription> found;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;

    Hosted()
    {
        formats.addFormat (new juce::VST3PluginFormat());
        auto* vst3 = formats.getFormat (0);
        vst3->findAllTypesForFile (found, bundle().getFullPathName());
        if (! found.isEmpty())
            instance = formats.createPluginInstance (*found[0], 48000.0, 256, error);
    }
};
} // namespace

TEST (HostedVst3, DescribesItselfToTheHost)
{
#if ! KAVRIN_HAS_BUNDLES
    GTEST_SKIP() << "plug-in bundles are not built in this tree";
#endif
    ASSERT_TRUE (bundle().isDirectory()) << bundle().getFullPathName();
    Hosted h;
    ASSERT_EQ (h.found.size(), 1);
    const auto& d = *h.found[0];
    EXPECT_EQ (d.name, "Brenwick Kavrin");
    EXPECT_EQ (d.manufacturerName, "Brenwick");
    EXPECT_EQ (d.category, "Instrument|Drum");
    EXPECT_TRUE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 0);

    ASSERT_NE (h.instance, nullptr) << h.error;
    auto& p = *h.instance;
    EXPECT_EQ (p.getName(), "Brenwick Kavrin");
    EXPECT_EQ (p.getBusCount (true), 0);
    ASSERT_EQ (p.getBusCount (false), 9);
    const char* names[] = { "Main", "Kick", "Snare / Clap", "Rim", "Hi-Hat", "Open Hat", "Perc / Shaker / Tom",
                            "Impact / Cymbals", "Break" };
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ (p.getBus (false, i)->getName(), names[i]);
        EXPECT_EQ (p.getBus (false, i)->getDefaultLayout(), juce::AudioChannelSet::stereo()) << names[i];
    }

    const char* params[] = { "Master", "Comp On", "Comp", "Room On", "Room", "Transient On", "Transient", "Tape On", "Tape",
                             "Internal BPM" };
    const auto& list = p.getParameters();
    ASSERT_GE (list.size(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (list[i]->getName (100), params[i]);

    // A block of audio through the hosted instance: silence, no crash.
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buf (p.getTotalNumOutputChannels(), 256);
    juce::MidiBuffer midi;
    p.processBlock (buf, midi);
    EXPECT_EQ (buf.getMagnitude (0, 0, 256), 0.0f);
    p.releaseResources();
}

TEST (HostedVst3, ParameterValuesComeBackThroughTheStateAsTheHostSetThem)
{
#if ! KAVRIN_HAS_BUNDLES
    GTEST_SKIP() << "plug-in bundles are not built in this tree";
#endif
    Hosted h;
    ASSERT_NE (h.instance, nullptr) << h.error;
    auto& p = *h.instance;

    // As a validator does: random values on every parameter, saved, scrambled, restored:
    // each reads back as it was set (the switches included; the amounts as the plug-in
    // holds them, on their steps).
    juce::Random random (11);
    const auto& all = p.getParameters();
    ASSERT_GE (all.size(), 10);
    const std::vector<juce::AudioProcessorParameter*> ours (all.begin(), all.begin() + 10); // the wrapper adds its own after them
    for (int round = 0; round < 5; ++round)
    {
        std::vector<float> set;
        for (auto* param : ours)
        {
            param->setValue (random.nextFloat());
            set.push_back (param->getValue());
        }
        juce::MemoryBlock state;
        p.getStateInformation (state);
        for (auto* param : ours)
            param->setValue (random.nextFloat());
        p.setStateInformation (state.getData(), (int) state.getSize());
        size_t i = 0;
        for (auto* param : ours)
        {
            EXPECT_NEAR (param->getValue(), set[i], 2.0e-3f) << param->getName (64) << ", round " << round;
            ++i;
        }
    }
}
