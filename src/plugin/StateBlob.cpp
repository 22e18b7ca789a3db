#include "plugin/StateBlob.h"

#include "library/Json.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
/** Walks the value-tree stream format and accepts only complete, well-formed trees whose every count and
    size fits in the bytes that remain. Trailing bytes after the root are allowed. */
class BlobScreen
{
public:
    BlobScreen (const std::uint8_t* d, std::size_t n) noexcept : data (d), size (n) {}

    bool tree (int depth) noexcept
    {
        if (depth > kMaxStateDepth || ! nonEmptyString())
            return false;

        std::int64_t numProps = 0;
        if (! compressedInt (numProps) || numProps < 0 || (std::uint64_t) numProps > remaining())
            return false;
        for (std::int64_t i = 0; i < numProps; ++i)
            if (! nonEmptyString() || ! value (depth + 1))
                return false;

        std::int64_t numChildren = 0;
        if (! compressedInt (numChildren) || numChildren < 0 || (std::uint64_t) numChildren > remaining())
            return false;
        for (std::int64_t i = 0; i < numChildren; ++i)
            if (! tree (depth + 1))
                return false;
        return true;
    }

private:
    std::size_t remaining() const noexcept { return size - pos; }

    bool skip (std::int64_t n) noexcept
    {
        if (n < 0 || (std::uint64_t) n > remaining())
            return false;
        pos += (std::size_t) n;
        return true;
    }

    /** A zero-terminated string with at least one character before the terminator. */
    bool nonEmptyString() noexcept
    {
        const auto start = pos;
        while (pos < size)
            if (data[pos++] == 0)
                return pos - start > 1;
        return false;
    }

    /** As the reader's compressed int; false when it runs past the end, is oversized, or is the one value
        whose negation overflows. */
    bool compressedInt (std::int64_t& result) noexcept
    {
        result = 0;
        if (remaining() < 1)
            return false;
        const auto sizeByte = data[pos++];
        if (sizeByte == 0)
            return true;
        const int numBytes = sizeByte & 0x7f;
        if (numBytes > 4 || remaining() < (std::size_t) numBytes)
            return false;
        std::uint32_t u = 0;
        for (int i = 0; i < numBytes; ++i)
            u |= (std::uint32_t) data[pos++] << (8 * i);
        const auto num = (std::int32_t) u;
        if ((sizeByte & 0x80) != 0)
        {
            if (num == std::numeric_limits<std::int32_t>::min())
                return false;
            result = -(std::int64_t) num;
        }
        else
        {
            result = num;
        }
        return true;
    }

    bool value (int depth) noexcept
    {
        if (depth > kMaxStateDepth)
            return false;
        std::int64_t numBytes = 0;
        if (! compressedInt (numBytes))
            return false;
        if (numBytes <= 0)
            return true;
        if (remaining() < 1)
            return false;
        const auto marker = data[pos++];
        switch (marker)
        {
            case 1: return skip (4);                  // int
            case 6: return skip (8);                  // int64
            case 2: case 3: return true;              // bools
            case 4: return skip (8);                  // double
            case 7:                                   // array
            {
                std::int64_t count = 0;
                if (! compressedInt (count) || count < 0 || (std::uint64_t) count > remaining())
                    return false;
                for (std::int64_t i = 0; i < count; ++i)
                    if (! value (depth + 1))
                        return false;
                return true;
            }
            default: return skip (numBytes - 1);      // string, binary and unknown kinds: their stated size
        }
    }

    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};
} // namespace

bool isReadableTreeBlob (const void* data, std::size_t size) noexcept
{
    if (data == nullptr || size == 0)
        return false;
    BlobScreen screen (static_cast<const std::uint8_t*> (data), size);
    return screen.tree (0);
}

namespace
{
// Removes every property holding a number that is not finite, in the tree
// and below it: the framework turns ids to text to look parameters up, and
// its number formatting is undefined for NaN and infinity.
void removeNonFiniteNumbers (juce::ValueTree tree)
{
    for (int i = tree.getNumProperties(); --i >= 0;)
    {
        const auto name = tree.getPropertyName (i);
        const auto& v = tree[name];
        if (v.isDouble() && ! std::isfinite ((double) v))
            tree.removeProperty (name, nullptr);
    }
    for (auto child : tree)
        removeNonFiniteNumbers (child);
}
} // namespace

juce::ValueTree sanitisedParameterTree (const juce::ValueTree& params)
{
    auto copy = params.createCopy();
    removeNonFiniteNumbers (copy);
    for (auto child : copy)
    {
        // A value given as anything but a finite number (text that does not
        // read as one, say) falls back to the default too.
        const auto v = child.getProperty ("value");
        if (child.hasProperty ("value") && ! std::isfinite ((double) v))
            child.removeProperty ("value", nullptr);
    }
    return copy;
}

bool readSavedLoop (const juce::var& genProperty, zolt::GenState& record, juce::String& problem)
{
    // A record the reader cannot take whole is refused whole: reading what it can of it would
    // replace the loop playing with an empty or partial one.
    if (genProperty.isVoid() || genProperty.isUndefined())
    {
        problem = "it is missing";
        return false;
    }
    if (! genProperty.isString())
    {
        problem = "it is not text";
        return false;
    }
    juce::var parsed;
    if (const auto parse = zolt::parseJsonSafely (genProperty.toString(), parsed); parse.failed())
    {
        problem = "it is cut short or damaged (" + parse.getErrorMessage().substring (0, 80) + ")";
        return false;
    }
    const auto* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray())
    {
        problem = "it is not a loop record";
        return false;
    }
    const auto lanes = object->getProperty ("lanes");
    if (! lanes.isArray())
    {
        problem = lanes.isVoid() ? "it has no lanes" : "its lanes are not a list";
        return false;
    }
    for (const auto& lane : *lanes.getArray())
        if (lane.getDynamicObject() == nullptr || lane.isArray())
        {
            problem = "a lane of it is not a lane";
            return false;
        }
    record = zolt::GenState::fromVar (parsed);
    problem = {};
    return true;
}
