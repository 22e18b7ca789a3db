#pragma once
// Names and default amounts of the four master effects, by effect index
// (0 COMP, 1 ROOM, 2 TRANSIENT, 3 TAPE).

namespace zolt
{
/** Display name of an effect; "?" for any other index. */
const char* fxName (int index) noexcept;

/** Default amount of an effect (0.45 for every index). */
float fxDefault (int index) noexcept;
} // namespace zolt
