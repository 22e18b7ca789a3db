#pragma once
// The editor's road into the processor: every read of processor state and
// every command the screen, the wheel and the window use goes through here,
// so the components stay small and the processor's surface stays in one place.

#include "plugin/PluginProcessor.h"
#include "render/RenderTypes.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace wheel
{
/** What the editor shows of one lane of the current loop record. */
using LaneView = ::LaneUI;

namespace link
{
// Reads
juce::String shownGenre (const VOVEZIVIVProcessor&);
const zolt::GenState& genState (const VOVEZIVIVProcessor&);
std::shared_ptr<const zolt::LoopSet> currentSet (const VOVEZIVIVProcessor&);
int rendersPending (const VOVEZIVIVProcessor&);
std::vector<LaneView> lanesForUI (const VOVEZIVIVProcessor&);
double playhead (const VOVEZIVIVProcessor&);
bool playing (const VOVEZIVIVProcessor&);
int historyIndex (const VOVEZIVIVProcessor&);
int historySize (const VOVEZIVIVProcessor&);
bool fxOn (const VOVEZIVIVProcessor&, int index);
float fxAmount (const VOVEZIVIVProcessor&, int index);

/** True when the set exists, no render is pending and it was rendered from
    the current loop record (same lanes with the same groups). */
bool setIsCurrent (const VOVEZIVIVProcessor&, const std::shared_ptr<const zolt::LoopSet>&);

// Commands
void setGenre (VOVEZIVIVProcessor&, const juce::String&);
void generate (VOVEZIVIVProcessor&);
void reroll (VOVEZIVIVProcessor&, int lane);
void setLocked (VOVEZIVIVProcessor&, int lane, bool);
void setMuted (VOVEZIVIVProcessor&, int lane, bool);
void setSolo (VOVEZIVIVProcessor&, int lane, bool);
void setLaneGain (VOVEZIVIVProcessor&, int lane, float dB);
void undo (VOVEZIVIVProcessor&);
void redo (VOVEZIVIVProcessor&);
void setFxOn (VOVEZIVIVProcessor&, int index, bool);
void setFxAmt (VOVEZIVIVProcessor&, int index, float);
void randomiseFx (VOVEZIVIVProcessor&);

/** Why nothing can be exported now (no library, no loop yet, no audio device, still rendering). */
juce::String whyNoExport (const VOVEZIVIVProcessor&);

// Export by dragging: one lane, the mix, all stems (with the loop's MIDI file
// written beside them, not dragged), or one lane's hits as MIDI. Returns the
// written files; an empty list leaves the reason in the processor's status.
enum class ExportKind
{
    lane,
    mix,
    stems,
    laneMidi
};
juce::StringArray writeExport (VOVEZIVIVProcessor&, ExportKind, int lane);
} // namespace link
} // namespace wheel
