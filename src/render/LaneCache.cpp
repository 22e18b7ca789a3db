/*
 * A least-recently-used store of rendered lanes. The list `recent` holds the entries, most
 * recently used first, and `index` maps each key to its list node. `used` sums the entries' byte
 * sizes. Every public method except `bytesOf` and the constructor takes the mutex before touching
 * these three.
 */
#include "render/LaneCache.h"

#include <bit>
#include <functional>

namespace zolt
{
namespace
{
void mix (std::size_t& h, std::uint64_t v) noexcept
{
    // Folds v into h using shifted copies of h, so the same values in another field order give
    // another hash.
    h ^= std::hash<std::uint64_t> {}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
}

std::uint64_t bitsOf (double d) noexcept { return std::bit_cast<std::uint64_t> (d); }
} // namespace

std::size_t LaneCache::KeyHash::operator() (const Key& k) const noexcept
{
    // Equality decides; the hash only needs to spread the keys that differ in practice.
    std::size_t h = 0;
    mix (h, k.libraryRevision);
    // Going through uint32_t keeps negative ints to 32 bits instead of sign-extending them.
    mix (h, (std::uint64_t) (std::uint32_t) k.group);
    mix (h, (std::uint64_t) (std::uint32_t) k.feel);
    mix (h, bitsOf (k.hostBpm));
    mix (h, (std::uint64_t) (std::uint32_t) k.loopBars);
    // Of the options only the sample rate is hashed; keys that differ in other options share a
    // bucket and are told apart by ==.
    mix (h, bitsOf (k.options.sampleRate));
    return h;
}

LaneCache::LaneCache (std::size_t maxBytes) : limit (maxBytes) {}

std::size_t LaneCache::bytesOf (const RenderedLane& lane) noexcept
{
    return sizeof (RenderedLane)
           + (std::size_t) lane.audio.getNumChannels() * (std::size_t) lane.audio.getNumSamples() * sizeof (float)
           + (lane.thumbMinMax.size() + lane.thumbRms.size()) * sizeof (float);
}

std::shared_ptr<const RenderedLane> LaneCache::find (const Key& key)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto it = index.find (key);
    if (it == index.end())
        return nullptr;
    // splice moves the node to the front without invalidating the iterator stored in index.
    recent.splice (recent.begin(), recent, it->second);
    return it->second->lane;
}

void LaneCache::insert (const Key& key, std::shared_ptr<const RenderedLane> lane)
{
    if (lane == nullptr)
        return;
    const auto size = bytesOf (*lane);
    // Checked before locking; such a lane would otherwise evict every other lane and then itself.
    if (size > limit)
        return;

    const std::lock_guard<std::mutex> lock (mutex);
    if (const auto it = index.find (key); it != index.end())
    {
        // Rendered twice at once (two requests for the same lane): keep the first.
        recent.splice (recent.begin(), recent, it->second);
        return;
    }
    recent.push_front ({ key, std::move (lane), size });
    index.emplace (key, recent.begin());
    used += size;
    // Eviction takes from the back, and the new front entry fits within limit, so it is never the
    // one dropped.
    evictBeyond (limit);
}

void LaneCache::evictBeyond (std::size_t bound)
{
    while (used > bound && ! recent.empty())
    {
        auto& last = recent.back();
        used -= last.bytes;
        index.erase (last.key);
        recent.pop_back();
    }
}

void LaneCache::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    evictBeyond (0);
}

void LaneCache::eraseRevision (std::uint64_t revision)
{
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto it = recent.begin(); it != recent.end();)
    {
        if (it->key.libraryRevision != revision)
        {
            ++it;
            continue;
        }
        used -= it->bytes;
        index.erase (it->key);
        // list::erase returns the next node, so the loop continues without skipping any.
        it = recent.erase (it);
    }
}

std::size_t LaneCache::bytes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return used;
}

std::size_t LaneCache::size() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return index.size();
}
} // namespace zolt
