#include "plugin/StateBlob.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
class BlobScreen
{
public:
    BlobScreen (const std::uint8_t* d, std::size_t n) noexcept : data (d), size (n) {}

    enum class Tree
    {
        bad,     // the reader would misbehave
        invalid, // the reader stops here (an empty type)
        valid
    };

    Tree tree (int depth) noexcept
    {
        if (depth > kMaxStateDepth)
            return Tree::bad;
        if (! readString())
            return Tree::invalid;

        std::int64_t numProps = 0;
        if (! compressedInt (numProps))
            return Tree::bad;
        if (numProps < 0)
            return Tree::valid; // the reader gives up on the rest
        if ((std::uint64_t) numProps > remaining())
            return Tree::bad;
        for (std::int64_t i = 0; i < numProps; ++i)
            if (readString() && ! value (depth + 1))
                return Tree::bad;

        std::int64_t numChildren = 0;
        if (! compressedInt (numChildren))
            return Tree::bad;
        if (numChildren > 0 && (std::uint64_t) numChildren > remaining())
            return Tree::bad;
        for (std::int64_t i = 0; i < numChildren; ++i)
        {
            const auto child = tree (depth + 1);
            if (child == Tree::bad)
                return Tree::bad;
            if (child == Tree::invalid)
                break;
        }
        return Tree::valid;
    }

private:
    std::size_t remaining() const noexcept { return size - pos; }

    std::uint8_t byte() noexcept { return pos < size ? data[pos++] : 0; }

    void skip (std::int64_t n) noexcept
    {
        if (n > 0)
            pos += (std::size_t) std::min<std::uint64_t> ((std::uint64_t) n, remaining());
    }

    /** Reads a zero-terminated string (the end of the data also ends it); true when it is not empty. */
    bool readString() noexcept
    {
        const auto start = pos;
        while (pos < size)
            if (data[pos++] == 0)
                return pos - start > 1;
        return pos > start;
    }

    /** As the reader's compressed int; false for the one value whose negation overflows. */
    bool compressedInt (std::int64_t& result) noexcept
    {
        result = 0;
        const auto sizeByte = byte();
        if (sizeByte == 0)
            return true;
        const int numBytes = sizeByte & 0x7f;
        if (numBytes > 4)
            return true;
        if (remaining() < (std::size_t) numBytes)
        {
            pos = size;
            return true;
        }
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
        switch (byte())
        {
            case 1: skip (4); return true;               // int
            case 6: skip (8); return true;               // int64
            case 2: case 3: return true;                 // bools
            case 4: skip (8); return true;               // double
            case 5: skip (numBytes - 1); return true;    // string: copies at most what is there
            case 8:                                      // binary: reserves the stated size first
                if ((std::uint64_t) (numBytes - 1) > remaining())
                    return false;
                skip (numBytes - 1);
                return true;
            case 7:                                      // array
            {
                std::int64_t count = 0;
                if (! compressedInt (count))
                    return false;
                if (count > 0 && (std::uint64_t) count > remaining())
                    return false;
                for (std::int64_t i = 0; i < count; ++i)
                    if (! value (depth + 1))
                        return false;
                return true;
            }
            default: skip (numBytes - 1); return true;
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
    return screen.tree (0) != BlobScreen::Tree::bad;
}

juce::ValueTree sanitisedParameterTree (const juce::ValueTree& params)
{
    auto copy = params.createCopy();
    for (auto child : copy)
    {
        const auto v = child.getProperty ("value");
        if (child.hasProperty ("value") && ! std::isfinite ((double) v))
            child.removeProperty ("value", nullptr);
    }
    return copy;
}
