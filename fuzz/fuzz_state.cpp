// setStateInformation on arbitrary bytes followed by getStateInformation, on
// one processor (as a host restoring presets into a running plug-in), with a
// small library installed so that restored lanes can refer to real groups.
// Invariants: the saved blob is always a readable "VOVEZIVIV" tree with the
// parameter tree, and restoring it again gives the same settings.
#include "FuzzSupport.h"

#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace
{
std::unique_ptr<VOVEZIVIVProcessor> processor;

void writeLibrary()
{
    auto dir = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {}))
                   .getChildFile ("Brenwick/Brenwick Kavrin");
    auto drums = dir.getChildFile ("Drums");
    drums.createDirectory();
    juce::String sets;
    int id = 1;
    for (auto* genre : { "trap", "house" })
    {
        juce::String groups;
        for (auto* role : { "KICK", "SNARE", "HAT", "PERC", "BREAK" })
        {
            const auto file = juce::String (genre) + "_" + role + ".wav";
            drums.getChildFile (file).replaceWithText ("x");
            groups << (groups.isEmpty() ? "" : ",") << "{\"id\":" << id++ << ",\"role\":\"" << role
                   << "\",\"bars\":4,\"hitRms\":-12,\"density\":0.5,\"files\":[{\"file\":\"" << file
                   << "\",\"sr\":44100,\"frames\":352800,\"bars\":4}]}";
        }
        sets << (sets.isEmpty() ? "" : ",") << "{\"genre\":\"" << genre << "\",\"bpm\":120,\"feel\":2,\"groups\":["
             << groups << "]}";
    }
    dir.getChildFile ("manifest.json")
        .replaceWithText ("{\"genres\":[{\"id\":\"trap\",\"name\":\"Trap\"},{\"id\":\"house\",\"name\":\"House\"}],"
                          "\"sets\":["
                          + sets + "]}");
}

std::vector<float> parameterValues()
{
    std::vector<float> v;
    for (auto* p : processor->getParameters())
        v.push_back (p->getValue());
    return v;
}

juce::ValueTree readTree (const juce::MemoryBlock& block)
{
    return juce::ValueTree::readFromData (block.getData(), block.getSize());
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzsupport::init();
    writeLibrary();
    processor = std::make_unique<VOVEZIVIVProcessor>();
    std::atexit ([] { processor.reset(); });

    if (fuzzsupport::seedDir() != juce::File())
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        fuzzsupport::writeSeed ("default.state", block.getData(), block.getSize());

        auto tree = readTree (block);
        tree.setProperty ("gen",
                          "{\"genre\":\"trap\",\"decade\":\"\",\"feel\":2,\"seed\":77,\"coherence\":0.5,\"quantise\":0,"
                          "\"hostBpm\":95.0,\"loopBars\":4,\"lanes\":[{\"group\":1,\"role\":\"KICK\",\"locked\":true,"
                          "\"muted\":false,\"gain\":-3.0},{\"group\":2,\"role\":\"SNARE\",\"sample\":0,\"locked\":false,"
                          "\"muted\":true,\"gain\":2.0},{\"group\":99,\"role\":\"HAT\",\"locked\":false,\"muted\":false,"
                          "\"gain\":0}]}",
                          nullptr);
        tree.setProperty ("feelMode", 1, nullptr);
        tree.setProperty ("coherence", 0.25, nullptr);
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        fuzzsupport::writeSeed ("lanes.state", out.getData(), out.getDataSize());

        // Regression: a parameter value that is not a number must not reach
        // the parameters (the audio thread would play NaN).
        auto nan = readTree (block);
        auto params = nan.getChildWithName ("PARAMS");
        for (int i = 0; i < params.getNumChildren(); ++i)
            if (params.getChild (i)["id"].toString() == "master")
                params.getChild (i).setProperty ("value", std::numeric_limits<double>::quiet_NaN(), nullptr);
        juce::MemoryOutputStream out3;
        nan.writeToStream (out3);
        fuzzsupport::writeSeed ("regression-nan-param.state", out3.getData(), out3.getDataSize());

        juce::ValueTree other ("OTHER");
        other.setProperty ("gen", "{}", nullptr);
        juce::MemoryOutputStream out2;
        other.writeToStream (out2);
        fuzzsupport::writeSeed ("other-root.state", out2.getData(), out2.getDataSize());
        std::exit (0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    processor->setStateInformation (data, (int) size);
    // Now and then, let what the processor posted to the message thread run
    // (pumping costs a millisecond, so not for every input).
    static int count = 0;
    if ((++count & 63) == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    juce::MemoryBlock first;
    processor->getStateInformation (first);
    const auto tree = readTree (first);
    FUZZ_CHECK (tree.hasType ("VOVEZIVIV"));
    FUZZ_CHECK (tree.getChildWithName ("PARAMS").isValid());
    // Whatever the blob held, every parameter ends up a usable value that the
    // audio thread can read.
    for (auto* p : processor->getParameters())
    {
        const auto v = p->getValue();
        if (! (v >= 0.0f && v <= 1.0f))
        {
            std::fprintf (stderr, "parameter %s = %g\n", p->getName (64).toRawUTF8(), (double) v);
            fuzzsupport::failure ("a restored parameter is not a number in 0..1");
        }
    }

    // Restoring what was saved is a fixed point for everything the state
    // means: the root's properties (loop record, settings) and every
    // parameter's value. (Unknown extra content a foreign blob put into the
    // parameter tree may differ in form; it carries no setting.)
    const auto values = parameterValues();
    processor->setStateInformation (first.getData(), (int) first.getSize());
    juce::MemoryBlock second;
    processor->getStateInformation (second);
    const auto tree2 = readTree (second);
    bool same = values == parameterValues() && tree.getNumProperties() == tree2.getNumProperties();
    for (int i = 0; same && i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        same = tree2.hasProperty (name) && tree2[name] == tree[name];
    }
    if (! same)
    {
        for (int i = 0; i < tree.getNumProperties(); ++i)
            std::fprintf (stderr, "%s: %s | %s\n", tree.getPropertyName (i).toString().toRawUTF8(),
                          tree[tree.getPropertyName (i)].toString().toRawUTF8(),
                          tree2[tree.getPropertyName (i)].toString().toRawUTF8());
        fuzzsupport::failure ("restoring a saved state does not reproduce it");
    }
    return 0;
}
