// setStateInformation on arbitrary bytes followed by getStateInformation, on
// one processor (as a host restoring presets into a running plug-in), with a
// small library installed so that restored lanes can refer to real groups.
// Mended faults whose inputs KAVRIN_FUZZ_KNOWN_FAULTS can still skip (see
// FuzzSupport.h), for runs against an older processor: "valuetree-counts"
// skips blobs whose element counts exceed their size (the framework's reader
// reserves room for the declared count first), "nan-parameters" skips blobs
// whose parameter tree holds a NaN (as a value it reaches the parameter, as
// an "id" the framework's number formatting) and the parameter checks.
// Invariants: the saved blob is always a readable "VOVEZIVIV" tree with the
// parameter tree, and restoring it again gives the same settings.
#include "FuzzSupport.h"

#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cmath>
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

// Walks the bytes exactly as the framework's value-tree reader (7.0.5) does,
// without building anything: false when a declared count of properties,
// children, array elements or binary bytes exceeds what is left of the data.
// The reader reserves or loops over such counts before it finds the data
// missing (signed overflow, gigabytes reserved, billions of iterations).
bool plausibleVar (juce::MemoryInputStream& in, int depth)
{
    const int numBytes = in.readCompressedInt();
    if (numBytes <= 0)
        return true;
    const auto marker = in.readByte();
    const auto remaining = in.getNumBytesRemaining();
    switch (marker)
    {
        case 1: in.skipNextBytes (4); return true;       // int
        case 6: in.skipNextBytes (8); return true;       // int64
        case 2: case 3: return true;                     // bool
        case 4: in.skipNextBytes (8); return true;       // double
        case 5: in.skipNextBytes (numBytes - 1); return true; // string
        case 7:                                          // array
        {
            if (depth > 64)
                return false;
            const int count = in.readCompressedInt();
            if (count > in.getNumBytesRemaining())
                return false;
            for (int i = count; --i >= 0;)
                if (! plausibleVar (in, depth + 1))
                    return false;
            return true;
        }
        case 8:                                          // binary
            if (numBytes - 1 > remaining)
                return false;
            in.skipNextBytes (numBytes - 1);
            return true;
        default: in.skipNextBytes (numBytes - 1); return true;
    }
}

// 1: a tree, 0: no tree (empty type; the reader stops there), -1: implausible.
int plausibleTree (juce::MemoryInputStream& in, int depth)
{
    if (depth > 64)
        return -1;
    if (in.readString().isEmpty())
        return 0;
    const int numProps = in.readCompressedInt();
    if (numProps < 0)
        return 1;
    if (numProps > in.getNumBytesRemaining())
        return -1;
    for (int i = 0; i < numProps; ++i)
        if (in.readString().isNotEmpty() && ! plausibleVar (in, depth))
            return -1;
    const int numChildren = in.readCompressedInt();
    if (numChildren > in.getNumBytesRemaining())
        return -1;
    for (int i = 0; i < numChildren; ++i)
    {
        const int child = plausibleTree (in, depth + 1);
        if (child < 0)
            return -1;
        if (child == 0)
            break;
    }
    return 1;
}

bool holdsNaN (const juce::ValueTree& t)
{
    for (int i = 0; i < t.getNumProperties(); ++i)
    {
        const auto& v = t[t.getPropertyName (i)];
        if (v.isDouble() && std::isnan ((double) v))
            return true;
    }
    for (const auto& child : t)
        if (holdsNaN (child))
            return true;
    return false;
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
    static const bool skipCounts = fuzzsupport::knownFault ("valuetree-counts");
    if (skipCounts)
    {
        juce::MemoryInputStream in (data, size, false);
        if (plausibleTree (in, 0) < 0)
            return 0;
    }
    static const bool skipNaN = fuzzsupport::knownFault ("nan-parameters");
    if (skipNaN && holdsNaN (juce::ValueTree::readFromData (data, size).getChildWithName ("PARAMS")))
        return 0;
    processor->setStateInformation (data, (int) size);
    // Now and then, let what the processor posted to the message thread run
    // (pumping costs a millisecond, so not for every input).
    static int count = 0;
    if ((++count & 63) == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    juce::MemoryBlock first;
    processor->getStateInformation (first);
    // A foreign parameter tree adopted as it came can be written back in a
    // form that reads as huge counts: the same open fault.
    auto implausible = [] (const juce::MemoryBlock& b) {
        juce::MemoryInputStream in (b.getData(), b.getSize(), false);
        return plausibleTree (in, 0) < 0;
    };
    if (skipCounts && implausible (first))
        return 0;
    const auto tree = readTree (first);
    FUZZ_CHECK (tree.hasType ("VOVEZIVIV"));
    FUZZ_CHECK (tree.getChildWithName ("PARAMS").isValid());
    // Whatever the blob held, every parameter ends up a usable value that the
    // audio thread can read.
    static const bool skipParameterCheck = skipNaN;
    for (auto* p : skipParameterCheck ? juce::Array<juce::AudioProcessorParameter*>() : processor->getParameters())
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
    if (skipCounts && implausible (second))
        return 0;
    const auto tree2 = readTree (second);
    bool same = (skipParameterCheck || values == parameterValues()) && tree.getNumProperties() == tree2.getNumProperties();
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
