#pragma once
// Shared helpers for the test executables.

#include <juce_core/juce_core.h>

#include <functional>

namespace testsupport
{
/** The per-process temporary home (HOME and XDG_DATA_HOME point below it). */
juce::File tempHome();

/** A fresh, empty temporary folder, removed when the object goes. */
struct TempDir
{
    TempDir();
    ~TempDir();
    juce::File dir;
    juce::File operator/ (const juce::String& child) const { return dir.getChildFile (child); }
};

/** Writes text to a file, creating its parent folders. */
void writeText (const juce::File& f, const juce::String& text);

/** Writes an empty file, creating its parent folders. */
void touch (const juce::File& f);

/** Runs the message loop until pred() is true or the timeout passes; returns pred(). */
bool pumpUntil (const std::function<bool()>& pred, int timeoutMs);
} // namespace testsupport
