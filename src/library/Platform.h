#pragma once
// Where the system keeps its files on this platform. Linux maps the macOS
// "Application Support" folders onto the XDG data folders; a macOS build
// replaces only this file's implementation.

#include <juce_core/juce_core.h>

namespace zolt::platform
{
/** The user's "Application Support" folder: ${XDG_DATA_HOME:-~/.local/share}. */
juce::File userSupportFolder();

/** The system-wide "Application Support" folders, searched in this order: /usr/local/share
    (installed by the machine's administrator), then /usr/share (installed by the
    distribution's package manager). */
juce::Array<juce::File> systemSupportFolders();

/** The first of them. */
juce::File systemSupportFolder();

/** The user's application-data folder (exports go below it). */
juce::File userDataFolder();

/** The command that installs the demo library, as this user would type it:
    "kavrin-stems demo" when the tool is on the PATH, else its full path when it
    sits beside the running program (or in its own folder there). */
juce::String demoInstallCommand();

/** Tests point the system folders at one temporary folder; an empty File restores the default. */
void setSystemSupportFolderForTesting (const juce::File& folder);
/** … or at several, searched in the order given; an empty list restores the default. */
void setSystemSupportFoldersForTesting (const juce::Array<juce::File>& folders);
} // namespace zolt::platform
