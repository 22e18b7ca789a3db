/*
 * Connects the editor to the processor through small free functions. Reads return processor fields
 * or load its atomics, and commands forward straight to processor methods. setIsCurrent decides
 * whether the processor's current rendered set still matches the live generation state.
 * writeExport builds on that check, then hands the set to the audio or MIDI exporter for the
 * chosen kind. A failure empties the returned list and stores the reason in the processor's
 * statusMessage, while exportNote takes secondary warnings.
 */
#include "ui/Link.h"

#include "export/Export.h"
#include "export/MidiExport.h"
#include "plugin/PluginProcessor.h"

namespace wheel::link
{
juce::String shownGenre (const VOVEZIVIVProcessor& p)
{
    // A non-empty pending genre is shown in place of genState.genre; an empty pending string falls
    // back to the stored genre.
    const auto pending = p.getPendingGenre();
    return pending.isNotEmpty() ? pending : p.genState.genre;
}

const zolt::GenState& genState (const VOVEZIVIVProcessor& p) { return p.genState; }
std::shared_ptr<const zolt::LoopSet> currentSet (const VOVEZIVIVProcessor& p) { return p.currentSet; }
int rendersPending (const VOVEZIVIVProcessor& p) { return p.rendersPending.load(); }
std::vector<LaneView> lanesForUI (const VOVEZIVIVProcessor& p) { return p.lanesForUI(); }
double playhead (const VOVEZIVIVProcessor& p) { return p.playhead.load(); }
// Counts as playing when either the host transport or the processor's autoPlay flag is set.
bool playing (const VOVEZIVIVProcessor& p) { return p.hostPlaying.load() || p.autoPlay.load(); }
int historyIndex (const VOVEZIVIVProcessor& p) { return p.historyIndex; }
int historySize (const VOVEZIVIVProcessor& p) { return (int) p.history.size(); }

// Only indices 0 to 3 are read, and a missing parameter pointer reads as off; the stored float
// counts as on above 0.5.
bool fxOn (const VOVEZIVIVProcessor& p, int index)
{
    if (index < 0 || index > 3 || p.fxOnRaw[(size_t) index] == nullptr)
        return false;
    return p.fxOnRaw[(size_t) index]->load() > 0.5f;
}

// Out-of-range indices and missing parameters give 0 rather than failing.
float fxAmount (const VOVEZIVIVProcessor& p, int index)
{
    if (index < 0 || index > 3 || p.fxAmountRaw[(size_t) index] == nullptr)
        return 0.0f;
    return p.fxAmountRaw[(size_t) index]->load();
}

// A set is current only when it is non-null, nothing is still rendering, and its lane list has the
// generation state's count with each lane in the same group at the same position. For example,
// three lanes against four always fail, and equal counts fail at the first position whose group
// differs.
bool setIsCurrent (const VOVEZIVIVProcessor& p, const std::shared_ptr<const zolt::LoopSet>& set)
{
    if (set == nullptr || rendersPending (p) > 0)
        return false;
    const auto& lanes = p.genState.lanes;
    if (set->state.lanes.size() != lanes.size())
        return false;
    for (size_t i = 0; i < lanes.size(); ++i)
        if (set->state.lanes[i].group != lanes[i].group)
            return false;
    return true;
}

void setGenre (VOVEZIVIVProcessor& p, const juce::String& g) { p.setGenre (g); }
void generate (VOVEZIVIVProcessor& p) { p.generate(); }
void reroll (VOVEZIVIVProcessor& p, int lane) { p.reroll (lane); }
void setLocked (VOVEZIVIVProcessor& p, int lane, bool on) { p.setLocked (lane, on); }
void setMuted (VOVEZIVIVProcessor& p, int lane, bool on) { p.setMuted (lane, on); }
void setSolo (VOVEZIVIVProcessor& p, int lane, bool on) { p.setSolo (lane, on); }
void setLaneGain (VOVEZIVIVProcessor& p, int lane, float dB) { p.setLaneGain (lane, dB); }
void undo (VOVEZIVIVProcessor& p) { p.undo(); }
void redo (VOVEZIVIVProcessor& p) { p.redo(); }
void setFxOn (VOVEZIVIVProcessor& p, int index, bool on) { p.setFxOn (index, on); }
void setFxAmt (VOVEZIVIVProcessor& p, int index, float amount) { p.setFxAmt (index, amount); }
void randomiseFx (VOVEZIVIVProcessor& p) { p.randomiseFx(); }

juce::String whyNoExport (const VOVEZIVIVProcessor& p) { return p.whyNoSet(); }

juce::StringArray writeExport (VOVEZIVIVProcessor& p, ExportKind kind, int lane)
{
    // Copying the shared pointer keeps this set alive for the whole export, even if the processor
    // replaces currentSet meanwhile.
    const auto set = p.currentSet;
    if (! setIsCurrent (p, set))
    {
        p.statusMessage = p.whyNoSet();
        return {};
    }
    const auto mixes = p.liveMixes();
    // Without a master parameter the export uses 0 dB.
    const float masterDb = p.masterParam != nullptr ? p.masterParam->get() : 0.0f;
    const auto root = p.exportFolder();
    const auto folder = zolt::Exporter::folderFor (*set, root);
    const auto suffix = p.exportVariant (mixes);
    // Reads Exporter::lastError when called, so it reports whatever the failing write just left
    // there.
    const auto cannotWrite = [] { return "Can't write to the export folder: " + zolt::Exporter::lastError; };

    // A default-constructed File, a missing path or a directory all count as a failed write.
    auto usable = [] (const juce::File& f) { return f != juce::File() && f.exists() && ! f.isDirectory(); };
    juce::StringArray files;
    switch (kind)
    {
        case ExportKind::lane:
        case ExportKind::mix:
        {
            const auto f = kind == ExportKind::lane
                               ? zolt::Exporter::writeLane (*set, lane, &mixes, masterDb, folder, suffix, root)
                               : zolt::Exporter::writeMix (*set, &mixes, masterDb, folder, suffix, root);
            if (! usable (f))
            {
                p.statusMessage = cannotWrite();
                return {};
            }
            // Lane and mix use different wording for the float note; an empty string clears any
            // note left by an earlier export.
            if (kind == ExportKind::lane)
                p.exportNote = zolt::Exporter::lastWasFloat ? "Stem is above 0 dBFS: exported as 32-bit float" : "";
            else
                p.exportNote = zolt::Exporter::lastWasFloat ? "Above 0 dBFS - dragged as 32-bit float" : "";
            files.add (f.getFullPathName());
            break;
        }
        case ExportKind::stems:
        {
            if (! zolt::Exporter::hasAudibleLane (*set, &mixes))
            {
                p.statusMessage = "Nothing audible to export";
                return {};
            }
            const auto written = zolt::Exporter::writeAllLanes (*set, &mixes, masterDb, folder, suffix, root);
            if (written.isEmpty())
            {
                p.statusMessage = cannotWrite();
                return {};
            }
            // writeAllLanes can return some files and still set lastError, which becomes a
            // partial-failure note while the written stems are still returned.
            auto note = zolt::Exporter::lastError.isNotEmpty()
                            ? "Some stems were not written: " + zolt::Exporter::lastError
                            : juce::String();
            // The loop's hits as MIDI beside the stems, named like them; the drag takes the audio.
            if (zolt::MidiExport::writeLoop (*set, &mixes, folder, suffix, root) == juce::File() && note.isEmpty())
                note = "MIDI file not written: " + zolt::Exporter::lastError;
            // exportNote is only replaced when there is something to say, so a stems export with
            // no problem leaves the previous note in place.
            if (note.isNotEmpty())
                p.exportNote = note;
            for (const auto& f : written)
                files.add (f.getFullPathName());
            break;
        }
        case ExportKind::laneMidi:
        {
            const auto f = zolt::MidiExport::writeLane (*set, lane, &mixes, folder, suffix, root);
            if (! usable (f))
            {
                p.statusMessage = cannotWrite();
                return {};
            }
            // Clears any earlier note, since a MIDI lane export has no float warning.
            p.exportNote = {};
            files.add (f.getFullPathName());
            break;
        }
    }
    return files;
}
} // namespace wheel::link
