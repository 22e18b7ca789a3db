#pragma once
// Where the system keeps its files on this platform. Linux maps the macOS
// "Application Support" folders onto the XDG data folders; a macOS build
// replaces only this file's implementation.

#include <juce_core/juce_core.h>

namespace zolt::platform
{
/** The user's "Application Support" folder: ${XDG_DATA_HOME:-~/.local/share}. */
juce::File userSupportFolder();

/** The system-wide "Application Support" folder: /usr/local/share. */
juce::File systemSupportFolder();

/** The user's application-data folder (exports go below it). */
juce::File userDataFolder();

/** Tests point the system folder at a temporary folder; an empty File restores the default. */
void setSystemSupportFolderForTesting (const juce::File& folder);
} // namespace zolt::platform
