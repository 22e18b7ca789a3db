/*
 * Keeps one library per process and runs drops of sample folders into it on a worker thread.
 * acquire hands out the shared holder and reads the manifest again when its file, time or size
 * changed. read loads it at once, or above readAtOnceUpTo bytes through readInBackground, whose
 * result comes back by callAsync to arrived. add indexes each folder into a draft copy of the user
 * manifest, writes it over the manifest, reloads, and posts the outcome to finish. Both paths
 * share the worker thread, the running flag and the counters, so only one read or add runs at a
 * time; listeners hear every step through tell.
 */
#include "plugin/SharedLibrary.h"

#include "library/ManifestWriter.h"
#include "library/PackLibrary.h"

namespace
{
// The holder is not owned here, so the library goes away with the last holder from acquire, and
// the next acquire makes and reads a new one.
std::weak_ptr<SharedLibrary>& instance()
{
    static std::weak_ptr<SharedLibrary> one; // message thread only
    return one;
}

bool isAudioName (const juce::File& f)
{
    return f.hasFileExtension ("wav;wave;aif;aiff;flac;ogg");
}

juce::String plural (int n, const char* one, const char* many)
{
    return juce::String (n) + " " + (n == 1 ? one : many);
}

// Said with every progress message of an add: the editor cancels on Escape or a click on its status line.
const char* const kHowToCancel = " (Esc or click to cancel)";
} // namespace

std::shared_ptr<SharedLibrary> SharedLibrary::acquire()
{
    auto lib = instance().lock();
    if (lib == nullptr)
    {
        lib = std::make_shared<SharedLibrary>();
        // read must come after make_shared: a background read calls shared_from_this, which needs
        // an owning shared_ptr.
        lib->read();
        instance() = lib;
    }
    else if (! lib->busy() && lib->changedOnDisk())
    {
        lib->read();
        // A read done at once has already replaced current, so listeners are told here with
        // changed set; a background read tells them from arrived instead.
        if (! lib->loading())
            lib->tell ({ Event::progress, {}, true });
    }
    return lib;
}

SharedLibrary::~SharedLibrary()
{
    // The cancel flag is raised before the join, so a running add stops at its next cancel check
    // instead of indexing its remaining folders.
    stopTimer();
    cancelFlag = true;
    if (worker.joinable())
        worker.join();
}

void SharedLibrary::read()
{
    file = zolt::Manifest::defaultFile (kProduct);
    fileTime = file.getLastModificationTime();
    fileSize = file.existsAsFile() ? file.getSize() : -1;
    // A missing user manifest counts as zero bytes. Example: 200 KB plus a 100 KB system manifest
    // is 307,200 bytes, over the default 262,144, so the read goes to the background.
    auto bytes = std::max<std::int64_t> (0, fileSize);
    if (const auto sys = zolt::Manifest::systemFile (file.getParentDirectory().getFileName()); sys != file && sys.existsAsFile())
        bytes += sys.getSize();
    if (bytes > readAtOnceUpTo.load())
    {
        readInBackground();
        return;
    }
    auto m = std::make_shared<zolt::Manifest>();
    loadProblem = m->load (file);
    current = std::move (m);
}

void SharedLibrary::readInBackground()
{
    if (worker.joinable())
        worker.join();
    running = true;
    readingLibrary = true;
    std::weak_ptr<SharedLibrary> weak = shared_from_this();
    // The thread works on a copy of the file and a weak pointer only, and leaves members alone
    // while it loads.
    worker = std::thread ([weak, from = file] {
        auto next = std::make_shared<zolt::Manifest>();
        const auto nextProblem = next->load (from);
        juce::MessageManager::callAsync ([weak, next, nextProblem] {
            if (auto self = weak.lock())
                self->arrived (next, nextProblem);
        });
    });
}

void SharedLibrary::arrived (std::shared_ptr<const zolt::Manifest> next, const juce::String& nextProblem)
{
    // The worker has posted this result already, so the join only waits for its lambda to return.
    if (worker.joinable())
        worker.join();
    current = std::move (next);
    loadProblem = nextProblem;
    readingLibrary = false;
    running = false;
    tell ({ Event::progress, {}, true });
}

bool SharedLibrary::changedOnDisk() const
{
    const auto f = zolt::Manifest::defaultFile (kProduct);
    // A missing file compares as size -1, as read stored it, so a manifest that is still missing
    // is not read again on every acquire.
    return f != file || f.getLastModificationTime() != fileTime || (f.existsAsFile() ? f.getSize() : -1) != fileSize;
}

int SharedLibrary::subscribe (Listener fn)
{
    listeners[nextToken] = std::move (fn);
    // Tokens only grow, so an erased token is never handed out again, and unsubscribing a stale
    // one erases nothing.
    return nextToken++;
}

void SharedLibrary::unsubscribe (int token)
{
    listeners.erase (token);
}

void SharedLibrary::tell (const Event& e)
{
    const auto copy = listeners; // a listener may unsubscribe while told
    // The token check skips a listener that an earlier one in this same round removed.
    for (const auto& [token, fn] : copy)
        if (listeners.count (token) != 0)
            fn (e);
}

bool SharedLibrary::canAdd (const juce::StringArray& dropped)
{
    for (const auto& path : dropped)
        if (const juce::File f (path); f.isDirectory() || isAudioName (f))
            return true;
    return false;
}

juce::Array<juce::File> SharedLibrary::foldersOf (const juce::StringArray& dropped, juce::String& why)
{
    juce::Array<juce::File> folders;
    for (const auto& path : dropped)
    {
        const juce::File f (path);
        if (f.isDirectory())
            folders.addIfNotAlreadyThere (f);
        else if (isAudioName (f) && f.existsAsFile())
            folders.addIfNotAlreadyThere (f.getParentDirectory());
    }
    if (folders.isEmpty())
        why = dropped.size() == 1 && ! juce::File (dropped[0]).exists() ? "Can't read " + juce::File (dropped[0]).getFileName()
                                                                        : juce::String ("Drop a folder of loops or audio files");
    return folders;
}

bool SharedLibrary::add (const juce::StringArray& dropped, const juce::String& genre)
{
    if (running.load())
    {
        tell ({ Event::failed, readingLibrary ? juce::String ("Still reading the library: drop it again in a moment")
                                              : "Still adding " + addingName });
        return false;
    }
    juce::String why;
    const auto folders = foldersOf (dropped, why);
    if (folders.isEmpty())
    {
        tell ({ Event::failed, why });
        return false;
    }
    // running was false here, so any worker left has finished; the join frees the thread object
    // for reuse.
    if (worker.joinable())
        worker.join(); // the last add has posted its outcome and is ending
    running = true;
    cancelFlag = false;
    filesDone = 0;
    filesTotal = 0;
    foldersDone = 0;
    foldersTotal = folders.size();
    // Example: one folder named Drums gives "Drums"; three folders give "3 folders".
    addingName = folders.size() == 1 ? folders[0].getFileName() : plural (folders.size(), "folder", "folders");
    lastPercent = -1;
    tell ({ Event::progress, "Adding " + addingName + "..." + kHowToCancel });
    startTimer (250);

    std::weak_ptr<SharedLibrary> weak = shared_from_this();
    const auto manifest = zolt::packs::userManifest();
    // Every folder goes into a draft beside the manifest (the same folder: a new manifest finds
    // the system library by it); the draft replaces the manifest once all of them are in.
    const auto draft = manifest.getSiblingFile ("manifest.adding.json");
    // The thread uses this for cancelFlag and the counters, and the destructor joins it before
    // they go; the result comes back through weak alone.
    worker = std::thread ([this, weak, folders, genre, manifest, draft, name = addingName] {
        int loops = 0, skipped = 0;
        juce::String error;
        draft.deleteFile();
        // Without a manifest yet, the draft starts empty; a failed copy stops the add before any
        // folder is indexed.
        if (manifest.existsAsFile() && ! manifest.copyFileTo (draft))
            error = "cannot write " + draft.getFullPathName();
        for (const auto& folder : folders)
        {
            if (error.isNotEmpty())
                break;
            zolt::stems::IndexOptions opt;
            opt.genre = genre;
            opt.cancel = &cancelFlag;
            // one core left for the host and its audio
            opt.threads = (int) std::max (1u, std::thread::hardware_concurrency() - 1);
            opt.progress = [this] (int done, int total) {
                filesDone = done;
                filesTotal = total;
            };
            const auto res = zolt::packs::addPack (draft, folder, opt);
            skipped += res.skipped;
            if (res.error.isNotEmpty())
                error = res.error;
            else
                loops += res.loops;
            // The counters restart per folder, so the timer reads filesDone / filesTotal as the
            // share done of the current folder.
            filesDone = 0;
            filesTotal = 0;
            ++foldersDone;
        }
        bool committed = false;
        // An error in any folder or a cancel leaves the manifest as it was; otherwise the whole
        // draft replaces it in one write.
        if (error.isEmpty() && ! cancelFlag.load())
        {
            error = zolt::stems::writeAtomically (manifest, draft.loadFileAsString());
            committed = error.isEmpty();
        }
        draft.deleteFile();
        std::shared_ptr<zolt::Manifest> next;
        juce::String nextProblem;
        if (committed)
        {
            next = std::make_shared<zolt::Manifest>();
            // The new library is read on the worker, so the message thread only swaps a pointer in
            // finish.
            nextProblem = next->load (zolt::Manifest::defaultFile (kProduct));
        }
        Event outcome;
        if (committed)
            outcome = { Event::added, "Added " + plural (loops, "loop", "loops") + " from " + name + ", "
                                          + plural (skipped, "file", "files") + " skipped" };
        else if (cancelFlag.load())
            outcome = { Event::failed, "Cancelled adding " + name + ": the library is unchanged" };
        else
        {
            if (error.startsWith ("no usable stem sets"))
                error = "no loops found" + (skipped > 0 ? " (" + plural (skipped, "file", "files") + " skipped)" : juce::String());
            outcome = { Event::failed, "Can't add " + name + ": " + error };
        }
        juce::MessageManager::callAsync ([weak, next, nextProblem, outcome] {
            if (auto self = weak.lock())
                self->finish (next, nextProblem, outcome);
        });
    });
    return true;
}

bool SharedLibrary::cancel()
{
    // A background read also sets running, but adding() leaves it out, so only an add can be
    // cancelled, and only once.
    if (! adding() || cancelFlag.load())
        return false;
    cancelFlag = true;
    tell ({ Event::progress, "Cancelling..." });
    return true;
}

void SharedLibrary::finish (std::shared_ptr<const zolt::Manifest> next, const juce::String& nextProblem, const Event& outcome)
{
    stopTimer();
    if (worker.joinable())
        worker.join();
    // A null next means nothing was committed: current and the recorded file time and size stay as
    // they were.
    const bool changed = next != nullptr;
    if (changed)
    {
        current = std::move (next);
        loadProblem = nextProblem;
        // Recording the time and size of the file this add just wrote keeps changedOnDisk from
        // reading it again on the next acquire.
        file = zolt::Manifest::defaultFile (kProduct);
        fileTime = file.getLastModificationTime();
        fileSize = file.existsAsFile() ? file.getSize() : -1;
    }
    // running is cleared before the event goes out, so a listener may start the next add from it.
    running = false;
    auto e = outcome;
    e.changed = changed;
    tell (e);
}

void SharedLibrary::timerCallback()
{
    const int total = filesTotal.load();
    // No message goes out until a folder reports its file count, nor after a cancel, which has
    // said "Cancelling..." already.
    if (total <= 0 || cancelFlag.load())
        return;
    // the folders of a drop one after the other, each its share of the whole
    const double part = (foldersDone.load() + (double) filesDone.load() / total) / std::max (1, foldersTotal);
    // Example: second of 4 folders, 30 of 60 files done gives (1 + 0.5) / 4 = 0.375, shown as 30
    // %; the same percent twice is told only once.
    const int percent = juce::jlimit (0, 100, (int) (part * 100.0)) / 10 * 10; // in steps of ten: a message for each
    if (percent != lastPercent)
    {
        lastPercent = percent;
        tell ({ Event::progress, "Adding " + addingName + "... " + juce::String (percent) + " %" + kHowToCancel });
    }
}
