#pragma once
// Finished lanes kept for reuse: a re-roll, a generation with locked lanes,
// undo and redo, a restored project and a return to an earlier tempo then
// render only the lanes they do not have yet. A lane is found again only by
// everything that decides its samples (group, feel, tempo, loop bars, every
// render option and the library's revision), so a set built from cached lanes
// is the same, bit for bit, as a fresh render.
// Shared by the render threads (one mutex); never touched by the audio thread.
// Bounded by memory: the least recently used lanes go first.

#include "render/RenderTypes.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zolt
{
class LaneCache
{
public:
    /** Everything a rendered lane depends on. */
    struct Key
    {
        std::uint64_t libraryRevision = 0;
        int group = 0;
        int feel = 0;
        double hostBpm = 0.0;
        int loopBars = 0;
        RenderOptions options;

        bool operator== (const Key&) const = default;
    };

    static constexpr std::size_t kDefaultBytes = std::size_t { 256 } << 20;

    explicit LaneCache (std::size_t maxBytes = kDefaultBytes);

    /** The lane rendered for key, or null. Marks it as recently used. */
    std::shared_ptr<const RenderedLane> find (const Key& key);

    /** Keeps a finished lane (null lanes are not kept); evicts the least recently used
        lanes beyond the memory bound. A lane larger than the whole bound is not kept. */
    void insert (const Key& key, std::shared_ptr<const RenderedLane> lane);

    void clear();

    /** Drops every lane rendered from a library revision (no one renders from it any more). */
    void eraseRevision (std::uint64_t revision);

    /** Memory the kept lanes take (audio and thumbnails), in bytes. */
    std::size_t bytes() const;
    std::size_t size() const;
    std::size_t maxBytes() const noexcept { return limit; }

    /** Memory one lane takes in the cache. */
    static std::size_t bytesOf (const RenderedLane& lane) noexcept;

private:
    struct KeyHash
    {
        std::size_t operator() (const Key& k) const noexcept;
    };
    struct Entry
    {
        Key key;
        std::shared_ptr<const RenderedLane> lane;
        std::size_t bytes = 0;
    };

    void evictBeyond (std::size_t bound);

    const std::size_t limit;
    mutable std::mutex mutex;
    std::list<Entry> recent; // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index;
    std::size_t used = 0;
};
} // namespace zolt
