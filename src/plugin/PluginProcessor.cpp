/*
 * Turns a stem library into a generated drum loop and plays it, with four master effects and
 * per-lane lock, mute, solo and gain. The message thread owns the generation record (genState),
 * the undo history and every render request. Finished loop sets come back from a render pool, are
 * checked against renderGeneration and published through publishedSet for the audio thread. A set
 * that is replaced waits in retiredSets until the player no longer holds it. processBlock follows
 * the host transport, drives playback into the main and role buses, and runs the effect chain on
 * the main bus only. Saved state is a ValueTree holding the record as JSON, the parameter tree and
 * each parameter's raw host value; restoring it always ends in applyLoadedState on the message
 * thread.
 */
#include "plugin/PluginProcessor.h"

#include "effects/FxNames.h"
#include "export/SafeFile.h"
#include "library/Json.h"
#include "library/Platform.h"
#include "generation/Recipe.h"
#include "plugin/StateBlob.h"
#include "ui/WheelEditor.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <system_error>
#include <chrono>
#include <thread>

// Index 0 is the main mix. Indexes 1 to 8 are the role buses that processBlock maps into out.aux,
// so this order must match the order playback expects for its aux slots.
const std::array<const char*, 9> VOVEZIVIVProcessor::kBusNames = {
    "Main", "Kick", "Snare / Clap", "Rim", "Hi-Hat", "Open Hat", "Perc / Shaker / Tom", "Impact / Cymbals", "Break"
};

// Every bus, main included, is declared stereo and enabled. A host may still disable role buses,
// which isBusesLayoutSupported accepts.
juce::AudioProcessor::BusesProperties VOVEZIVIVProcessor::makeBuses()
{
    BusesProperties buses;
    for (auto* name : kBusNames)
        buses = buses.withOutput (name, juce::AudioChannelSet::stereo(), true);
    return buses;
}

namespace
{
// The saved state and the processor look parameters up by these string IDs: "master", "fx0" to
// "fx3", "fx0on" to "fx3on", and "intbpm". Renaming one breaks older saved states and the raw
// pointers taken in the constructor.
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
        // Only the first letter is capitalised after lower-casing the whole name, so an effect
        // name "TAPE" shows as "Tape" and its switch as "Tape On".
        const auto display = name.substring (0, 1).toUpperCase() + name.substring (1);
        layout.add (std::make_unique<AudioParameterBool> (ParameterID { id + "on", 1 }, display + " On", false));
        layout.add (std::make_unique<AudioParameterFloat> (ParameterID { id, 1 }, display,
                                                           NormalisableRange<float> (0.0f, 1.0f, 0.001f),
                                                           zolt::fxDefault (i)));
    }
    // This tempo is passed to playback as intBpm in every block, and playback.tempoFor uses it
    // together with the host transport.
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "intbpm", 1 }, "Internal BPM",
                                                       NormalisableRange<float> (40.0f, 300.0f, 0.01f), 140.0f));
    return layout;
}

juce::int64 nowMs() { return juce::Time::currentTimeMillis(); }

// Returns an empty string when the variable is unset, so callers treat any non-empty value as the
// switch being on.
juce::String envSwitch (const char* name) { return juce::SystemStats::getEnvironmentVariable (name, {}); }

/** A var as a finite double (anything else gives fallback). */
double finiteOr (const juce::var& v, double fallback)
{
    // A property missing from a ValueTree reads back as void, so an absent key gives the fallback
    // rather than zero.
    if (v.isVoid() || v.isUndefined())
        return fallback;
    const auto d = (double) v;
    // NaN or infinity from an edited or damaged state never reaches the caller.
    return std::isfinite (d) ? d : fallback;
}

// Gives, per effect, the chance that randomiseFx switches it on and the amount range used when it
// is on. For effect 0 with a draw of 0.5 the amount is 0.25 + 0.5 × (0.70 − 0.25) = 0.475.
struct FxRange
{
    float probability, low, high;
};
constexpr std::array<FxRange, 4> kFxRandom { { { 0.70f, 0.25f, 0.70f },
                                               { 0.55f, 0.15f, 0.50f },
                                               { 0.50f, 0.20f, 0.65f },
                                               { 0.45f, 0.20f, 0.60f } } };
} // namespace

//==============================================================================
VOVEZIVIVProcessor::VOVEZIVIVProcessor()
    : juce::AudioProcessor (makeBuses()),
      parameters (*this, nullptr, juce::Identifier ("PARAMS"), makeLayout())
{
    // The member generator supplies the generation seeds through drawSeed, so each instance starts
    // from a different sequence.
    random.setSeedRandomly();

    // These pointers are taken before loadLibrary and the self check, which both rely on them. If
    // a cast gave null, processBlock and exportVariant fall back to 0 dB and 140 BPM.
    masterParam = dynamic_cast<juce::AudioParameterFloat*> (parameters.getParameter ("master"));
    intBpmParam = dynamic_cast<juce::AudioParameterFloat*> (parameters.getParameter ("intbpm"));
    for (int i = 0; i < 4; ++i)
    {
        // These are the atomic values behind each parameter, read lock-free on the audio thread in
        // processBlock and on the message thread in currentFx.
        fxAmountRaw[(size_t) i] = parameters.getRawParameterValue ("fx" + juce::String (i));
        fxOnRaw[(size_t) i] = parameters.getRawParameterValue ("fx" + juce::String (i) + "on");
    }

    loadLibrary();

    if (envSwitch ("VOVEZIVIV_STATETEST").isNotEmpty())
        runStateSelfCheck();

    // The 100 ms timer frees retired sets and renders a settled host tempo (timerCallback).
    startTimer (100);

    // Auto-generation is scheduled only when the library was ready at construction; while a big
    // library is still loading, manifestOk is false here.
    if (manifestOk && envSwitch ("VOVEZIVIV_AUTOGEN").isNotEmpty())
        scheduleAutoGenerate();
}

VOVEZIVIVProcessor::~VOVEZIVIVProcessor()
{
    // The timer stops first, so timerCallback cannot start a new render while teardown runs.
    stopTimer();
    if (sharedLibrary != nullptr)
        sharedLibrary->unsubscribe (sharedLibraryToken);
    // Bumping the generation makes the cancelled predicate of any job already running return true,
    // and handOver drops whatever it still delivers.
    ++renderGeneration;
    // Jobs still queued for this instance are removed, since each one captures this.
    renderPool->removeJobsOf (this);
    // This balances the retain of the manifest revision; zero means no revision is held.
    if (cachedRevision != 0)
        renderPool->release (cachedRevision);
    // After the clear, every WeakReference held by a pending callAsync or callAfterDelay lambda
    // resolves to null, so those lambdas do nothing.
    masterReference.clear();
}

void VOVEZIVIVProcessor::loadLibrary()
{
    sharedLibrary = SharedLibrary::acquire();
    // The token is kept so the destructor can unsubscribe. Library events then reach libraryEvent
    // on this instance.
    sharedLibraryToken = sharedLibrary->subscribe ([this] (const SharedLibrary::Event& e) { libraryEvent (e); });
    // The library is still loading and holds no sets yet, so there is nothing to copy. The
    // instance waits for libraryEvent instead of reporting a problem.
    if (sharedLibrary->loading() && sharedLibrary->library()->sets.empty())
    {
        // A big library is on its way: this instance takes it over when it arrives (libraryEvent).
        manifestOk = false;
        libraryStatus = kLibraryLoading;
        genState.genre = "trap";
        return;
    }
    const auto problem = sharedLibrary->problem();
    // The manifest is a private copy, so the genre filter below changes only this instance's view
    // and not the shared library.
    manifest = *sharedLibrary->library();
    // The index is built before anything calls manifest.group (inLibrary, lanesForUI).
    manifest.buildIndex();
    manifestOk = problem.isEmpty();

    if (manifestOk)
    {
        // The genre filter runs before the generator and renderer are built from the manifest, so
        // neither of them sees a non-standard genre.
        manifest.keepGenresOnly ({ std::begin (zolt::kStandardGenres), std::end (zolt::kStandardGenres) });
        generator = std::make_unique<zolt::Generator> (manifest);
        renderer = std::make_unique<zolt::Renderer> (manifest);
        // The render pool keeps this revision alive while cachedRevision holds it; the destructor
        // releases it.
        cachedRevision = manifest.revision;
        renderPool->retain (cachedRevision);
        genState.genre = "trap";
        return;
    }
    // A non-empty problem leaves generator and renderer null and fills libraryStatus and
    // libraryHelp for the editor.
    describeLibraryProblem (sharedLibrary->manifestFile(), problem);
}

// There are two cases. If the manifest file exists, the text reports a read error with its path
// and problem. Otherwise it lists the user support folder first, then each system support folder,
// separated by "or", followed by the install command.
void VOVEZIVIVProcessor::describeLibraryProblem (const juce::File& file, const juce::String& problem)
{
    const auto command = zolt::platform::demoInstallCommand();
    if (file.existsAsFile())
    {
        libraryStatus = "Can't read the stem library: " + problem;
        libraryHelp = "The stem library could not be read.\n" + file.getFullPathName() + "\n" + problem
                      + "\n\nReinstall the demo library with:\n" + command;
        return;
    }
    const auto folder = [] (const juce::File& base) {
        return base.getChildFile ("Brenwick").getChildFile ("Kavrin").getFullPathName();
    };
    libraryStatus = "No stem library: run " + command;
    juce::String where = folder (zolt::platform::userSupportFolder());
    for (const auto& base : zolt::platform::systemSupportFolders())
        where << "\nor\n" << folder (base);
    libraryHelp = "No stem library was found in\n" + where + "\n\nInstall the demo library with:\n" + command;
}

// Writes known effect values, saves the state, overwrites the same values with different ones,
// restores the saved state and prints what came back next to the expected value. A working save
// and restore prints matching pairs on stderr.
void VOVEZIVIVProcessor::runStateSelfCheck()
{
    setFxOn (0, true);
    setFxAmt (0, 0.73f);
    setFxOn (3, true);
    setFxAmt (3, 0.21f);
    setFxOn (2, false);
    setFxAmt (2, 0.0f);

    juce::MemoryBlock saved;
    getStateInformation (saved);

    setFxOn (0, false);
    setFxAmt (0, 0.0f);
    setFxOn (3, false);
    setFxAmt (3, 0.0f);
    setFxOn (2, true);
    setFxAmt (2, 0.9f);

    setStateInformation (saved.getData(), (int) saved.getSize());
    // A diagnostic leaves no trace in the edit history (the restore above starts one).
    history.clear();
    historyIndex = -1;

    // This uses the same 0.5 threshold that processBlock uses to read a switch as on.
    const auto on = [this] (int i) { return fxOnRaw[(size_t) i]->load() > 0.5f ? 1 : 0; };
    const auto amount = [this] (int i) { return fxAmountRaw[(size_t) i]->load(); };
    std::ostringstream line;
    line << "[statetest] compOn=" << on (0) << " (want 1)"
         << "  compAmt=" << amount (0) << " (want 0.73)"
         << "  tapeOn=" << on (3) << " (want 1)"
         << "  tapeAmt=" << amount (3) << " (want 0.21)"
         << "  transientOn=" << on (2) << " (want 0)"
         << "  transientAmt=" << amount (2) << " (want 0)\n";
    std::cerr << line.str() << std::flush;
}

// The genre comes from VOVEZIVIV_GENRE and generation runs 1200 ms later. The weak reference makes
// the delayed call a no-op if the processor is gone by then.
void VOVEZIVIVProcessor::scheduleAutoGenerate()
{
    const auto genre = envSwitch ("VOVEZIVIV_GENRE");
    juce::WeakReference<VOVEZIVIVProcessor> weak (this);
    juce::Timer::callAfterDelay (1200, [weak, genre] {
        auto* p = weak.get();
        if (p == nullptr)
            return;
        if (genre.isNotEmpty())
            p->setGenre (genre);
        // restartRequested is set only when autoPlay goes from false to true, so a second
        // auto-generate does not restart a loop that is already playing.
        if (! p->autoPlay.exchange (true))
            p->restartRequested.store (true);
        // The change message lets the editor show the new genre before the generation itself
        // reports.
        p->sendChangeMessage();
        p->generate();
    });
}

//==============================================================================
const juce::String VOVEZIVIVProcessor::getName() const { return "Brenwick Kavrin"; }
void VOVEZIVIVProcessor::releaseResources() {}
double VOVEZIVIVProcessor::getTailLengthSeconds() const { return 0.0; }
// MIDI is accepted, but processBlock leaves its MidiBuffer argument unused.
bool VOVEZIVIVProcessor::acceptsMidi() const { return true; }
bool VOVEZIVIVProcessor::producesMidi() const { return false; }
bool VOVEZIVIVProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* VOVEZIVIVProcessor::createEditor() { return new wheel::WheelEditor (*this); }
bool VOVEZIVIVProcessor::hasEditor() const { return true; }
int VOVEZIVIVProcessor::getNumPrograms() { return 1; }
int VOVEZIVIVProcessor::getCurrentProgram() { return 0; }
void VOVEZIVIVProcessor::setCurrentProgram (int) {}
const juce::String VOVEZIVIVProcessor::getProgramName (int) { return "Default"; }
void VOVEZIVIVProcessor::changeProgramName (int, const juce::String&) {}

// The main bus must be stereo. A role bus may be stereo or disabled. For example, a mono main is
// rejected, a disabled bus 3 is accepted and a mono bus 3 is rejected.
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

//==============================================================================
// Audio thread.

void VOVEZIVIVProcessor::prepareToPlay (double newRate, int maximumBlockSize)
{
    // A host may prepare again while the loop plays (a new block size, a settings change).
    // At the same rate the loop and the effects go on where they were, without a break;
    // at another rate they start afresh and the loop fades in.
    const bool sameRate = prepared.load() && std::abs (sampleRate.load() - newRate) <= 0.5;
    // The host clock is reset on every prepare, including a prepare at the same rate.
    hostClock.reset();
    // The ramp buffer is sized to the block, with at least 64 floats, and is zeroed.
    player.rampBuffer.assign ((size_t) std::max (64, maximumBlockSize), 0.0f);
    if (! sameRate)
    {
        // The effect chain and the player are rebuilt only for a new rate. At the same rate (for
        // example 48000 again) they keep their state, which the comment above describes.
        chain.prepare (newRate, maximumBlockSize);
        fxRingingOut = false;
        fxQuietSamples = 0;
        player.fadeLength = LoopPlayer::fadeLengthFor (newRate);
        player.trimRampLength = LoopPlayer::trimRampLengthFor (newRate);
        player.reset();
    }

    // The old rate is read and replaced in one step so rateChanged compares against the value that
    // was in use.
    const double previous = sampleRate.exchange (newRate);
    // prepared is set only after the rate is stored, so requestRender never sees prepared with a
    // stale rate.
    prepared.store (true);

    // After a change of rate the set made for the old rate stays published: it is bridged
    // (read at the ratio of the rates) until the render for the new rate arrives.
    const bool rateChanged = std::abs (previous - newRate) > 0.5;
    if (rateChanged)
        ++renderGeneration;

    juce::WeakReference<VOVEZIVIVProcessor> weak (this);
    // A render is asked for on every rate change. It is also asked for when lanes exist but
    // nothing is published, which covers a generate or restore that ran before the first prepare,
    // when requestRender returned early.
    juce::MessageManager::callAsync ([weak, rateChanged] {
        auto* p = weak.get();
        if (p == nullptr)
            return;
        if (rateChanged || (p->publishedSet.load() == nullptr && ! p->genState.lanes.empty()))
            p->requestRender();
    });
}

void VOVEZIVIVProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    // Every channel is cleared first, so buses that playback does not write, and the main bus when
    // nothing plays, output silence.
    for (int ch = 0; ch < numChannels; ++ch)
        buffer.clear (ch, 0, numSamples);
    // applyLoadedState reads this count to decide whether a saved tempo may still be taken.
    blocksProcessed.fetch_add (1);

    // Transport.
    HostTransport report;
    bool reported = false, timelineKnown = false;
    std::int64_t timeline = 0;
    if (auto* head = getPlayHead())
    {
        if (const auto pos = head->getPosition())
        {
            reported = true;
            // A bpm that is missing, zero, negative or not finite is not copied into report.
            if (const auto bpm = pos->getBpm(); bpm.hasValue() && *bpm > 0.0 && std::isfinite (*bpm))
                report.bpm = *bpm;
            if (const auto q = pos->getPpqPosition(); q.hasValue() && std::isfinite (*q))
            {
                report.ppqKnown = true;
                report.ppq = *q;
            }
            if (const auto at = pos->getTimeInSamples(); at.hasValue())
            {
                timelineKnown = true;
                timeline = *at;
            }
            report.playing = pos->getIsPlaying();
        }
    }
    // reported is false when there is no play head or no position, and hostClock.follow derives
    // the transport for this block from that.
    const auto transport = hostClock.follow (report, reported, timeline, timelineKnown, numSamples, sampleRate.load());
    const double intBpm = intBpmParam != nullptr ? (double) intBpmParam->get() : 140.0;

    if (isNonRealtime())
        awaitOfflineRender (playback.tempoFor (transport, intBpm));

    BlockOutputs out;
    out.numSamples = numSamples;
    // With zero channels, out.left stays null, so playback still advances but the function returns
    // before the effects.
    if (numChannels > 0)
    {
        out.left = buffer.getWritePointer (0);
        out.right = numChannels > 1 ? buffer.getWritePointer (1) : out.left;
        // The role buses that take part.
        for (int k = 1; k <= kNumAuxBuses; ++k)
        {
            const auto* bus = getBus (false, k);
            if (bus == nullptr || ! bus->isEnabled() || bus->getNumberOfChannels() < 2)
                continue;
            const int first = getChannelIndexInProcessBlockBuffer (false, k, 0);
            if (first < 0 || first + 1 >= numChannels)
                continue;
            out.aux[(size_t) (k - 1)] = { buffer.getWritePointer (first), buffer.getWritePointer (first + 1) };
            out.auxCount = k;
        }
    }

    const float masterDb = masterParam != nullptr ? masterParam->get() : 0.0f;
    // played reports whether the loop sounded in this block; it selects between the normal chain
    // path and the ring-out path below.
    const bool played = playback.process (transport, intBpm, masterDb, out);
    if (out.left == nullptr || out.right == nullptr)
        return;

    // Master effects on the main bus only. Switches and amounts blend over 10 ms inside the
    // chain. After a stop the effects ring out on silence (the room's tail), and once that has
    // stayed below -100 dB for 50 ms the chain is cleared, so that the next start begins
    // with a silent room.
    zolt::FxParams fx;
    for (size_t i = 0; i < 4; ++i)
    {
        fx.on[i] = fxOnRaw[i]->load() > 0.5f;
        fx.amount[i] = fxAmountRaw[i]->load();
    }
    if (played)
    {
        // While playing, the chain runs every block, and fxRingingOut records whether the chain
        // still holds sound to ring out after a stop.
        chain.process (out.left, out.right, numSamples, fx);
        fxRingingOut = chain.active();
        fxQuietSamples = 0;
        return;
    }
    // Nothing is playing and no tail is left, so the cleared main bus stays silent and the chain
    // is not run.
    if (! fxRingingOut)
        return;
    chain.process (out.left, out.right, numSamples, fx);
    float peak = 0.0f;
    for (int t = 0; t < numSamples; ++t)
        peak = std::max ({ peak, std::abs (out.left[t]), std::abs (out.right[t]) });
    // 1.0e-5 is about −100 dB. Any louder block sets the count back to zero.
    fxQuietSamples = peak < 1.0e-5f ? fxQuietSamples + numSamples : 0;
    // At 48 kHz the bound is 2400 samples, so with 512-sample blocks the fifth quiet block in a
    // row resets the chain.
    if (fxQuietSamples >= (std::int64_t) (0.05 * sampleRate.load()) || ! chain.active())
    {
        chain.reset();
        fxRingingOut = false;
        fxQuietSamples = 0;
    }
}

void VOVEZIVIVProcessor::awaitOfflineRender (double tempoNow)
{
    // A host rendering offline waits for us: the bounce starts with the loop of the current
    // record at the current tempo and rate, never with silence or a stale tempo. While the
    // tempo moves from block to block (automation), the set playing is bridged instead.
    // Never on the message thread: the render is handed over there.
    const bool steady = lastOfflineTempo <= 0.0 || std::abs (tempoNow - lastOfflineTempo) < 0.001;
    lastOfflineTempo = tempoNow;
    // There is no wait when no playable record exists, when the tempo moved since the last block,
    // or on the message thread. handOver arrives through the message queue, and a wait on that
    // thread would hold the queue back.
    if (! recordPlayable.load() || ! steady || juce::MessageManager::existsAndIsCurrentThread())
        return;
    tempo.store (tempoNow); // lets the message thread request the render for this tempo

    // Ready means no render is pending and the published set matches the current tempo within
    // 0.001 BPM and the current rate within 0.5 Hz.
    const auto ready = [this, tempoNow] {
        if (rendersPending.load() > 0)
            return false;
        const auto* p = playback.protectPublished();
        return p != nullptr && std::abs (p->bpm - tempoNow) < 0.001 && std::abs (p->sampleRate - sampleRate.load()) < 0.5;
    };
    if (ready())
    {
        offlineWaitFailed = false;
        return;
    }
    if (offlineWaitFailed)
        return; // waited the whole bound once already: play what there is
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Polls every 2 ms. After kOfflineWaitMs the failure flag stays set, so later blocks play
    // without waiting until one block finds the set ready.
    while (! ready())
    {
        if (juce::Time::getMillisecondCounterHiRes() - start > kOfflineWaitMs)
        {
            offlineWaitFailed = true;
            return;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

//==============================================================================
// Background rendering and hand-over (message thread).

zolt::GenState VOVEZIVIVProcessor::retempoState (const zolt::GenState& state, double bpm) const
{
    // The third argument is true only when feelMode is 0. Without a generator the copy only takes
    // the new tempo.
    if (generator != nullptr)
        return generator->retempo (state, bpm, feelMode == 0);
    auto copy = state;
    copy.hostBpm = bpm;
    return copy;
}

void VOVEZIVIVProcessor::requestRender()
{
    // Without a library or a prepared rate nothing renders. prepareToPlay requests again once it
    // has run.
    if (! manifestOk || ! prepared.load())
        return;
    // timerCallback waits 150 ms after this time before rendering a new tempo again.
    lastRenderRequestMs = nowMs();

    // An empty record unpublishes the loop. The generation bump makes renders in flight stale, and
    // the old set is retired rather than freed because the player may still hold it.
    if (genState.lanes.empty())
    {
        ++renderGeneration;
        if (currentSet != nullptr)
        {
            retiredSets.push_back (std::move (currentSet));
            currentSet.reset();
        }
        publishedSet.store (nullptr);
        collectRetired();
        return;
    }

    const double tempoNow = tempo.load();
    // The record is retempoed to the current tempo first, so the render and the saved record agree
    // on hostBpm.
    if (std::abs (genState.hostBpm - tempoNow) > 0.000001)
        genState = retempoState (genState, tempoNow);

    const auto gen = ++renderGeneration;
    const auto options = renderOptions();
    // Each request adds one pending render and each handOver removes one, whether the result is
    // used or dropped.
    ++rendersPending;

    // Every lane already rendered (an undo, a redo, a return to an earlier tempo, a loop with
    // all its lanes kept): the set is put together here and handed over at once, without the
    // round trip through the render threads and the message queue.
    if (auto set = renderer->cachedSet (genState, options, (std::uint32_t) gen, laneCache))
    {
        handOver (gen, std::move (set));
        return;
    }
    // This message lets the editor show the pending render, for which whyNoSet answers "Still
    // rendering".
    sendChangeMessage();

    juce::WeakReference<VOVEZIVIVProcessor> weak (this);
    // The job works on its own copy of genState, so later edits do not change a render in
    // progress. Its result goes back to the message thread through callAsync.
    renderPool->add (this, [this, weak, gen, state = genState, options] {
        // A later request or the destructor changes renderGeneration, which makes this job's
        // render report as cancelled.
        const auto cancelled = [this, gen] { return renderGeneration.load() != gen; };
        auto set = renderer->renderSet (state, options, (std::uint32_t) gen, cancelled, zolt::runJobsOnCores,
                                        &laneCache);
        juce::MessageManager::callAsync ([weak, gen, set]() mutable {
            if (auto* p = weak.get())
                p->handOver (gen, std::move (set));
        });
    });
}

zolt::RenderOptions VOVEZIVIVProcessor::renderOptions() const
{
    // Every field is fixed except sampleRate, which is read at call time.
    zolt::RenderOptions options;
    options.sampleRate = sampleRate.load();
    options.resampleTolerance = 0.03;
    options.resampleToleranceKickTom = 0.012;
    options.stretchBlockSeconds = 0.06;
    options.stretchIntervalSeconds = 0.015;
    options.levelLanes = true;
    options.levelRangeDb = 6.0f;
    options.thumbBins = 1024;
    return options;
}

bool VOVEZIVIVProcessor::allLanesCached (double bpm)
{
    if (renderer == nullptr)
        return false;
    const auto state = retempoState (genState, bpm);
    const auto options = renderOptions();
    // Lanes whose stems are not installed do not block this check, and an empty record returns
    // true.
    return std::all_of (state.lanes.begin(), state.lanes.end(), [&] (const zolt::GenLane& lane) {
        return ! inLibrary (lane) || laneCache.find (renderer->cacheKey (state, lane, options)) != nullptr;
    });
}

void VOVEZIVIVProcessor::handOver (std::int32_t gen, std::shared_ptr<const zolt::LoopSet> set)
{
    --rendersPending;
    // A null set or a generation that is no longer current is dropped. The change message is still
    // sent, so the editor sees rendersPending go down.
    if (set != nullptr && renderGeneration.load() == gen)
    {
        // The old set is kept in retiredSets, not freed, because the audio thread may still read
        // it through the player.
        if (currentSet != nullptr)
            retiredSets.push_back (currentSet);
        currentSet = std::move (set);
        // The audio thread picks up the new set through publishedSet, while currentSet keeps
        // ownership on the message thread.
        publishedSet.exchange (currentSet.get());
        collectRetired();
    }
    sendChangeMessage();
}

void VOVEZIVIVProcessor::collectRetired()
{
    // A set is freed only once the player no longer holds it; the timer repeats this check every
    // 100 ms.
    std::erase_if (retiredSets, [&] (const std::shared_ptr<const zolt::LoopSet>& s) { return ! player.holds (s.get()); });
}

void VOVEZIVIVProcessor::timerCallback()
{
    collectRetired();
    renderPool->collectIdle();

    // A new host tempo is rendered once it has held for a moment (a restored project's first
    // tempo at once, a tempo ramp when it ends); until then the playing set is bridged. A
    // render still running for a stale tempo is superseded.
    const auto now = nowMs();
    const double t = tempo.load();
    // tempoSeenMs marks when the host tempo last changed, which the 150 ms rule below uses.
    if (t != lastSeenTempo)
    {
        lastSeenTempo = t;
        tempoSeenMs = now;
    }
    if (genState.lanes.empty() || std::abs (t - genState.hostBpm) <= 0.001)
        return;
    // For example, when a tempo ramp ends at 128 BPM, the render starts once 128 has held for 150
    // ms and the last request is more than 150 ms old.
    const bool held = now - tempoSeenMs >= 150 && now - lastRenderRequestMs > 150;
    if (held || (manifestOk && prepared.load() && allLanesCached (t))) // an earlier tempo costs nothing: at once
        requestRender();
}

//==============================================================================
// Commands and history (message thread).

juce::String VOVEZIVIVProcessor::getPendingGenre() const
{
    // The pending genre is read and written only under pendingGenreLock.
    const juce::SpinLock::ScopedLockType lock (pendingGenreLock);
    return pendingGenre;
}

void VOVEZIVIVProcessor::setPendingGenre (const juce::String& genre)
{
    juce::String old;
    {
        const juce::SpinLock::ScopedLockType lock (pendingGenreLock);
        old = std::exchange (pendingGenre, genre);
    }
}

void VOVEZIVIVProcessor::setGenre (const juce::String& genre)
{
    const auto pending = getPendingGenre();
    const auto& shown = pending.isNotEmpty() ? pending : genState.genre;
    // The comparison uses the genre the user sees, which is the pending one if set. With genre
    // "trap" and pending "house", setGenre("trap") goes on and clears the pending genre.
    if (genre == shown)
        return;
    setPendingGenre (genre == genState.genre ? juce::String() : genre);
    sendChangeMessage();
}

namespace
{
std::uint32_t drawSeed (juce::Random& random)
{
    // One draw is discarded before the seed is taken, and the low bit is then forced on, so the
    // seed is always odd and never zero.
    random.nextInt();
    return (std::uint32_t) random.nextInt() | 1u;
}
} // namespace

void VOVEZIVIVProcessor::generate()
{
    if (! manifestOk || generator == nullptr)
    {
        // This is reported as an error unless the library is still loading.
        setStatus (libraryStatus, libraryStatus != kLibraryLoading);
        return;
    }

    // A pending genre takes effect only here. All locks are cleared because locked lanes from the
    // old genre must not carry into the new one.
    if (const auto pending = getPendingGenre(); pending.isNotEmpty())
    {
        genState.genre = pending;
        genState.decade = {};
        setPendingGenre ({});
        for (auto& lane : genState.lanes)
            lane.locked = false;
    }

    // A genre the library lacks (a project from another library, a hand-edited state) still
    // generates: from the first standard genre the library holds.
    juce::String genreNote;
    if (const auto playable = playableGenre (genState.genre); playable != genState.genre)
    {
        if (playable.isEmpty())
        {
            setStatus ("The stem library holds no Trap, R&B or House sets", true);
            return;
        }
        // A genre that differs only in case is corrected without a note. Any other substitution is
        // reported with the name shortened to 24 characters and quoted.
        if (! playable.equalsIgnoreCase (genState.genre))
        {
            const auto* info = manifest.genre (playable);
            genreNote = "Genre " + zolt::safefile::nameComponent (genState.genre, "?", 24).quoted()
                        + " is not in the stem library: generated " + (info != nullptr ? info->name : playable);
        }
        genState.genre = playable;
        genState.decade = {};
    }
    // The avoid list and the variant counter start over whenever the genre changes.
    if (genState.genre != recentGenre)
    {
        recentGroups.clear();
        recentGenre = genState.genre;
        generationCount = 0;
    }

    zolt::GenRequest request;
    request.genre = genState.genre;
    request.decade = genState.decade;
    request.feel = feelMode;
    request.currentFeel = genState.feel;
    request.bpm = tempo.load();
    request.seed = drawSeed (random);
    request.coherence = coherence;
    for (const auto& lane : genState.lanes)
        if (lane.locked)
            request.keep.push_back (lane);
    // Groups used recently for each role are passed as ones to avoid, so successive rolls vary.
    for (const auto& [role, ids] : recentGroups)
        request.avoid.insert (request.avoid.end(), ids.begin(), ids.end());
    request.variant = generationCount++;

    auto result = generator->generate (request);

    // Locked lanes whose stems are not installed stay as they are: they play again once the
    // library has them back.
    bool keptMissing = false;
    // Locked lanes with no installed stems are appended only while there is room under
    // kMaxLiveLanes. finalise then runs on the grown result.
    for (const auto& lane : genState.lanes)
        if (lane.locked && ! inLibrary (lane) && result.lanes.size() < (size_t) kMaxLiveLanes)
        {
            result.lanes.push_back (lane);
            keptMissing = true;
        }
    if (keptMissing)
        zolt::Generator::finalise (result);

    // Lanes with a tier above 2 count as far. If at least half are far (for example 3 of 6), a
    // warning is shown unless a genre note takes precedence.
    const auto far = std::count_if (result.lanes.begin(), result.lanes.end(),
                                    [] (const zolt::GenLane& l) { return l.mapping.tier > 2; });
    if (genreNote.isNotEmpty())
        setStatus (genreNote, false);
    else if (! result.lanes.empty() && 2 * (size_t) far >= result.lanes.size())
        setStatus ("Few near-native " + genState.genre + " stems at this tempo / feel", false);
    else
        statusMessage = {};

    // Mute, gain and lock carry over by group. Any lane left unlocked is then unmuted and set back
    // to 0 dB.
    for (auto& lane : result.lanes)
    {
        const auto old = std::find_if (genState.lanes.begin(), genState.lanes.end(),
                                       [&] (const zolt::GenLane& l) { return l.group == lane.group; });
        if (old != genState.lanes.end())
        {
            lane.muted = old->muted;
            lane.gain = old->gain;
            lane.locked = old->locked;
        }
        if (! lane.locked)
        {
            lane.muted = false;
            lane.gain = 0.0f;
        }
    }

    // Solo is not part of the record, so every solo is cleared on each generation.
    for (auto& control : laneControls)
        control.solo.store (false);

    // The new lanes are remembered before applyState moves the result away.
    rememberLanes (result);
    applyState (std::move (result), true, true);
    // In the standalone app with no audio device yet, the user is told why nothing plays.
    if (! prepared.load() && wrapperType == wrapperType_Standalone)
        setStatus (whyNoSet(), true);
}

void VOVEZIVIVProcessor::reroll (int lane)
{
    // With a valid lane but no library, the status explains why nothing happens.
    if (lane >= 0 && lane < (int) genState.lanes.size() && ! manifestOk)
        setStatus (libraryStatus, libraryStatus != kLibraryLoading);
    if (lane < 0 || lane >= (int) genState.lanes.size() || ! manifestOk || generator == nullptr)
        return;
    const auto seed = drawSeed (random);
    std::vector<int> avoid;
    for (const auto& [role, ids] : recentGroups)
        avoid.insert (avoid.end(), ids.begin(), ids.end());
    auto result = generator->reroll (genState, lane, seed, avoid);
    // The rerolled lane comes back unlocked even if it was locked before.
    if (lane < (int) result.lanes.size())
        result.lanes[(size_t) lane].locked = false;
    rememberLanes (result);
    applyState (std::move (result), true, true);
}

void VOVEZIVIVProcessor::rememberLanes (const zolt::GenState& state)
{
    if (state.genre != recentGenre)
    {
        recentGroups.clear();
        recentGenre = state.genre;
    }
    for (const auto& lane : state.lanes)
    {
        // n counts the groups in this genre's sets that have the lane's role.
        const int role = (int) lane.role;
        int n = 0;
        for (const auto& set : manifest.sets)
            if (set.genre == state.genre)
                n += (int) std::count_if (set.groups.begin(), set.groups.end(),
                                          [&] (const zolt::StemGroup& g) { return (int) g.role == role; });
        // This sets the avoid depth: n ≤ 5 gives 2, n = 12 gives 4, and n = 40 gives min(13, 10) =
        // 10. Between 6 and 8 groups, n / 3 also gives 2.
        const size_t depth = n <= 5 ? 2 : (size_t) std::min (n / 3, 10);
        auto& queue = recentGroups[role];
        // A group that is used again moves to the back of the queue; the oldest group drops off
        // the front once depth is exceeded.
        queue.erase (std::remove (queue.begin(), queue.end(), lane.group), queue.end());
        queue.push_back (lane.group);
        while (queue.size() > depth)
            queue.pop_front();
    }
}

void VOVEZIVIVProcessor::setLocked (int lane, bool on)
{
    if (lane < 0 || lane >= (int) genState.lanes.size())
        return;
    genState.lanes[(size_t) lane].locked = on;
    // Edit codes are 4 × lane + 0 for lock, + 1 for mute and + 2 for gain, so only repeated edits
    // of the same control on the same lane merge.
    pushEdit (4 * lane);
    sendChangeMessage();
}

void VOVEZIVIVProcessor::setMuted (int lane, bool on)
{
    if (lane < 0 || lane >= (int) genState.lanes.size())
        return;
    genState.lanes[(size_t) lane].muted = on;
    if (lane < kMaxLiveLanes)
        laneControls[(size_t) lane].mute.store (on);
    pushEdit (4 * lane + 1);
    sendChangeMessage();
}

void VOVEZIVIVProcessor::setSolo (int lane, bool on)
{
    // Solo is kept only in laneControls, not in genState or the history, so it is neither saved
    // nor undone.
    if (lane < 0 || lane >= kMaxLiveLanes)
        return;
    laneControls[(size_t) lane].solo.store (on);
    sendChangeMessage();
}

void VOVEZIVIVProcessor::setLaneGain (int lane, float dB)
{
    if (lane < 0 || lane >= (int) genState.lanes.size() || std::isnan (dB))
        return;
    // NaN is rejected above, and the gain is held to ±12 dB, the same range applyLoadedState
    // enforces.
    dB = std::clamp (dB, -12.0f, 12.0f);
    genState.lanes[(size_t) lane].gain = dB;
    if (lane < kMaxLiveLanes)
        laneControls[(size_t) lane].gainDb.store (dB);
    pushEdit (4 * lane + 2);
}

void VOVEZIVIVProcessor::pushEdit (int code)
{
    const auto now = nowMs();
    // Repeating the same edit code within 399 ms overwrites the current history entry, so a gain
    // drag or a run of clicks becomes one undo step. After a longer gap the edit gets a new entry.
    if (code == lastEditCode)
    {
        const auto previous = lastEditMs;
        lastEditMs = now;
        // A negative index means no base entry exists yet, so nothing is recorded.
        if (historyIndex < 0)
            return;
        if (now - previous <= 399)
        {
            history[(size_t) historyIndex] = { genState, currentFx() };
            return;
        }
    }
    else
    {
        lastEditCode = code;
        lastEditMs = now;
        if (historyIndex < 0)
            return;
    }

    // Any redo entries are dropped. The entry stores the state after the edit, so undo returns to
    // the entry before it.
    history.erase (history.begin() + historyIndex + 1, history.end());
    history.push_back ({ genState, currentFx() });
    // At kMaxHistory entries the oldest one is dropped, and the index is moved to the new last
    // entry.
    if ((int) history.size() > kMaxHistory)
        history.erase (history.begin());
    historyIndex = (int) history.size() - 1;
}

void VOVEZIVIVProcessor::applyState (zolt::GenState state, bool pushHistory, bool render)
{
    genState = std::move (state);
    // The audio thread reads recordPlayable in awaitOfflineRender.
    recordPlayable.store (manifestOk && ! genState.lanes.empty());
    if (pushHistory)
    {
        // With an index of −1 this erases from the start, so the new state becomes the only entry.
        history.erase (history.begin() + (historyIndex + 1), history.end());
        history.push_back ({ genState, currentFx() });
        if ((int) history.size() > kMaxHistory)
            history.erase (history.begin());
        historyIndex = (int) history.size() - 1;
    }
    // Controls for slots beyond the record are muted, set to 0 dB and unsoloed, so a shorter loop
    // leaves nothing sounding from old slots.
    for (size_t i = 0; i < laneControls.size(); ++i)
    {
        auto& control = laneControls[i];
        if (i < genState.lanes.size())
        {
            control.mute.store (genState.lanes[i].muted);
            control.gainDb.store (genState.lanes[i].gain);
        }
        else
        {
            control.mute.store (true);
            control.gainDb.store (0.0f);
            control.solo.store (false);
        }
    }
    if (render)
        requestRender();
    sendChangeMessage();
}

void VOVEZIVIVProcessor::undo()
{
    // Index 0 is the oldest state, so undo needs an index of at least 1.
    if (historyIndex <= 0 || historyIndex >= (int) history.size())
        return;
    --historyIndex;
    // The edit code is changed so the next edit does not merge into the entry undo just moved to.
    lastEditCode = kAfterUndoEditCode;
    const auto entry = history[(size_t) historyIndex];
    // Effects are restored first, through the parameters and without pushEdit, so neither step
    // adds an entry.
    applyFx (entry.fx);
    applyState (entry.state, false, true);
}

void VOVEZIVIVProcessor::redo()
{
    if (historyIndex + 1 >= (int) history.size())
        return;
    ++historyIndex;
    lastEditCode = kAfterUndoEditCode;
    const auto entry = history[(size_t) historyIndex];
    applyFx (entry.fx);
    applyState (entry.state, false, true);
}

//==============================================================================
// Effect control (message thread).

zolt::FxParams VOVEZIVIVProcessor::currentFx() const
{
    zolt::FxParams fx;
    for (size_t i = 0; i < 4; ++i)
    {
        // Switches use the same 0.5 threshold as processBlock.
        fx.on[i] = fxOnRaw[i]->load() > 0.5f;
        fx.amount[i] = fxAmountRaw[i]->load();
    }
    return fx;
}

namespace
{
void setSwitch (juce::AudioProcessorValueTreeState& params, int index, bool on)
{
    // An unknown index finds no parameter and changes nothing.
    if (auto* p = params.getParameter ("fx" + juce::String (index) + "on"))
        p->setValueNotifyingHost (on ? 1.0f : 0.0f);
}

void setAmount (juce::AudioProcessorValueTreeState& params, int index, float amount)
{
    if (std::isnan (amount))
        amount = 0.0f;
    if (auto* p = params.getParameter ("fx" + juce::String (index)))
        p->setValueNotifyingHost (p->convertTo0to1 (std::clamp (amount, 0.0f, 1.0f)));
}
} // namespace

void VOVEZIVIVProcessor::setFxOn (int index, bool on)
{
    if (index < 0 || index > 3)
        return;
    setSwitch (parameters, index, on);
    // Effect codes are 100 + index for a switch and 200 + index for an amount, apart from the lane
    // codes.
    pushEdit (100 + index);
    sendChangeMessage();
}

void VOVEZIVIVProcessor::setFxAmt (int index, float amount)
{
    if (index < 0 || index > 3)
        return;
    setAmount (parameters, index, amount);
    pushEdit (200 + index);
    sendChangeMessage();
}

void VOVEZIVIVProcessor::applyFx (const zolt::FxParams& params)
{
    for (int i = 0; i < 4; ++i)
    {
        setSwitch (parameters, i, params.on[(size_t) i]);
        setAmount (parameters, i, params.amount[(size_t) i]);
    }
}

void VOVEZIVIVProcessor::randomiseFx()
{
    // Uses the shared system generator rather than the member random, so effect draws do not shift
    // the generation seeds.
    auto& rng = juce::Random::getSystemRandom();
    std::array<bool, 4> on {};
    std::array<float, 4> v {};
    for (size_t i = 0; i < 4; ++i)
    {
        on[i] = rng.nextFloat() < kFxRandom[i].probability;
        v[i] = rng.nextFloat();
    }
    // Keeps between one and three effects on, by switching one at random on or off when the draws
    // gave none or all four.
    const auto count = std::count (on.begin(), on.end(), true);
    if (count == 0)
        on[(size_t) rng.nextInt (4)] = true;
    else if (count == 4)
        on[(size_t) rng.nextInt (4)] = false;

    for (size_t i = 0; i < 4; ++i)
    {
        const float span = kFxRandom[i].high - kFxRandom[i].low;
        setSwitch (parameters, (int) i, on[i]);
        // An effect that is off gets amount 0; one that is on gets low + draw × span within its
        // range.
        setAmount (parameters, (int) i, on[i] ? kFxRandom[i].low + v[i] * span : 0.0f);
    }
    // Code −1 merges two randomisations within 399 ms into one undo step.
    pushEdit (-1);
    sendChangeMessage();
}

//==============================================================================
// Saved state.

void VOVEZIVIVProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree root ("VOVEZIVIV");
    root.setProperty ("version", 1, nullptr);
    // The record is stored as JSON text with up to 15 decimal places.
    root.setProperty ("gen", juce::JSON::toString (genState.toVar(), false, 15), nullptr);
    root.setProperty ("feelMode", (int) feelMode, nullptr);
    root.setProperty ("coherence", (double) coherence, nullptr);
    // The parameter tree is stored as a child whose type setStateInformation looks up.
    root.appendChild (parameters.copyState(), nullptr);
    // The host's own 0..1 value of every parameter as well: a switch set to 0.67 reads back
    // as 0.67, not as the 1 it means (hosts compare what they set with what they get back).
    juce::ValueTree raw ("HOSTVALUES");
    for (auto* p : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            raw.setProperty (ranged->getParameterID(), (double) ranged->getValue(), nullptr);
    root.appendChild (raw, nullptr);
    // The block is emptied first, so the stream writes the tree from the start.
    destData.reset();
    juce::MemoryOutputStream out (destData, false);
    root.writeToStream (out);
}

void VOVEZIVIVProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // The blob is checked before readFromData parses it, and an empty or unreadable blob changes
    // nothing.
    if (data == nullptr || sizeInBytes <= 0 || ! isReadableTreeBlob (data, (size_t) sizeInBytes))
        return;
    auto root = juce::ValueTree::readFromData (data, (size_t) sizeInBytes);
    if (! root.isValid() || ! root.hasType ("VOVEZIVIV"))
        return;

    const auto params = root.getChildWithName (parameters.state.getType());
    if (params.isValid())
    {
        // The parameters are restored before the record, so applyLoadedState and the history see
        // the restored effect values.
        parameters.replaceState (sanitisedParameterTree (params));
        // Each host value saved beside the state comes back as it was, where it means the
        // value the state holds (an older or edited blob without it keeps the state's).
        const auto raw = root.getChildWithName ("HOSTVALUES");
        for (auto* p : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            {
                const auto v = raw.getProperty (ranged->getParameterID());
                // A missing property reads as void and is skipped, so a blob without HOSTVALUES
                // keeps the state's own values.
                if (! v.isDouble() && ! v.isInt())
                    continue;
                const auto value = (float) (double) v;
                // Values outside 0 to 1, NaN (which fails both tests) and values already equal are
                // skipped.
                if (! (value >= 0.0f && value <= 1.0f) || value == ranged->getValue())
                    continue;
                const float meant = ranged->convertFrom0to1 (value);
                // The raw value is used only when it means the same value, within 1e-4 × max(1,
                // |meant|). For a meant value of 10 dB that tolerance is 0.001.
                if (std::abs (meant - ranged->convertFrom0to1 (ranged->getValue())) <= 1.0e-4f * std::max (1.0f, std::abs (meant)))
                    ranged->setValueNotifyingHost (value);
            }
    }

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        applyLoadedState (root);
        return;
    }
    // Off the message thread, the record is applied later on it; the weak reference drops the call
    // if the processor is gone.
    juce::WeakReference<VOVEZIVIVProcessor> weak (this);
    juce::MessageManager::callAsync ([weak, root] {
        if (auto* p = weak.get())
            p->applyLoadedState (root);
    });
}

void VOVEZIVIVProcessor::applyLoadedState (const juce::ValueTree& root)
{
    // Restored while the library loads: applied as far as it can be now (the record keeps its
    // lanes) and once more when the library arrives, which finds its lanes and plays the loop.
    if (! manifestOk && sharedLibrary != nullptr && sharedLibrary->loading())
        restoreWhenLoaded = root;
    const auto mode = finiteOr (root.getProperty ("feelMode"), 0.0);
    // Only feel modes 2 and 4 are kept; any other value becomes 0.
    feelMode = (mode == 2.0 || mode == 4.0) ? (int) mode : 0;
    coherence = (float) std::clamp (finiteOr (root.getProperty ("coherence"), 0.0), 0.0, 1.0);

    // A loop record that cannot be read keeps the loop playing: the effects and parameters of
    // the state are applied (by the caller), the loop and its history stay as they are.
    zolt::GenState record;
    // An unreadable record reports an error and leaves the current loop, the history and the feel
    // settings already set above as they are.
    if (juce::String problem; ! readSavedLoop (root.getProperty ("gen"), record, problem))
    {
        setStatus ("Can't read the saved loop: " + problem, true);
        return;
    }
    if (record.genre.isEmpty())
        record.genre = genState.genre;

    // Lanes whose stems are not installed stay in the record: they show as missing, play nothing,
    // are saved again unchanged and play once the library has them back. Without a length of
    // their own they do not lengthen the loop they cannot play in.
    if (record.lanes.size() > (size_t) kMaxLiveLanes)
        record.lanes.resize ((size_t) kMaxLiveLanes);
    if (manifestOk)
        for (auto& lane : record.lanes)
            if (! inLibrary (lane))
                lane.mapping = zolt::TempoMapping { 1.0, 1.0, 0.0, 0 };
    for (auto& lane : record.lanes)
        lane.gain = std::isnan (lane.gain) ? 0.0f : std::clamp (lane.gain, -12.0f, 12.0f);
    // Loop length is held to 1 to 8 bars.
    record.loopBars = std::clamp (record.loopBars, 1, 8);

    // The saved tempo is taken only before the first audio block, and only within kMinTempo to
    // kMaxTempo.
    if (blocksProcessed.load() == 0 && record.hostBpm >= kMinTempo && record.hostBpm <= kMaxTempo)
        tempo.store (record.hostBpm);
    if (manifestOk && ! record.lanes.empty())
        record = retempoState (record, tempo.load());

    // Missing lanes are counted before the record is moved into genState.
    const auto missing = manifestOk ? std::count_if (record.lanes.begin(), record.lanes.end(),
                                                     [this] (const zolt::GenLane& l) { return ! inLibrary (l); })
                                    : 0;
    const bool hasLanes = ! record.lanes.empty();

    // The history restarts, and applyState pushes the loaded state as its only entry, so undo
    // never goes back past the load.
    history.clear();
    historyIndex = -1;
    applyState (std::move (record), true, manifestOk);

    if (! manifestOk && hasLanes)
        setStatus (libraryStatus, libraryStatus != kLibraryLoading);
    else if (missing > 0)
        setStatus (juce::String ((int) missing) + (missing == 1 ? " lane" : " lanes")
                       + " of this project could not be found in the stem library",
                   true);
}

//==============================================================================
// Views for the editor.

std::vector<LaneUI> VOVEZIVIVProcessor::lanesForUI() const
{
    std::vector<LaneUI> result;
    result.reserve (genState.lanes.size());
    for (size_t i = 0; i < genState.lanes.size(); ++i)
    {
        const auto& lane = genState.lanes[i];
        LaneUI ui;
        ui.role = (int) lane.role;
        ui.tier = lane.mapping.tier;
        ui.stretch = lane.mapping.stretch;
        ui.bars = lane.mapping.bars;
        ui.locked = lane.locked;
        ui.muted = lane.muted;
        // Solo comes from the live controls, since the record has no solo.
        ui.solo = i < (size_t) kMaxLiveLanes && laneControls[i].solo.load();
        ui.gainDb = lane.gain;
        ui.group = lane.group;
        ui.sample = lane.sample;
        ui.missing = ! inLibrary (lane);
        // Set details are filled only when the group exists and its setIndex is within
        // manifest.sets.
        if (const auto* g = manifest.group (lane.group); g != nullptr && g->setIndex >= 0
                                                          && g->setIndex < (int) manifest.sets.size())
        {
            const auto& set = manifest.sets[(size_t) g->setIndex];
            ui.setName = set.name;
            ui.pack = set.pack;
            ui.setBpm = set.bpm;
        }
        result.push_back (std::move (ui));
    }
    return result;
}

bool VOVEZIVIVProcessor::inLibrary (const zolt::GenLane& lane) const
{
    return manifest.group (lane.group) != nullptr;
}

juce::String VOVEZIVIVProcessor::playableGenre (const juce::String& genre) const
{
    // The genre is resolved in this order: an exact match, a case-insensitive match, the first
    // standard genre the library holds, then the first set's genre. An empty library gives an
    // empty string.
    const auto holds = [this] (const juce::String& g) {
        return std::any_of (manifest.sets.begin(), manifest.sets.end(), [&g] (const zolt::StemSet& s) { return s.genre == g; });
    };
    if (holds (genre))
        return genre;
    for (const auto& set : manifest.sets)
        if (set.genre.equalsIgnoreCase (genre))
            return set.genre;
    for (const auto& g : zolt::kStandardGenres)
        if (holds (g))
            return g;
    return manifest.sets.empty() ? juce::String() : manifest.sets.front().genre;
}

juce::String VOVEZIVIVProcessor::whyNoSet() const
{
    if (! manifestOk)
        return libraryStatus;
    if (genState.lanes.empty())
        return "Press the dice first";
    // Without a prepared rate and with no render pending, the cause is the audio device or the
    // host; otherwise a render is still running.
    if (rendersPending.load() <= 0 && ! prepared.load())
        return wrapperType == wrapperType_Standalone ? "No audio device: choose one under Options"
                                                     : "Waiting for the host to start audio";
    return "Still rendering";
}

void VOVEZIVIVProcessor::setStatus (const juce::String& text, bool isError)
{
    statusMessage = text;
    statusIsError = isError;
    // The serial changes with every call, so repeating the same text still counts as a new status.
    ++statusSerial;
    sendChangeMessage();
}

std::vector<zolt::Exporter::LaneMix> VOVEZIVIVProcessor::liveMixes() const
{
    const size_t n = currentSet != nullptr ? currentSet->lanes.size() : 0;
    std::vector<zolt::Exporter::LaneMix> mixes (n);
    bool anySolo = false;
    // Solo is checked only on lanes that exist in the record and have a live control.
    for (size_t i = 0; i < std::min (genState.lanes.size(), (size_t) kMaxLiveLanes); ++i)
        anySolo = anySolo || laneControls[i].solo.load();

    for (size_t i = 0; i < n; ++i)
    {
        // Slots in the current set beyond the record are muted.
        if (i >= genState.lanes.size())
        {
            mixes[i].muted = true;
            continue;
        }
        const auto& lane = genState.lanes[i];
        mixes[i].gainDb = lane.gain;
        if (! anySolo)
            mixes[i].muted = lane.muted;
        else
            mixes[i].muted = ! (i < (size_t) kMaxLiveLanes && ! lane.muted && laneControls[i].solo.load());
    }
    return mixes;
}

juce::File VOVEZIVIVProcessor::exportFolder() const
{
    // Exported files go to a "dragged" folder under the user data folder.
    return zolt::platform::userDataFolder().getChildFile ("Brenwick").getChildFile ("Kavrin").getChildFile ("dragged");
}

// Returns a six-digit uppercase hex tag that changes with each lane's gain (to 0.1 dB) and mute,
// the master level, the sample rate and the set's trim. Each value is XORed into the hash, which
// is then multiplied by the prime, and only the low 24 bits are kept.
juce::String VOVEZIVIVProcessor::exportVariant (const std::vector<zolt::Exporter::LaneMix>& mixes) const
{
    constexpr std::uint32_t prime = 16777619u;
    const auto r = [] (double x) { return (std::uint32_t) zolt::roundToIntAway (x); };
    std::uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < mixes.size(); ++i)
    {
        const auto index = (std::uint32_t) i;
        // The gain is rounded away from zero in tenths and offset by 1000. For −3.0 dB, r(−30) +
        // 1000 wraps to 970.
        h = h ^ (index * 65536u) ^ (r ((double) mixes[i].gainDb * 10.0) + 1000u);
        h *= prime;
        h = h ^ ((index * 1048576u) + (mixes[i].muted ? 1u : 2u));
        h *= prime;
    }
    const double master = masterParam != nullptr ? (double) masterParam->get() : 0.0;
    h = (h ^ r (10.0 * master)) * prime;
    h = (h ^ r (sampleRate.load())) * prime;
    if (currentSet != nullptr)
        h = (h ^ r (100.0 * (double) currentSet->trimDb)) * prime;
    return juce::String::toHexString ((int) (h & 0xFFFFFFu)).paddedLeft ('0', 6).toUpperCase();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The host calls this factory for each new instance, and the caller owns the returned
    // processor.
    return new VOVEZIVIVProcessor();
}
