#include "ui/Link.h"

#include "plugin/PluginProcessor.h"

namespace wheel::link
{
juce::String shownGenre (const VOVEZIVIVProcessor&) { return {}; }

const zolt::GenState& genState (const VOVEZIVIVProcessor&)
{
    static const zolt::GenState empty;
    return empty;
}

std::shared_ptr<const zolt::LoopSet> currentSet (const VOVEZIVIVProcessor&) { return {}; }
int rendersPending (const VOVEZIVIVProcessor&) { return 0; }
std::vector<LaneView> lanesForUI (const VOVEZIVIVProcessor&) { return {}; }
double playhead (const VOVEZIVIVProcessor&) { return 0.0; }
bool playing (const VOVEZIVIVProcessor&) { return false; }
int historyIndex (const VOVEZIVIVProcessor&) { return -1; }
int historySize (const VOVEZIVIVProcessor&) { return 0; }

bool fxOn (const VOVEZIVIVProcessor& p, int index)
{
    if (index < 0 || index > 3 || p.fxOnRaw[(size_t) index] == nullptr)
        return false;
    return p.fxOnRaw[(size_t) index]->load() > 0.5f;
}

float fxAmount (const VOVEZIVIVProcessor& p, int index)
{
    if (index < 0 || index > 3 || p.fxAmountRaw[(size_t) index] == nullptr)
        return 0.0f;
    return p.fxAmountRaw[(size_t) index]->load();
}

bool setIsCurrent (const VOVEZIVIVProcessor& p, const std::shared_ptr<const zolt::LoopSet>& set)
{
    if (set == nullptr || rendersPending (p) > 0)
        return false;
    const auto& lanes = genState (p).lanes;
    if (set->state.lanes.size() != lanes.size())
        return false;
    for (size_t i = 0; i < lanes.size(); ++i)
        if (set->state.lanes[i].group != lanes[i].group)
            return false;
    return true;
}

void setGenre (VOVEZIVIVProcessor&, const juce::String&) {}
void generate (VOVEZIVIVProcessor&) {}
void reroll (VOVEZIVIVProcessor&, int) {}
void setLocked (VOVEZIVIVProcessor&, int, bool) {}
void setMuted (VOVEZIVIVProcessor&, int, bool) {}
void setSolo (VOVEZIVIVProcessor&, int, bool) {}
void setLaneGain (VOVEZIVIVProcessor&, int, float) {}
void undo (VOVEZIVIVProcessor&) {}
void redo (VOVEZIVIVProcessor&) {}

void setFxOn (VOVEZIVIVProcessor& p, int index, bool on)
{
    if (index < 0 || index > 3)
        return;
    if (auto* param = p.parameters.getParameter ("fx" + juce::String (index) + "on"))
        param->setValueNotifyingHost (on ? 1.0f : 0.0f);
    p.sendChangeMessage();
}

void setFxAmt (VOVEZIVIVProcessor& p, int index, float amount)
{
    if (index < 0 || index > 3)
        return;
    if (auto* param = p.parameters.getParameter ("fx" + juce::String (index)))
        param->setValueNotifyingHost (param->convertTo0to1 (juce::jlimit (0.0f, 1.0f, amount)));
    p.sendChangeMessage();
}

void randomiseFx (VOVEZIVIVProcessor&) {}

juce::StringArray writeExport (VOVEZIVIVProcessor& p, ExportKind, int)
{
    p.statusMessage = "Still rendering";
    return {};
}
} // namespace wheel::link
