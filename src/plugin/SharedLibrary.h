#pragma once
// The stem library every instance of the plug-in in one process shares, and
// the adding of sample packs to it: a folder dropped on any editor is indexed
// on a background thread, recorded in the user's manifest, and the library
// read again there; the finished library is handed to every instance on the
// message thread. A failed or cancelled add changes nothing: the folders of a
// drop are added to a draft of the manifest, which replaces it only when all
// of them were added.
//
// A big library is read on the background thread too, so that opening the
// plug-in costs the message thread next to nothing: until it arrives the
// library is empty and loading() is true, then every instance is told as
// after an add (changed, with no message).
//
// Threads: every member function is called on the message thread. The
// indexing thread only touches its own copies and the atomics below; its
// result crosses back through the message queue. The audio thread never
// sees this object.

#include "library/Manifest.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

class SharedLibrary : public std::enable_shared_from_this<SharedLibrary>,
                      private juce::Timer
{
public:
    /** The holder of this process: made (and the library read) on first use, gone with its last user.
        A manifest changed on disk since it was read is read again. */
    static std::shared_ptr<SharedLibrary> acquire();
    ~SharedLibrary() override;

    /** The library as read; never null (empty when there is none or while it loads). */
    std::shared_ptr<const zolt::Manifest> library() const { return current; }
    /** Empty when the library is usable, else why not (the manifest reader's message). */
    const juce::String& problem() const { return loadProblem; }
    /** True while the library is read in the background: library() is empty until it arrives. */
    bool loading() const { return readingLibrary; }
    /** The manifest the library was read from. */
    const juce::File& manifestFile() const { return file; }

    /** What the instances hear: progress of an add, a new library, or an add that failed. */
    struct Event
    {
        enum Kind { progress, added, failed } kind = progress;
        juce::String message;
        bool changed = false; // library() is a new library: every instance takes it over
    };
    using Listener = std::function<void (const Event&)>;
    int subscribe (Listener fn);
    void unsubscribe (int token);

    /** Starts adding what was dropped (folders as they are, audio files by the folder that holds
        them). False, with a failed event, when nothing can be added or an add is running. */
    bool add (const juce::StringArray& dropped, const juce::String& genre = {});
    /** Stops a running add; the library stays as it was. False when no add runs. */
    bool cancel();
    /** An add (or a background read) runs. */
    bool busy() const { return running.load(); }
    /** Folders of the running add indexed so far (into its draft: the library has none of them yet). */
    int foldersIndexed() const { return foldersDone.load(); }
    /** An add runs and can be cancelled. */
    bool adding() const { return running.load() && ! readingLibrary; }

    /** True when a drag holds a folder or an audio file. */
    static bool canAdd (const juce::StringArray& dropped);
    /** The folders a drop adds; empty, with the reason in why, when none. */
    static juce::Array<juce::File> foldersOf (const juce::StringArray& dropped, juce::String& why);

    /** The product name the library is looked up by. */
    static constexpr const char* kProduct = "Brenwick Kavrin";

    /** Manifests (with the system manifest beneath them) up to this many bytes are read at once,
        bigger ones in the background. Tests lower it to read a small library in the background.
        A 5.3 MB manifest of 2,750 sets read in 200 ms on an idle 2-core VM (530 ms with other
        builds running): 256 KB costs the message thread about 10 ms (25 ms under that load). */
    static inline std::atomic<std::int64_t> readAtOnceUpTo { 256 * 1024 };

    SharedLibrary() = default;

private:
    void read();
    void readInBackground();
    void arrived (std::shared_ptr<const zolt::Manifest> next, const juce::String& nextProblem);
    bool changedOnDisk() const;
    void finish (std::shared_ptr<const zolt::Manifest> next, const juce::String& nextProblem, const Event& outcome);
    void tell (const Event& e);
    void timerCallback() override;

    std::shared_ptr<const zolt::Manifest> current = std::make_shared<zolt::Manifest>();
    juce::String loadProblem;
    juce::File file;
    juce::Time fileTime;
    std::int64_t fileSize = -1;

    std::map<int, Listener> listeners;
    int nextToken = 1;

    std::thread worker;
    std::atomic<bool> running { false }, cancelFlag { false };
    std::atomic<int> filesDone { 0 }, filesTotal { 0 }, foldersDone { 0 };
    int foldersTotal = 0;
    bool readingLibrary = false;
    juce::String addingName;
    int lastPercent = -1;
};
