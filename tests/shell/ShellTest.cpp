/*
 * Checks the plugin processor's fixed shell: the answers it gives hosts about itself, its nine
 * stereo output buses and which output layouts it accepts, its ten parameters with their IDs,
 * ranges and defaults, and that it still processes and saves state when no library is installed.
 * Each test builds its own processor, so nothing carries from one test to the next. The `layout`
 * helper builds the candidate layouts that the layout test passes to `isBusesLayoutSupported`.
 */
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
using Layout = juce::AudioProcessor::BusesLayout;

// Builds a layout that has only output buses, in the order given, with no input buses, so a case
// can list from zero up to nine outputs.
Layout layout (std::initializer_list<juce::AudioChannelSet> outs)
{
    Layout l;
    for (auto& s : outs)
        l.outputBuses.add (s);
    return l;
}
} // namespace

TEST (Shell, IdentityAndFixedAnswers)
{
    VOVEZIVIVProcessor p;
    EXPECT_EQ (p.getName(), "Brenwick Kavrin");
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    // With only one program, asking for program 3 must leave the current program at 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default"); // hosts and validators want a named program
    EXPECT_EQ (p.getTotalNumInputChannels(), 0);
}

TEST (Shell, NineStereoOutputBuses)
{
    VOVEZIVIVProcessor p;
    ASSERT_EQ (p.getBusCount (false), 9);
    EXPECT_EQ (p.getBusCount (true), 0);
    for (int i = 0; i < 9; ++i)
    {
        auto* bus = p.getBus (false, i);
        EXPECT_EQ (bus->getName(), VOVEZIVIVProcessor::kBusNames[(size_t) i]);
        EXPECT_EQ (bus->getCurrentLayout(), juce::AudioChannelSet::stereo());
        EXPECT_TRUE (bus->isEnabled());
    }
}

TEST (Shell, BusLayouts)
{
    VOVEZIVIVProcessor p;
    const auto st = juce::AudioChannelSet::stereo();
    const auto off = juce::AudioChannelSet::disabled();
    const auto mono = juce::AudioChannelSet::mono();
    struct Case
    {
        const char* name;
        Layout l;
        bool ok;
    };
    // The main bus must be stereo, and each other bus may be stereo or disabled. Fewer than nine
    // buses is accepted ("main only"), but a mono bus anywhere, a disabled main bus or no bus at
    // all is refused.
    const Case cases[] = {
        { "all stereo", layout ({ st, st, st, st, st, st, st, st, st }), true },
        { "main only", layout ({ st }), true },
        { "aux disabled", layout ({ st, off, st, off, off, off, off, off, off }), true },
        { "mono main", layout ({ mono, st }), false },
        { "disabled main", layout ({ off, st }), false },
        { "mono aux", layout ({ st, mono }), false },
        { "no output buses", layout ({}), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (p.isBusesLayoutSupported (c.l), c.ok) << c.name;
}

TEST (Shell, TenParametersInOrder)
{
    VOVEZIVIVProcessor p;
    struct Param
    {
        const char* id;
        const char* name;
        float min, max, def;
        const char* label;
    };
    const Param expected[] = {
        { "master", "Master", -24.0f, 12.0f, 0.0f, "dB" }, { "fx0on", "Comp On", 0, 1, 0, "" },
        { "fx0", "Comp", 0, 1, 0.45f, "" },                 { "fx1on", "Room On", 0, 1, 0, "" },
        { "fx1", "Room", 0, 1, 0.45f, "" },                 { "fx2on", "Transient On", 0, 1, 0, "" },
        { "fx2", "Transient", 0, 1, 0.45f, "" },            { "fx3on", "Tape On", 0, 1, 0, "" },
        { "fx3", "Tape", 0, 1, 0.45f, "" },                 { "intbpm", "Internal BPM", 40.0f, 300.0f, 140.0f, "" },
    };
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 10);
    for (int i = 0; i < 10; ++i)
    {
        // The cast must succeed before the range and default can be read, and the ASSERT ends this
        // test before a null pointer would be used.
        auto* rp = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (rp, nullptr);
        const auto& e = expected[i];
        EXPECT_EQ (rp->getParameterID(), e.id);
        EXPECT_EQ (rp->getName (100), e.name);
        EXPECT_EQ (rp->getLabel(), e.label);
        const auto& range = rp->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, e.min);
        EXPECT_FLOAT_EQ (range.end, e.max);
        // `getDefaultValue` is normalised to 0..1, so it is mapped back through the range before
        // it is compared with the plain default in the table.
        EXPECT_NEAR (range.convertFrom0to1 (rp->getDefaultValue()), e.def, 1e-6f) << e.id;
        EXPECT_EQ (rp->getVersionHint(), 1);
    }
    EXPECT_EQ (p.intBpmParam->get(), 140.0f);
    EXPECT_EQ (p.masterParam->get(), 0.0f);
}

TEST (Shell, MissingLibraryStillRunsSilently)
{
    VOVEZIVIVProcessor p;   // the test home has no library
    EXPECT_FALSE (p.manifestOk);
    p.prepareToPlay (48000.0, 256);
    // 18 channels are the nine stereo buses; the 1.0 impulse in channel 0 shows that the block is
    // cleared rather than passed through when no library is loaded.
    juce::AudioBuffer<float> buf (18, 256);
    buf.clear();
    buf.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;
    p.processBlock (buf, midi);
    EXPECT_EQ (buf.getMagnitude (0, 256), 0.0f);
    juce::MemoryBlock state;
    p.getStateInformation (state);
    // State must still be saved without a library, with a root tree of the processor's own type.
    auto tree = juce::ValueTree::readFromData (state.getData(), state.getSize());
    EXPECT_TRUE (tree.hasType ("VOVEZIVIV"));
}
