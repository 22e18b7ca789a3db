#pragma once
// Writing files where a name from outside (a saved project, a library) cannot
// steer them: names reduced to one harmless path component, folders created
// one component at a time without following links, and new files created
// exclusively, never through a link that sits at their name.
// Message thread (export) and tools; no shared state.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace zolt::safefile
{
/** text as one file-name component: path separators, control characters and
    characters file systems refuse become "_", leading dots and spaces and
    trailing dots and spaces go, so "." and ".." cannot result; at most
    maxChars characters. Never empty: fallback (itself made safe) when
    nothing is left. */
juce::String nameComponent (const juce::String& text, const juce::String& fallback, int maxChars = 48);

/** What is at a path, without following a link there. */
enum class Entry
{
    none,
    file,
    folder,
    link,
    other
};
Entry entryAt (const juce::File&);

/** Makes sure folder exists inside root. root is created when missing (it is
    the caller's own choice and may be reached through links); every
    component below it must be a real folder or missing, and is then created;
    a link or a file among them is refused. The resolved folder must lie
    inside the resolved root. Returns an empty string, or why not. */
juce::String makeFolderInside (const juce::File& root, const juce::File& folder);

/** The deepest folder among f's ancestors that exists (the file-system root at worst). */
juce::File nearestExistingFolder (const juce::File& f);

/** A buffered, seekable stream on a file this process created exclusively. */
class ExclusiveFile final : public juce::OutputStream
{
public:
    ~ExclusiveFile() override;

    void flush() override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t numBytes) override;

    /** The errno of the first failed write or seek; 0 while all went well. */
    int errorCode() const noexcept { return error; }

private:
    friend std::unique_ptr<ExclusiveFile> createExclusive (const juce::File&, bool&, juce::String&);
    explicit ExclusiveFile (int fd);
    bool drain();
    bool writeAll (const char* data, size_t numBytes);

    int fd = -1;
    int error = 0;
    juce::int64 position = 0;
    juce::HeapBlock<char> buffer;
    size_t used = 0;
};

/** Creates file exclusively (never through a link, never over an existing
    entry) and returns a buffered stream that writes it. Null on failure:
    taken is then true when something already sits at the name, and reason
    says why otherwise. */
std::unique_ptr<ExclusiveFile> createExclusive (const juce::File& file, bool& taken, juce::String& reason);

/** Where a new file goes: file itself, else "<name> (2)<extension>", "(3)" … in its folder.
    An existing regular file for which isSame holds is reused (nothing to write); a link, a
    folder or anything else at a name is passed over unread; the first free name is created
    exclusively into stream, so that nothing created meanwhile, a link included, is ever
    written through. chosen is the name reused or created; error says why on failure. */
enum class Claim
{
    reused,
    created,
    failed
};
Claim claimName (const juce::File& file, const juce::String& extension, const std::function<bool (const juce::File&)>& isSame,
                 std::unique_ptr<ExclusiveFile>& stream, juce::File& chosen, juce::String& error);

/** A failed file-system call, in the user's words: "the folder is not
    writable", "the disk is full", … */
juce::String reasonFor (int errnoValue);
} // namespace zolt::safefile
