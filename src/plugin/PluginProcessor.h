#pragma once
// The object the host talks to: identity, buses and parameters, the stem
// library, the audio callback and loop player, background rendering with the
// lock-free hand-over of sets, the generation commands with their edit
// history, effect control, saved state, and the views the editor reads.
//
// Threads: the message thread runs every command, render request, hand-over,
// state restore and the 100 ms timer; the host's audio thread runs
// prepareToPlay and processBlock and never allocates, locks, waits or frees;
// two "Pool" threads render. Sets cross to the audio thread as raw pointers
// guarded by the player's three hazard slots and are freed on the message
// thread only.

#include <juce_audio_processors/juce_audio_processors.h>

#include "library/Manifest.h"
#include "generation/GenState.h"
#include "render/RenderTypes.h"
#include "plugin/LoopPlayer.h"
#include "plugin/Playback.h"
#include "plugin/RenderWorkers.h"
#include "plugin/SharedLibrary.h"

#include "effects/FxChain.h"
#include "generation/Generator.h"
#include "render/Renderer.h"
#include "export/Export.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

/** One entry of the edit history: the loop record and the effect settings. */
struct Snapshot
{
    zolt::GenState state;
    zolt::FxParams fx;
};

/** What the editor shows for one lane of the loop record. */
struct LaneUI
{
    int role = zolt::NONE;
    juce::String setName;
    juce::String pack;
    int setBpm = 0;
    int tier = 0;
    double stretch = 1.0;
    double bars = 4.0;
    bool locked = false;
    bool muted = false;
    bool solo = false;
    float gainDb = 0.0f;
    int group = 0;
    int sample = -1;
    /** The lane's stem group is not in the installed library (the lane stays in the record). */
    bool missing = false;
};

class VOVEZIVIVProcessor : public juce::AudioProcessor,
                           public juce::ChangeBroadcaster,
                           public juce::Timer
{
public:
    VOVEZIVIVProcessor();
    ~VOVEZIVIVProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void timerCallback() override;

    //==============================================================================
    // Commands (message thread). Each ends with a change message unless noted.
    void setGenre (const juce::String& genre);
    void generate();
    void reroll (int lane);
    void setLocked (int lane, bool on);
    void setMuted (int lane, bool on);
    void setSolo (int lane, bool on);
    /** Clamps to -12 ... +12 dB; sends no change message. */
    void setLaneGain (int lane, float dB);
    void undo();
    void redo();
    void applyState (zolt::GenState state, bool pushHistory, bool render);
    void pushEdit (int code);
    void rememberLanes (const zolt::GenState& state);

    // Effect control (message thread).
    void setFxOn (int index, bool on);
    void setFxAmt (int index, float amount);
    void applyFx (const zolt::FxParams& params);
    void randomiseFx();
    /** The effect settings as the parameters hold them now. */
    zolt::FxParams currentFx() const;

    // Background rendering (message thread).
    void requestRender();
    void collectRetired();
    /** Installs a finished render if it is still the newest request (message thread). */
    void handOver (std::int32_t generation, std::shared_ptr<const zolt::LoopSet> set);
    void applyLoadedState (const juce::ValueTree& root);

    // Views for the editor (message thread).
    std::vector<LaneUI> lanesForUI() const;
    /** Why there is no current set to play or export, in the user's words: no library, no lanes
        yet ("Press the dice first"), no audio device, or "Still rendering". */
    juce::String whyNoSet() const;
    /** Leaves a message for the editor in statusMessage; the editor shows each message once. */
    void setStatus (const juce::String& text, bool isError);
    std::vector<zolt::Exporter::LaneMix> liveMixes() const;
    juce::File exportFolder() const;
    juce::String exportVariant (const std::vector<zolt::Exporter::LaneMix>& mixes) const;

    /** Reseeds the generator of generation and re-roll seeds, for reproducible runs. */
    void setSeedForTesting (juce::int64 seed) { random.setSeed (seed); }

    /** Bus names, in bus order: "Main" then the eight role buses. */
    static const std::array<const char*, 9> kBusNames;

    /** The last edit code after an undo or redo. It matches no edit, so the next edit always starts a new
        entry: coalescing it into the entry just returned to would overwrite that entry and leave the
        redo entries after it. */
    static constexpr int kAfterUndoEditCode = std::numeric_limits<int>::min();

    /** Most history entries kept. */
    static constexpr int kMaxHistory = 32;
    /** libraryStatus while the library is read in the background. */
    static constexpr const char* kLibraryLoading = "Loading the stem library...";

    /** Tempo range the player and the renderer work in; host tempos outside it are clamped. */
    static constexpr double kMinTempo = Playback::kMinTempo;
    static constexpr double kMaxTempo = Playback::kMaxTempo;

    //==============================================================================
    // Members, in declaration (and so destruction) order.
    juce::String statusMessage;
    juce::String exportNote;
    /** Counts the messages setStatus left, so the editor can tell a new one from the last it showed. */
    std::uint32_t statusSerial = 0;
    bool statusIsError = false;
    /** Empty with a usable stem library; otherwise why not, short enough for the status line. */
    juce::String libraryStatus;
    /** The same at length for the empty screen: the folders searched and the command to run. */
    juce::String libraryHelp;
    juce::AudioProcessorValueTreeState parameters;
    juce::AudioParameterFloat* masterParam = nullptr;
    juce::AudioParameterFloat* intBpmParam = nullptr;
    zolt::Manifest manifest;
    bool manifestOk = false;
    std::unique_ptr<zolt::Generator> generator;
    std::unique_ptr<zolt::Renderer> renderer;
    /** The render threads, shared by every instance in the process. */
    std::shared_ptr<RenderWorkers> renderPool = RenderWorkers::shared();
    /** Finished lanes, shared by every instance in the process under one memory bound. */
    zolt::LaneCache& laneCache = renderPool->cache();
    zolt::GenState genState;
    std::int32_t feelMode = 0;
    float coherence = 0.0f;
    juce::String pendingGenre; // read and written through the atomic helpers below
    std::unordered_map<int, std::deque<int>> recentGroups;
    juce::String recentGenre;
    std::int32_t generationCount = 0;
    std::vector<Snapshot> history;
    std::int32_t historyIndex = -1;
    std::int32_t lastEditCode = -1;
    std::int64_t lastEditMs = 0;
    zolt::FxChain chain;
    /** Audio thread: the host's transport between its reports. */
    HostClock hostClock;
    /** Audio thread: the effects are ringing out after the loop stopped. */
    bool fxRingingOut = false;
    /** Audio thread: samples the ring-out has been below the silence floor. */
    std::int64_t fxQuietSamples = 0;
    std::array<std::atomic<float>*, 4> fxAmountRaw {};
    std::array<std::atomic<float>*, 4> fxOnRaw {};
    juce::Random random;
    LoopPlayer player;
    LaneControls laneControls;
    std::atomic<const zolt::LoopSet*> publishedSet { nullptr };
    std::shared_ptr<const zolt::LoopSet> currentSet;
    std::vector<std::shared_ptr<const zolt::LoopSet>> retiredSets;
    std::atomic<std::int32_t> renderGeneration { 0 };
    std::atomic<std::int32_t> rendersPending { 0 };
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<double> tempo { 120.0 };
    std::atomic<double> playhead { 0.0 };
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> autoPlay { false };
    std::atomic<std::int32_t> blocksProcessed { 0 };
    std::atomic<bool> prepared { false };
    std::atomic<bool> restartRequested { false };
    /** The audio path of a block: transport, set pick-up, grid lock, bridging, mixing. */
    Playback playback { { player, laneControls, publishedSet, sampleRate, tempo, playhead, hostPlaying, autoPlay,
                          restartRequested } };
    std::int64_t lastRenderRequestMs = 0;
    /** The record has lanes the library can render (read by an offline audio thread). */
    std::atomic<bool> recordPlayable { false };
    /** The library every instance of the process shares (packs added from any editor), and this
        instance's subscription to its news. */
    std::shared_ptr<SharedLibrary> sharedLibrary;
    int sharedLibraryToken = 0;
    /** A saved state applied while the library loaded, applied again once it has (message thread). */
    juce::ValueTree restoreWhenLoaded;

    /** Takes over the shared library after it changed (message thread): renders in flight are
        stopped and finished first, the loop record keeps its lanes, the playing set plays on. */
    void adoptLibrary (const zolt::Manifest& next);

    /** Longest an offline render waits for the set of the current tempo, in milliseconds. */
    static constexpr double kOfflineWaitMs = 10000.0;

    /** The genre chosen in the editor and not yet generated (atomic exchange of the text). */
    juce::String getPendingGenre() const;
    void setPendingGenre (const juce::String& genre);

private:
    static BusesProperties makeBuses();
    zolt::GenState retempoState (const zolt::GenState& state, double bpm) const;
    void loadLibrary();
    /** Fills libraryStatus and libraryHelp for a library that cannot be used. */
    void describeLibraryProblem (const juce::File& manifestFile, const juce::String& problem);
    void libraryEvent (const SharedLibrary::Event& e);
    /** The options of every render of this processor. */
    zolt::RenderOptions renderOptions() const;
    /** True when the lane cache holds every lane of the record at bpm. */
    bool allLanesCached (double bpm);
    /** Offline only: waits, bounded, until the set for the current record, tempo and rate plays. */
    void awaitOfflineRender (double tempoNow);
    /** The library revision whose cached lanes this instance holds on to (0 for none). */
    std::uint64_t cachedRevision = 0;
    double lastOfflineTempo = 0.0;
    bool offlineWaitFailed = false;
    double lastSeenTempo = 0.0;
    std::int64_t tempoSeenMs = 0;
    /** The genre generation uses for genre: itself when the library holds it (in any case),
        else the first standard genre the library holds. */
    juce::String playableGenre (const juce::String& genre) const;
    bool inLibrary (const zolt::GenLane& lane) const;
    void runStateSelfCheck();
    void scheduleAutoGenerate();

    mutable juce::SpinLock pendingGenreLock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (VOVEZIVIVProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VOVEZIVIVProcessor)
};
