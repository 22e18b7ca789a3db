/*
 * Maps an effect index to its display name, with "?" for any other index, and gives every effect
 * the same default amount.
 */
#include "effects/FxNames.h"

namespace zolt
{
const char* fxName (int index) noexcept
{
    static constexpr const char* names[] = { "COMP", "ROOM", "TRANSIENT", "TAPE" };
    return (index >= 0 && index < 4) ? names[index] : "?";
}

float fxDefault (int) noexcept { return 0.45f; }
} // namespace zolt
