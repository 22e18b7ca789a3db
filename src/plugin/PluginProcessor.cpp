#include "plugin/PluginProcessor.h"

#include "effects/FxNames.h"
#include "ui/WheelEditor.h"

const std::array<const char*, 9> VOVEZIVIVProcessor::kBusNames = {
    "Main", "Kick", "Snare / Clap", "Rim", "Hi-Hat", "Open Hat", "Perc / Shaker / Tom", "Impact / Cymbals", "Break"
};

juce::AudioProcessor::BusesProperties VOVEZIVIVProcessor::makeBuses()
{
    BusesProperties buses;
    for (auto* name : kBusNames)
        buses = buses.withOutput (name, juce::AudioChannelSet::stereo(), true);
    return buses;
}

namespace
{
juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
{
    using namespace juce;
    AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "master", 1 }, "Master",
                                                       NormalisableRange<float> (-24.0f, 12.0f, 0.1f), 0.0f,
                                                       AudioParameterFloatAttributes().withLabel ("dB")));
    for (int i = 0; i < 4; ++i)
    {
        const auto id = "fx" + String (i);
        const auto name = String (zolt::fxName (i)).toLowerCase();
        const auto display = name.substring (0, 1).toUpperCase() + name.substring (1);
        layout.add (std::make_unique<AudioParameterBool> (ParameterID { id + "on", 1 }, display + " On", false));
        layout.add (std::make_unique<AudioParameterFloat> (ParameterID { id, 1 }, display,
                                                           NormalisableRange<float> (0.0f, 1.0f, 0.001f),
                                                           zolt::fxDefault (i)));
    }
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "intbpm", 1 }, "Internal BPM",
                                                       NormalisableRange<float> (40.0f, 300.0f, 0.01f), 140.0f));
    return layout;
}
} // namespace

VOVEZIVIVProcessor::VOVEZIVIVProcessor()
    : juce::AudioProcessor (makeBuses()),
      parameters (*this, nullptr, juce::Identifier ("PARAMS"), makeLayout())
{
    masterParam = dynamic_cast<juce::AudioParameterFloat*> (parameters.getParameter ("master"));
    intBpmParam = dynamic_cast<juce::AudioParameterFloat*> (parameters.getParameter ("intbpm"));
    for (int i = 0; i < 4; ++i)
    {
        fxAmountRaw[(size_t) i] = parameters.getRawParameterValue ("fx" + juce::String (i));
        fxOnRaw[(size_t) i] = parameters.getRawParameterValue ("fx" + juce::String (i) + "on");
    }

    manifestOk = manifest.load (zolt::Manifest::defaultFile ("Brenwick Kavrin")).isEmpty();
}

VOVEZIVIVProcessor::~VOVEZIVIVProcessor() = default;

const juce::String VOVEZIVIVProcessor::getName() const { return "Brenwick Kavrin"; }
void VOVEZIVIVProcessor::prepareToPlay (double, int) {}
void VOVEZIVIVProcessor::releaseResources() {}

void VOVEZIVIVProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

double VOVEZIVIVProcessor::getTailLengthSeconds() const { return 0.0; }
bool VOVEZIVIVProcessor::acceptsMidi() const { return true; }
bool VOVEZIVIVProcessor::producesMidi() const { return false; }
bool VOVEZIVIVProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* VOVEZIVIVProcessor::createEditor() { return new wheel::WheelEditor (*this); }
bool VOVEZIVIVProcessor::hasEditor() const { return true; }
int VOVEZIVIVProcessor::getNumPrograms() { return 1; }
int VOVEZIVIVProcessor::getCurrentProgram() { return 0; }
void VOVEZIVIVProcessor::setCurrentProgram (int) {}
const juce::String VOVEZIVIVProcessor::getProgramName (int) { return {}; }
void VOVEZIVIVProcessor::changeProgramName (int, const juce::String&) {}

void VOVEZIVIVProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree root ("VOVEZIVIV");
    root.setProperty ("version", 1, nullptr);
    auto state = parameters.copyState();
    root.appendChild (state.createCopy(), nullptr);
    juce::MemoryOutputStream out (destData, false);
    root.writeToStream (out);
}

void VOVEZIVIVProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto root = juce::ValueTree::readFromData (data, (size_t) juce::jmax (0, sizeInBytes));
    if (! root.isValid() || ! root.hasType ("VOVEZIVIV"))
        return;
    auto params = root.getChildWithName (parameters.state.getType());
    if (params.isValid())
        parameters.replaceState (params);
}

bool VOVEZIVIVProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.outputBuses.isEmpty() || layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;
    for (int i = 1; i < layouts.outputBuses.size(); ++i)
    {
        const auto& set = layouts.outputBuses.getReference (i);
        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }
    return true;
}

void VOVEZIVIVProcessor::timerCallback() {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VOVEZIVIVProcessor();
}
