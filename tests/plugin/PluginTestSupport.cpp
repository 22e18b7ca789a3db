/*
 * Builds test fixtures and drives the processor without a host. writeLibrary synthesises click
 * WAVs and a JSON manifest into the folder under XDG_DATA_HOME that removeLibrary clears. makeSet
 * and publish skip that library and the renderer by handing a built set straight to the processor.
 * TestHead reports a scripted position and Harness advances it after each block while it plays.
 * waitForSet and waitIdle pump the message loop until the processor's render counter drains, so
 * generation that finishes on the message thread can complete.
 */
#include "PluginTestSupport.h"

#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace plugintest
{
namespace
{
// removeLibrary and writeLibrary both resolve the folder here, so fixtures are written to and
// cleared from the same place; the variable is read on every call, not cached.
juce::File libraryFolder()
{
    const auto* xdg = std::getenv ("XDG_DATA_HOME");
    return juce::File (juce::String (xdg != nullptr ? xdg : "")).getChildFile ("Brenwick").getChildFile ("Kavrin");
}

/** One bar of clicks: a decaying burst on every quarter note, a different pitch per role. */
void writeWav (const juce::File& file, zolt::Role role, std::int64_t frames)
{
    // The sample rate is fixed at 48 kHz, so a beat is 24000 samples, a quarter note at 120 BPM.
    // The tone is 80 Hz plus 70 Hz per role step, e.g. 220 Hz for role value 2. Each burst lasts
    // at most 4000 samples with an 800-sample decay constant, and the right channel is 0.8 times
    // the left.
    juce::AudioBuffer<float> audio (2, (int) frames);
    audio.clear();
    const double rate = 48000.0;
    const int beat = (int) (rate * 0.5);
    const double freq = 80.0 + 70.0 * (int) role;
    for (int start = 0; start < (int) frames; start += beat)
        for (int j = 0; j < 4000 && start + j < (int) frames; ++j)
        {
            const float v = 0.5f * std::exp (-j / 800.0f) * (float) std::sin (2.0 * juce::MathConstants<double>::pi * freq * j / rate);
            audio.setSample (0, start + j, v);
            audio.setSample (1, start + j, 0.8f * v);
        }
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream().release());
    // createWriterFor takes ownership of the stream only when it returns a writer, so out is
    // released only in that case; on failure the unique_ptr still deletes the stream and nothing
    // is written.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), rate, 2, 16, {}, 0));
    if (writer != nullptr)
    {
        out.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
}
} // namespace

void removeLibrary() { libraryFolder().deleteRecursively(); }

void writeLibrary (const std::vector<SetSpec>& sets)
{
    removeLibrary();
    auto root = libraryFolder();
    auto drums = root.getChildFile ("Drums");
    drums.createDirectory();

    // WAVs are named by role and frame count, so groups with the same role and length share one
    // file, even across sets, and each file is written only once.
    std::map<juce::String, bool> written;
    juce::Array<juce::var> setArray;
    for (const auto& s : sets)
    {
        auto* set = new juce::DynamicObject();
        set->setProperty ("genre", s.genre);
        set->setProperty ("pack", "Fixture Pack");
        set->setProperty ("name", s.name.isNotEmpty() ? s.name : s.genre + " set");
        set->setProperty ("bpm", s.bpm);
        set->setProperty ("feel", s.feel);
        set->setProperty ("setGain", 0.0);
        juce::Array<juce::var> groups;
        for (const auto& g : s.groups)
        {
            // A bar of four beats lasts 240 / bpm seconds, so one bar at 120 BPM is 2 s, or 96000
            // frames at 48 kHz, stored as e.g. the kick role name followed by _96000.wav.
            const auto frames = (std::int64_t) std::llround (g.bars * 240.0 / s.bpm * 48000.0);
            const auto name = juce::String (zolt::roleName (g.role)) + "_" + juce::String (frames) + ".wav";
            if (! written[name])
            {
                writeWav (drums.getChildFile (name), g.role, frames);
                written[name] = true;
            }
            auto* file = new juce::DynamicObject();
            file->setProperty ("file", name);
            file->setProperty ("sr", 48000);
            file->setProperty ("ch", 2);
            file->setProperty ("bits", 16);
            file->setProperty ("frames", (juce::int64) frames);
            file->setProperty ("bars", g.bars);
            file->setProperty ("peak", 0.5);
            auto* group = new juce::DynamicObject();
            group->setProperty ("id", g.id);
            group->setProperty ("key", "g" + juce::String (g.id));
            group->setProperty ("role", zolt::roleName (g.role));
            group->setProperty ("bars", g.bars);
            group->setProperty ("hitRms", -14.0);
            group->setProperty ("density", g.density);
            group->setProperty ("bb2", 0.5);
            group->setProperty ("bb4", 0.5);
            group->setProperty ("peak", -6.0);
            group->setProperty ("files", juce::Array<juce::var> { juce::var (file) });
            groups.add (juce::var (group));
        }
        set->setProperty ("groups", groups);
        setArray.add (juce::var (set));
    }

    juce::Array<juce::var> genres;
    // The manifest always lists these three genres, whichever genres the given sets use.
    for (auto* id : { "trap", "rnb", "house" })
    {
        auto* g = new juce::DynamicObject();
        g->setProperty ("id", id);
        g->setProperty ("name", id);
        g->setProperty ("feelDefault", 2);
        genres.add (juce::var (g));
    }
    auto* manifest = new juce::DynamicObject();
    manifest->setProperty ("generated", "fixture");
    manifest->setProperty ("genres", genres);
    manifest->setProperty ("sets", setArray);
    testsupport::writeText (root.getChildFile ("manifest.json"), juce::JSON::toString (juce::var (manifest)));
}

std::vector<SetSpec> standardLibrary()
{
    using namespace zolt;
    std::vector<SetSpec> sets;
    sets.push_back ({ "trap", "Trap A", 120, 2, { { 101, KICK }, { 102, SNARE }, { 103, HAT }, { 104, OPENHAT }, { 105, PERC }, { 106, CLAP } } });
    sets.push_back ({ "trap", "Trap B", 120, 2, { { 201, KICK }, { 202, SNARE }, { 203, HAT }, { 204, OPENHAT }, { 205, PERC }, { 206, CLAP } } });
    sets.push_back ({ "rnb", "Rnb A", 120, 2, { { 301, KICK }, { 302, SNARE }, { 303, HAT }, { 304, OPENHAT }, { 305, PERC } } });
    sets.push_back ({ "house", "House A", 120, 2, { { 401, KICK }, { 402, CLAP }, { 403, HAT }, { 404, OPENHAT }, { 405, PERC } } });
    return sets;
}

// The buffer is sized to at least one sample, so a zero length still yields a valid buffer, just
// with no samples filled. Each lane in state.lanes carries only the matching role, one per
// rendered lane in the same order.
std::shared_ptr<const zolt::LoopSet> makeSet (const std::vector<int>& roles, std::int64_t length,
                                              const std::function<float (int, std::int64_t)>& value, double bpm,
                                              int bars, float trimDb)
{
    auto set = std::make_shared<zolt::LoopSet>();
    set->sampleRate = 48000.0;
    set->bpm = bpm;
    set->bars = bars;
    set->lengthSamples = length;
    set->trimDb = trimDb;
    for (size_t i = 0; i < roles.size(); ++i)
    {
        auto lane = std::make_shared<zolt::RenderedLane>();
        lane->role = (zolt::Role) roles[i];
        lane->audio.setSize (2, (int) std::max<std::int64_t> (length, 1));
        for (std::int64_t k = 0; k < length; ++k)
        {
            const float v = value ((int) i, k);
            lane->audio.setSample (0, (int) k, v);
            lane->audio.setSample (1, (int) k, v);
        }
        set->lanes.push_back (lane);
        zolt::GenLane gl;
        gl.role = (zolt::Role) roles[i];
        set->state.lanes.push_back (gl);
    }
    return set;
}

// Clearing hasPosition simulates a host that reports no position at all; each other field is
// reported only while its flag is set, so tests can withhold tempo, beat position or sample time
// one at a time.
juce::Optional<juce::AudioPlayHead::PositionInfo> TestHead::getPosition() const
{
    if (! hasPosition)
        return {};
    PositionInfo info;
    if (hasBpm)
        info.setBpm (bpm);
    if (hasPpq)
        info.setPpqPosition (ppq);
    if (hasSamples)
        info.setTimeInSamples (samples);
    info.setIsPlaying (playing);
    return info;
}

// The dispatch loop runs in slices of 5 ms until the requested time has passed, so posted messages
// are delivered even when none arrive.
void pump (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

// The play head is attached before prepareToPlay, so the processor has it from the first block.
Harness::Harness (double rate, int block, bool withHead) : sampleRate (rate), blockSize (block)
{
    proc = std::make_unique<VOVEZIVIVProcessor>();
    if (withHead)
        proc->setPlayHead (&head);
    proc->prepareToPlay (rate, block);
    buffer.setSize (proc->getTotalNumOutputChannels(), block);
    pump (20); // the call prepareToPlay posts
}

// proc is declared before head, so as a member it would be destroyed after head; detaching and
// resetting here keeps the processor from holding a pointer to a destroyed play head.
Harness::~Harness()
{
    if (proc != nullptr)
        proc->setPlayHead (nullptr);
    proc.reset();
}

// The head moves after each block, so the next block sees the position just past the audio already
// produced.
void Harness::process (int n)
{
    for (int i = 0; i < n; ++i)
    {
        proc->processBlock (buffer, midi);
        if (head.playing)
            advanceHead (buffer.getNumSamples());
    }
}

void Harness::processSamples (int numSamples)
{
    // The buffer keeps this new length, so later process calls also run blocks of numSamples
    // rather than the harness's blockSize.
    buffer.setSize (proc->getTotalNumOutputChannels(), numSamples, false, false, true);
    proc->processBlock (buffer, midi);
    if (head.playing)
        advanceHead (numSamples);
}

bool Harness::waitForSet (int timeoutMs)
{
    // Both conditions are needed: a set may already be playing while a newer render is still
    // outstanding, and the wait should end only once that one has landed too.
    return testsupport::pumpUntil ([this] { return proc->currentSet != nullptr && proc->rendersPending.load() == 0; },
                                   timeoutMs);
}

bool Harness::waitIdle (int timeoutMs)
{
    return testsupport::pumpUntil ([this] { return proc->rendersPending.load() == 0; }, timeoutMs);
}

void Harness::publish (std::shared_ptr<const zolt::LoopSet> set)
{
    // The pending count rises before the hand-over, as for a started render, and the generation is
    // pre-incremented so this set is the newest the processor has seen.
    ++proc->rendersPending;
    proc->handOver (++proc->renderGeneration, std::move (set));
}

void Harness::advanceHead (int numSamples)
{
    // Quarter notes advance by samples times bpm over 60 times the rate: 256 samples at 120 BPM
    // and 48 kHz move ppq by 256 * 120 / 2880000, about 0.0107.
    head.ppq += numSamples * head.bpm / (60.0 * sampleRate);
    head.samples += numSamples;
}

float Harness::processPeak (int n, int channel)
{
    float loudest = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        process();
        loudest = std::max (loudest, peak (channel));
    }
    return loudest;
}

// The magnitude covers the whole current buffer, i.e. only the last block processed.
float Harness::peak (int channel) const { return buffer.getMagnitude (channel, 0, buffer.getNumSamples()); }
} // namespace plugintest

namespace plugintest
{
// Each lane maps one bar, and the record's genre, seed and loop length are fixed, so only the
// group ids, roles and tempo vary between tests.
zolt::GenState record (const std::vector<std::pair<int, zolt::Role>>& lanes, double bpm)
{
    zolt::GenState s;
    s.genre = "trap";
    s.hostBpm = bpm;
    s.loopBars = 1;
    s.seed = 99;
    for (const auto& [group, role] : lanes)
    {
        zolt::GenLane lane;
        lane.group = group;
        lane.role = role;
        lane.mapping.bars = 1.0;
        s.lanes.push_back (lane);
    }
    return s;
}

juce::MemoryBlock saveState (VOVEZIVIVProcessor& proc)
{
    juce::MemoryBlock block;
    proc.getStateInformation (block);
    return block;
}

void setParam (VOVEZIVIVProcessor& proc, const juce::String& id, float value)
{
    auto* p = proc.parameters.getParameter (id);
    // The value is given in the parameter's own range and converted to the normalised 0 to 1 form
    // that setValueNotifyingHost expects.
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}

// The raw parameter value is already in the parameter's own range, so no conversion is needed.
float param (VOVEZIVIVProcessor& proc, const juce::String& id) { return proc.parameters.getRawParameterValue (id)->load(); }
} // namespace plugintest
