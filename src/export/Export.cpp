/*
 * Writes the loop's audio as WAV files, either a stereo mix of the audible lanes or one file per
 * lane. laneAudio scales a lane by master level, set trim and lane gain into a new stereo buffer
 * of the set's length. writeMix sums those buffers and writeLane takes one; both name the file
 * with baseName and pass it to writeWav. writeWav creates the folders inside an anchor, claims a
 * free name (reusing a file holdsSameAudio finds identical), picks 24-bit or 32-bit float by peak,
 * and reads the header back. Results travel through the static lastWritten, lastWasFloat and
 * lastError, so a caller reads them straight after the call that set them.
 */
#include "export/Export.h"

#include "export/SafeFile.h"
#include "library/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zolt
{
// Shared by every export call, including MidiExport's writeBytes, which sets lastError and
// lastWritten too.
juce::File Exporter::lastWritten;
bool Exporter::lastWasFloat = false;
juce::String Exporter::lastError;

namespace
{
// FNV-1a's 32-bit basis and prime, applied by mix32 to whole 32-bit words rather than to bytes.
constexpr std::uint32_t kFnvBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

void mix32 (std::uint32_t& h, std::uint32_t value) noexcept
{
    h = (h ^ value) * kFnvPrime;
}

juce::String bpmText (double bpm)
{
    return juce::String ((juce::int64) llroundSafe (bpm));
}

const Exporter::LaneMix* mixAt (const std::vector<Exporter::LaneMix>* mixes, int i) noexcept
{
    // A list shorter than the set leaves the remaining lanes at their defaults.
    if (mixes == nullptr || i < 0 || (size_t) i >= mixes->size())
        return nullptr;
    return &(*mixes)[(size_t) i];
}

// A lane is audible when it was rendered (non-null) and is not muted; a lane with no mix entry
// counts as unmuted.
bool isAudible (const LoopSet& set, int i, const std::vector<Exporter::LaneMix>* mixes) noexcept
{
    if (set.lanes[(size_t) i] == nullptr)
        return false;
    const auto* m = mixAt (mixes, i);
    return m == nullptr || ! m->muted;
}

int exportLength (const LoopSet& set) noexcept
{
    // The count is clamped into int because juce::AudioBuffer sizes are int; a non-positive length
    // gives empty buffers.
    if (set.lengthSamples <= 0)
        return 0;
    return (int) std::min<std::int64_t> (set.lengthSamples, std::numeric_limits<int>::max());
}

juce::String roleText (Role role)
{
    // roleName is only called for a role inside [0, kNumRoles).
    return (role >= 0 && role < kNumRoles) ? juce::String (roleName (role)) : juce::String ("?");
}

juce::StringPairArray acidMetadata (double bpm, int bars)
{
    juce::StringPairArray meta;
    // Writing `! (bpm > 0.0)` also rejects NaN; with no metadata the WAV carries no ACID chunk.
    if (! (bpm > 0.0) || bars <= 0 || ! std::isfinite (bpm))
        return meta;

    meta.set (juce::WavAudioFormat::acidOneShot, "0");
    meta.set (juce::WavAudioFormat::acidRootSet, "0");
    meta.set (juce::WavAudioFormat::acidStretch, "1");
    meta.set (juce::WavAudioFormat::acidDiskBased, "0");
    meta.set (juce::WavAudioFormat::acidizerFlag, "1");
    meta.set (juce::WavAudioFormat::acidRootNote, "60");
    // The loop is taken as 4/4, so beats are bars times 4: 2 bars give 8 beats.
    meta.set (juce::WavAudioFormat::acidBeats, juce::String ((juce::int64) bars * 4));
    meta.set (juce::WavAudioFormat::acidDenominator, "4");
    meta.set (juce::WavAudioFormat::acidNumerator, "4");
    meta.set (juce::WavAudioFormat::acidTempo, juce::String (bpm, 3));
    return meta;
}

std::unique_ptr<juce::AudioFormatReader> openWav (const juce::File& f)
{
    if (! f.existsAsFile())
        return {};
    auto in = std::make_unique<juce::FileInputStream> (f);
    if (in->failedToOpen())
        return {};
    juce::WavAudioFormat wav;
    // The false argument leaves the stream with `in` when opening fails, so unique_ptr frees it;
    // on success the reader owns it, hence the release.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (in.get(), false));
    if (reader != nullptr)
        in.release();
    return reader;
}

/** True when f is a WAV file holding the same audio (every third sample compared). */
bool holdsSameAudio (const juce::File& f, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    auto reader = openWav (f);
    if (reader == nullptr)
        return false;

    const int channels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    // Length, channel count and rate (within 0.5 Hz) must all match before any sample is read.
    if (reader->lengthInSamples != (juce::int64) n || (int) reader->numChannels != channels
        || std::abs (reader->sampleRate - sampleRate) > 0.5)
        return false;

    if (n == 0 || channels == 0)
        return true;

    juce::AudioBuffer<float> old (channels, n);
    if (! reader->read (&old, 0, n, 0, true, true))
        return false;

    for (int ch = 0; ch < channels; ++ch)
    {
        const float* a = buffer.getReadPointer (ch);
        const float* b = old.getReadPointer (ch);
        // Only every third sample is compared, which keeps the check cheap on long loops.
        for (int i = 0; i < n; i += 3)
        {
            // The tolerance is relative above magnitude 1: a sample of 4.0 may differ by 1e-6, one
            // of 0.2 by 2.5e-7. The negated <= also treats NaN as a mismatch.
            const float tolerance = 2.5e-7f * std::max (std::abs (a[i]), 1.0f);
            if (! (std::abs (a[i] - b[i]) <= tolerance))
                return false;
        }
    }
    return true;
}
} // namespace

juce::String genreDisplay (const juce::String& genre)
{
    if (genre == "rnb")
        return "RnB";
    if (genre == "edm")
        return "EDM";
    if (genre.isEmpty())
        return {};
    // Only the first letter is changed, so "house" becomes "House" and "deepHouse" keeps its inner
    // capital.
    return genre.substring (0, 1).toUpperCase() + genre.substring (1);
}

juce::String Exporter::shortId (const LoopSet& set)
{
    std::uint32_t h = kFnvBasis;
    mix32 (h, set.state.seed);
    for (const auto& lane : set.state.lanes)
        mix32 (h, (std::uint32_t) lane.group);
    // The tempo is rounded to hundredths: 120.004 and 120.0 both give 12000 and hash alike, while
    // 120.5 gives 12050.
    mix32 (h, (std::uint32_t) std::llround (set.bpm * 100.0));
    mix32 (h, (std::uint32_t) std::llround (set.sampleRate));
    mix32 (h, (std::uint32_t) set.state.feel);
    mix32 (h, (std::uint32_t) set.bars);
    // Only the low 16 bits survive: h = 0x1234ABCD gives "ABCD", and 0x00ff is padded to "00FF".
    return juce::String::toHexString ((int) (h & 0xffffu)).paddedLeft ('0', 4).toUpperCase();
}

juce::String Exporter::baseName (const LoopSet& set)
{
    return baseName (set, {});
}

namespace
{
/** The genre as a part of a file name: never a path, never empty. */
juce::String genreInName (const LoopSet& set)
{
    return safefile::nameComponent (genreDisplay (set.state.genre), "Loop");
}
} // namespace

juce::String Exporter::baseName (const LoopSet& set, const juce::String& suffix)
{
    juce::String name = "Brenwick - Kavrin " + genreInName (set) + " " + shortId (set);
    if (suffix.isNotEmpty())
        name << "-" << safefile::nameComponent (suffix, "x", 16);
    name << " - " << bpmText (set.bpm) << " BPM";
    return name;
}

juce::File Exporter::folderFor (const LoopSet& set, const juce::File& root)
{
    return root.getChildFile (
        safefile::nameComponent (genreInName (set) + " " + bpmText (set.bpm) + " BPM " + shortId (set), "Loop", 96));
}

juce::AudioBuffer<float> laneAudio (const LoopSet& set, int laneIndex,
                                    const std::vector<Exporter::LaneMix>* mixes, float masterDb)
{
    const int n = exportLength (set);
    juce::AudioBuffer<float> out (2, n);
    out.clear();

    if (laneIndex < 0 || (size_t) laneIndex >= set.lanes.size() || set.lanes[(size_t) laneIndex] == nullptr)
        return out;

    const auto* m = mixAt (mixes, laneIndex);
    const float level = masterDb + set.trimDb + (m != nullptr ? m->gainDb : 0.0f);
    // The levels add in dB: master -6, trim 0 and lane 0 give 10^(-0.3), about 0.501. At -100 dB
    // or below the gain is 0 and the buffer stays silent.
    const float gain = level > -100.0f ? std::pow (10.0f, level / 20.0f) : 0.0f;
    if (gain == 0.0f || ! std::isfinite (gain))
        return out;

    const auto& audio = set.lanes[(size_t) laneIndex]->audio;
    const int srcChannels = audio.getNumChannels();
    // A lane shorter than the set leaves the rest silent; a longer one is cut at the set's length.
    const int count = std::min (n, audio.getNumSamples());
    if (srcChannels == 0 || count <= 0)
        return out;

    for (int ch = 0; ch < 2; ++ch)
        out.copyFrom (ch, 0, audio.getReadPointer (std::min (ch, srcChannels - 1)), count, gain);
    return out;
}

bool Exporter::writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer,
                         double sampleRate, double bpm, int bars, const juce::File& root)
{
    lastError = {};
    if (file == juce::File() || ! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
    {
        lastError = "nothing to write";
        return false;
    }

    const auto folder = file.getParentDirectory();
    // Without a root, the anchor is the deepest folder of the path that already exists, so only
    // the missing folders below it are made.
    const auto anchor = root != juce::File() ? root : safefile::nearestExistingFolder (folder);
    if (auto problem = safefile::makeFolderInside (anchor, folder); problem.isNotEmpty())
    {
        lastError = problem;
        return false;
    }

    std::unique_ptr<safefile::ExclusiveFile> stream;
    juce::File candidate;
    const auto claim = safefile::claimName (
        file, ".wav", [&] (const juce::File& f) { return holdsSameAudio (f, buffer, sampleRate); }, stream, candidate, lastError);
    if (claim == safefile::Claim::reused)
        lastWritten = candidate;
    // A reused file is a success with nothing written, and lastWasFloat keeps its previous value.
    // Any other outcome than created leaves lastError as claimName set it.
    if (claim != safefile::Claim::created)
        return claim == safefile::Claim::reused;

    const auto metadata = acidMetadata (bpm, bars);
    const int channels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    bool asFloat = false;
    // A cleared buffer skips the peak scan and is written as 24-bit.
    if (channels > 0 && ! buffer.hasBeenCleared())
    {
        float peak = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            peak = std::max (peak, buffer.getMagnitude (ch, 0, numSamples));
        // Float is chosen only above full scale: a peak of 1.2 gives 32-bit float, a peak of 0.9
        // gives 24-bit.
        asFloat = peak > 1.0f;
    }

    auto* out = stream.get();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (out, sampleRate, (unsigned int) channels, asFloat ? 32 : 24, metadata, 0));

    bool ok = writer != nullptr;
    int error = 0;
    if (ok)
    {
        // From here the stream belongs to the writer. `out` stays usable until writer.reset(),
        // which destroys the stream.
        stream.release(); // the writer owns it now
        ok = writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
        ok = writer->flush() && ok;
        out->flush();
        // The error code is read before writer.reset(), because the stream does not outlive the
        // writer.
        error = out->errorCode();
        ok = ok && error == 0;
        writer.reset();
    }
    // When no writer was made, this closes the claimed stream; otherwise the stream was already
    // released and this does nothing.
    stream.reset();

    if (ok)
    {
        // Read the header back: a short write (a full disk) must not pass for a file.
        auto check = openWav (candidate);
        ok = check != nullptr && check->lengthInSamples == (juce::int64) numSamples
             && (int) check->numChannels == channels;
        if (! ok)
            error = ENOSPC;
    }

    if (! ok)
    {
        // The partial file is deleted so that nothing broken is left at the claimed name.
        candidate.deleteFile();
        lastError = (error != 0 ? safefile::reasonFor (error) : juce::String ("the file could not be written"))
                    + " (" + candidate.getFullPathName() + ")";
        return false;
    }

    lastWasFloat = asFloat;
    lastWritten = candidate;
    return true;
}

juce::File Exporter::writeMix (const LoopSet& set, const std::vector<LaneMix>* mixes, float masterDb,
                               const juce::File& folder, const juce::String& suffix, const juce::File& root)
{
    const int n = exportLength (set);
    juce::AudioBuffer<float> mix (2, n);
    mix.clear();

    for (int i = 0; i < (int) set.lanes.size(); ++i)
    {
        if (! isAudible (set, i, mixes))
            continue;
        const auto lane = laneAudio (set, i, mixes, masterDb);
        for (int ch = 0; ch < 2; ++ch)
            mix.addFrom (ch, 0, lane, ch, 0, n);
    }

    const auto file = folder.getChildFile (baseName (set, suffix) + ".wav");
    if (! writeWav (file, mix, set.sampleRate, set.bpm, set.bars, root))
        return {};
    // This may be an earlier identical file or a numbered sibling, not the requested name.
    return lastWritten;
}

juce::String Exporter::stemName (const LoopSet& set, int laneIndex)
{
    const Role role = set.lanes[(size_t) laneIndex]->role;
    auto name = roleText (role);
    // Only rendered lanes of the same role before this one are counted, so a third HAT lane is
    // "HAT 3". The caller must pass an index in range with a non-null lane.
    int before = 0;
    for (int j = 0; j < laneIndex; ++j)
        if (set.lanes[(size_t) j] != nullptr && set.lanes[(size_t) j]->role == role)
            ++before;
    if (before > 0)
        name << " " << (before + 1);
    return name;
}

juce::File Exporter::writeLane (const LoopSet& set, int laneIndex, const std::vector<LaneMix>* mixes,
                                float masterDb, const juce::File& folder, const juce::String& suffix,
                                const juce::File& root)
{
    if (laneIndex < 0 || (size_t) laneIndex >= set.lanes.size() || set.lanes[(size_t) laneIndex] == nullptr)
    {
        lastError = "the lane was not rendered";
        return {};
    }

    const auto file = folder.getChildFile (baseName (set, suffix) + " " + stemName (set, laneIndex) + ".wav");
    if (! writeWav (file, laneAudio (set, laneIndex, mixes, masterDb), set.sampleRate, set.bpm, set.bars, root))
        return {};
    return lastWritten;
}

juce::Array<juce::File> Exporter::writeAllLanes (const LoopSet& set, const std::vector<LaneMix>* mixes,
                                                 float masterDb, const juce::File& folder,
                                                 const juce::String& suffix, const juce::File& root)
{
    juce::Array<juce::File> written;
    juce::String firstError;
    for (int i = 0; i < (int) set.lanes.size(); ++i)
    {
        if (! isAudible (set, i, mixes))
            continue;
        const auto f = writeLane (set, i, mixes, masterDb, folder, suffix, root);
        // A lane counts as written only if its file exists after the call.
        if (f != juce::File() && f.existsAsFile())
            written.add (f);
        else if (firstError.isEmpty())
            firstError = lastError;
    }
    // Ends as the first lane's failure, or empty when every lane succeeded, replacing whatever the
    // last writeLane left.
    lastError = firstError;
    return written;
}

bool Exporter::hasAudibleLane (const LoopSet& set, const std::vector<LaneMix>* mixes)
{
    for (int i = 0; i < (int) set.lanes.size(); ++i)
        if (isAudible (set, i, mixes))
            return true;
    return false;
}
} // namespace zolt
