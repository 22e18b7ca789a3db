/*
 * Makes export file names and files while checking each step against the file system. clean and
 * nameComponent turn any text into one name part. makeFolderInside builds the folder chain under a
 * root one mkdir at a time, refusing links and files in the way, then compares resolved paths.
 * createExclusive opens only a new file, never through a link, and claimName walks "name (n)"
 * siblings to reuse an identical file or create the first free one. ExclusiveFile buffers writes
 * and keeps the first errno it meets, and reasonFor turns errno values into the short phrases used
 * in every message.
 */
#include "export/SafeFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolt::safefile
{
namespace
{
bool refusedInName (juce::juce_wchar c) noexcept
{
    // C0 controls, DEL and C1 controls all become '_'.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
        return true; // control characters
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        return true; // direction overrides, which disguise a name
    switch (c)
    {
        // Path separators and characters Windows refuses are replaced with '_' rather than
        // dropped, so a name keeps its length and shape.
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            return false;
    }
}

bool trimmedAtEnds (juce::juce_wchar c) noexcept { return c == '.' || c == ' '; }

juce::String clean (const juce::String& text, int maxChars)
{
    juce::String out;
    // Up to four UTF-8 bytes per kept character, plus one for the terminator.
    out.preallocateBytes ((size_t) juce::jmin (text.getNumBytesAsUTF8(), (size_t) maxChars * 4) + 1);
    int kept = 0;
    juce::juce_wchar previous = 0;
    // Dots and spaces at the start are skipped before they count. Example: "..a. " skips both
    // leading dots, keeps "a. ", and the trailing trim leaves "a".
    for (auto p = text.getCharPointer(); ! p.isEmpty() && kept < 4 * maxChars;)
    {
        auto c = p.getAndAdvance();
        if (refusedInName (c))
            c = '_';
        // previous is only updated for kept characters, so "a..b" becomes "a.b". A refused
        // character has already become '_' here, so "./." gives "._." with no pair of dots.
        if (c == '.' && previous == '.')
            continue; // no ".." anywhere
        if (kept == 0 && trimmedAtEnds (c))
            continue;
        out << juce::String::charToString (c);
        previous = c;
        ++kept;
    }
    // Cut to maxChars characters first, then trailing dots and spaces are trimmed, so the result
    // can be shorter than maxChars or empty.
    if (out.length() > maxChars)
        out = out.substring (0, maxChars);
    while (out.isNotEmpty() && trimmedAtEnds (out.getLastCharacter()))
        out = out.dropLastCharacters (1);
    return out;
}

bool isSameOrInside (const juce::String& path, const juce::String& root)
{
    if (path == root)
        return true;
    // The added '/' stops "/a/bc" from counting as inside "/a/b".
    const auto prefix = root.endsWithChar ('/') ? root : root + "/";
    return path.startsWith (prefix);
}

juce::String resolved (const juce::File& f)
{
    char buffer[PATH_MAX];
    // realpath fails for a path that does not exist; the empty result is treated by the caller as
    // lying outside.
    if (::realpath (f.getFullPathName().toRawUTF8(), buffer) == nullptr)
        return {};
    return juce::String::fromUTF8 (buffer);
}
} // namespace

juce::String nameComponent (const juce::String& text, const juce::String& fallback, int maxChars)
{
    // The fallback is cleaned the same way, and "_" is the last resort, so the result is never
    // empty.
    maxChars = juce::jmax (1, maxChars);
    auto name = clean (text, maxChars);
    if (name.isEmpty())
        name = clean (fallback, maxChars);
    return name.isEmpty() ? juce::String ("_") : name;
}

Entry entryAt (const juce::File& f)
{
    struct stat info {};
    // lstat, not stat, so a link is reported as a link and not as its target.
    if (::lstat (f.getFullPathName().toRawUTF8(), &info) != 0)
        return Entry::none;
    if (S_ISLNK (info.st_mode))
        return Entry::link;
    if (S_ISREG (info.st_mode))
        return Entry::file;
    if (S_ISDIR (info.st_mode))
        return Entry::folder;
    return Entry::other;
}

juce::String reasonFor (int e)
{
    switch (e)
    {
        case EACCES: case EPERM: case EROFS:
            return "the folder is not writable";
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return "the disk is full";
        case EFBIG:
            return "the file is larger than this system allows";
        case ELOOP:
            return "a link is in the way";
        case ENOTDIR: case EEXIST:
            return "a file is in the way";
        case ENAMETOOLONG:
            return "the name is too long";
        default:
            // Other errors use the system's text, lowered to match the phrases above.
            return juce::String::fromUTF8 (std::strerror (e)).toLowerCase();
    }
}

juce::File nearestExistingFolder (const juce::File& f)
{
    auto folder = f;
    // Climbs until a directory exists or the parent is the path itself, which is returned even
    // when it is not a directory.
    while (! folder.isDirectory())
    {
        const auto parent = folder.getParentDirectory();
        if (parent == folder)
            break;
        folder = parent;
    }
    return folder;
}

juce::String makeFolderInside (const juce::File& root, const juce::File& folder)
{
    // The path check comes before anything is made, so a folder outside root creates nothing.
    if (root == juce::File() || ! (folder == root || folder.isAChildOf (root)))
        return "the folder lies outside " + root.getFullPathName();

    if (! root.isDirectory())
    {
        if (root.exists())
            return "a file is in the way (" + root.getFullPathName() + ")";
        // errno is cleared so a stale value is not reported when createDirectory fails without
        // setting it.
        errno = 0;
        if (root.createDirectory().failed() || ! root.isDirectory())
            return (errno != 0 ? reasonFor (errno) : juce::String ("the folder could not be made")) + " ("
                   + root.getFullPathName() + ")";
    }

    auto current = root;
    // Each part below root is checked with lstat and made separately, so no part can be a link
    // that leads elsewhere.
    for (const auto& part : juce::StringArray::fromTokens (folder.getRelativePathFrom (root), "/", {}))
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            return "the folder lies outside " + root.getFullPathName();
        current = current.getChildFile (part);
        const auto path = current.getFullPathName();
        switch (entryAt (current))
        {
            case Entry::folder:
                continue;
            case Entry::link:
                return "a link is in the way (" + path + ")";
            case Entry::file:
            case Entry::other:
                return "a file is in the way (" + path + ")";
            case Entry::none:
                break;
        }
        // mkdir never follows a link at the name: one planted meanwhile makes it fail.
        if (::mkdir (path.toRawUTF8(), 0755) != 0 && ! (errno == EEXIST && entryAt (current) == Entry::folder))
            return reasonFor (errno) + " (" + path + ")";
    }

    // The resolved check still refuses a folder that resolves outside the resolved root.
    const auto realRoot = resolved (root), realFolder = resolved (folder);
    if (realRoot.isEmpty() || realFolder.isEmpty() || ! isSameOrInside (realFolder, realRoot))
        return "the folder lies outside " + root.getFullPathName();
    return {};
}

//==============================================================================
namespace
{
constexpr size_t kBufferSize = 32768;
}

ExclusiveFile::ExclusiveFile (int f) : fd (f), buffer (kBufferSize) {}

ExclusiveFile::~ExclusiveFile()
{
    // Buffered bytes are written before closing; a failure here only lands in error.
    drain();
    ::close (fd);
}

bool ExclusiveFile::writeAll (const char* data, size_t n)
{
    while (n > 0)
    {
        const auto w = ::write (fd, data, n);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            // error keeps the first failure, and later ones never overwrite it.
            error = error != 0 ? error : errno;
            return false;
        }
        if (w == 0)
        {
            // A write of zero bytes is taken as a full disk, so the loop cannot spin.
            error = error != 0 ? error : ENOSPC;
            return false;
        }
        data += w;
        n -= (size_t) w;
    }
    return true;
}

bool ExclusiveFile::drain()
{
    // used is reset before writing, so a failed drain discards the buffered bytes instead of
    // retrying them.
    const auto n = std::exchange (used, (size_t) 0);
    return error == 0 && writeAll (buffer.get(), n);
}

void ExclusiveFile::flush() { drain(); }

bool ExclusiveFile::setPosition (juce::int64 newPosition)
{
    if (! drain())
        return false;
    // position changes only when the seek succeeds.
    if (newPosition < 0 || ::lseek (fd, (off_t) newPosition, SEEK_SET) < 0)
    {
        error = error != 0 ? error : (errno != 0 ? errno : EINVAL);
        return false;
    }
    position = newPosition;
    return true;
}

bool ExclusiveFile::write (const void* data, size_t numBytes)
{
    if (error != 0)
        return false;
    const auto* bytes = static_cast<const char*> (data);
    // Example: with 30000 bytes buffered and 5000 more, the buffer is drained and the 5000 are
    // then buffered from offset 0. A block of at least 32768 bytes goes straight to the file.
    if (used + numBytes > kBufferSize)
    {
        if (! drain())
            return false;
        if (numBytes >= kBufferSize)
        {
            if (! writeAll (bytes, numBytes))
                return false;
            position += (juce::int64) numBytes;
            return true;
        }
    }
    std::memcpy (buffer.get() + used, bytes, numBytes);
    used += numBytes;
    position += (juce::int64) numBytes;
    return true;
}

std::unique_ptr<ExclusiveFile> createExclusive (const juce::File& file, bool& taken, juce::String& reason)
{
    taken = false;
    reason = {};
    // O_EXCL fails if anything already has the name, and O_NOFOLLOW refuses a link there. 0644 is
    // further reduced by the umask.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        const int e = errno;
        // EEXIST and ELOOP mean the name is occupied, so claimName moves on to a sibling; any
        // other error stops it.
        taken = e == EEXIST || e == ELOOP;
        reason = reasonFor (e) + " (" + file.getFullPathName() + ")";
        return nullptr;
    }
    return std::unique_ptr<ExclusiveFile> (new ExclusiveFile (fd));
}
Claim claimName (const juce::File& file, const juce::String& extension, const std::function<bool (const juce::File&)>& isSame,
                 std::unique_ptr<ExclusiveFile>& stream, juce::File& chosen, juce::String& error)
{
    // Candidates are the file itself and then " (2)" up to " (10000)", which is 10000 names in
    // all.
    constexpr int kMaxSiblings = 10000;
    const auto folder = file.getParentDirectory();
    auto candidate = file;
    for (int n = 2;; ++n)
    {
        const auto entry = entryAt (candidate);
        // Only a regular file that isSame accepts is reused. A link, folder or other entry is
        // never opened, and the next sibling is tried.
        if (entry == Entry::file && isSame (candidate))
        {
            chosen = candidate;
            return Claim::reused;
        }
        if (entry == Entry::none)
        {
            bool taken = false;
            juce::String reason;
            stream = createExclusive (candidate, taken, reason);
            if (stream != nullptr)
            {
                chosen = candidate;
                return Claim::created;
            }
            if (! taken)
            {
                error = reason;
                return Claim::failed;
            }
        }
        if (n > kMaxSiblings)
        {
            error = "too many files of this name in " + folder.getFullPathName();
            return Claim::failed;
        }
        // extension is appended right after ")", so it carries its own dot.
        candidate = folder.getChildFile (file.getFileNameWithoutExtension() + " (" + juce::String (n) + ")" + extension);
    }
}

} // namespace zolt::safefile
