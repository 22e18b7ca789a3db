// A folder dropped on the editor window: the window takes folders and audio
// files (nothing else), hands them to the shared library and shows the outcome
// on its status line.

#include "ui/WheelEditor.h"

#include "kavrin-stems/DemoSynth.h"
#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

// Builds a one-loop pack from a single 4-beat bar at 140 bpm, then checks which drags the editor
// accepts and the status line after the drop finishes.
TEST (EditorDrop, AFolderDroppedOnTheWindowIsAddedAndTheStatusLineSaysSo)
{
    uitest::UiLibrary lib;
    testsupport::TempDir tmp;
    const auto pack = tmp / "Night Pack";
    const double sr = 44100.0;
    // One 4-beat bar at 140 bpm lasts 240/140 s, which is 75600 samples at 44.1 kHz.
    juce::AudioBuffer<float> loop (2, (int) (240.0 / 140.0 * sr));
    loop.clear();
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 400; ++i)
            for (int c = 0; c < 2; ++c)
                loop.setSample (c, (int) (s * 240.0 / 140.0 * sr / 16.0) + i, (s % 4 == 0 ? 0.8f : 0.3f) * (float) std::exp (-i / 100.0));
    ASSERT_TRUE (zolt::demo::writeWav (pack.getChildFile ("trap/Dusk 140bpm/Kick.wav"), loop, sr, 24));
    // This file lies outside the pack. It is used only to check that a non-audio file is refused.
    testsupport::writeText (tmp / "notes.txt", "text");

    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (proc->manifestOk);
    auto ed = std::make_unique<wheel::WheelEditor> (*proc);
    EXPECT_TRUE (ed->isInterestedInFileDrag ({ pack.getFullPathName() }));
    EXPECT_TRUE (ed->isInterestedInFileDrag ({ pack.getChildFile ("trap/Dusk 140bpm/Kick.wav").getFullPathName() }));
    EXPECT_FALSE (ed->isInterestedInFileDrag ({ (tmp / "notes.txt").getFullPathName() }));

    ed->filesDropped ({ pack.getFullPathName() }, 10, 10);
    // The add finishes asynchronously, so events are pumped until the status reads "Added", with a
    // 60 s limit. On timeout the current status is printed.
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ed->statusText.startsWith ("Added"); }, 60000)) << ed->statusText;
    EXPECT_EQ (ed->statusText, "Added 1 loop from Night Pack, 0 files skipped");
    EXPECT_FALSE (ed->statusIsError);
    EXPECT_NE (proc->manifest.group (zolt::Manifest::kFirstPackId), nullptr);
    // The editor was built on *proc, so it is destroyed before the processor.
    ed.reset();
    proc.reset();
}

TEST (EditorDrop, EscapeOrAClickOnTheStatusLineCancelsTheAddAndChangesNothing)
{
    enum class Gesture { escape, click };
    struct Case
    {
        const char* name;
        Gesture gesture;
    };
    const Case cases[] = { { "Escape", Gesture::escape }, { "click on the status line", Gesture::click } };
    uitest::UiLibrary lib;
    testsupport::TempDir tmp;
    const auto pack = tmp / "Night Pack";
    const double sr = 44100.0;
    // A mono version of the same bar, written below at 16 bits.
    juce::AudioBuffer<float> loop (1, (int) (240.0 / 140.0 * sr));
    loop.clear();
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 400; ++i)
            loop.setSample (0, (int) (s * 240.0 / 140.0 * sr / 16.0) + i, (s % 4 == 0 ? 0.8f : 0.3f) * (float) std::exp (-i / 100.0));
    // enough loops that the add is still running when the test cancels it
    for (int l = 0; l < 20; ++l)
        for (auto role : { "Kick", "Snare" })
            ASSERT_TRUE (zolt::demo::writeWav (pack.getChildFile ("trap/Dusk " + juce::String::charToString ((juce::juce_wchar) ('A' + l))
                                                                  + " 140bpm/" + role + ".wav"),
                                               loop, sr, 16));
    // The manifest text is kept so that each cancel can be shown to leave the file byte-for-byte
    // the same.
    const auto manifest = lib.manifestFile;
    const auto before = manifest.loadFileAsString();

    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (proc->manifestOk);
    const auto sets = proc->manifest.sets.size();
    auto ed = std::make_unique<wheel::WheelEditor> (*proc);
    const juce::KeyPress escape (juce::KeyPress::escapeKey);
    // One editor handles both gestures in turn. Each case has to end with the library idle, so the
    // next drop starts a new add.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ed->filesDropped ({ pack.getFullPathName() }, 10, 10);
        // refreshUI copies the library state into statusText, which is read on the next line.
        ed->refreshUI();
        EXPECT_EQ (ed->statusText, "Adding Night Pack... (Esc or click to cancel)");
        if (c.gesture == Gesture::escape)
            EXPECT_TRUE (ed->keyPressed (escape));
        else
        {
            // a click elsewhere on the window leaves the add running
            ed->mouseDown (uitest::mouseAt (*ed, { 2.0f, 2.0f }, { 2.0f, 2.0f }, uitest::leftButton()));
            EXPECT_TRUE (proc->sharedLibrary->adding());
            const auto at = ed->statusArea().getCentre().toFloat();
            // The press is at the centre of the status area, which is where a click cancels.
            ed->mouseDown (uitest::mouseAt (*ed, at, at, uitest::leftButton()));
        }
        ed->refreshUI();
        EXPECT_EQ (ed->statusText, "Cancelling...");
        // Waits until the library is no longer busy as well as for the status text, so the next
        // case does not overlap a running add.
        ASSERT_TRUE (testsupport::pumpUntil ([&] { return ! proc->sharedLibrary->busy() && ed->statusText.startsWith ("Cancelled"); }, 60000))
            << ed->statusText;
        EXPECT_EQ (ed->statusText, "Cancelled adding Night Pack: the library is unchanged");
        // A cancelled add is shown in the error style.
        EXPECT_TRUE (ed->statusIsError);
        EXPECT_EQ (manifest.loadFileAsString(), before);
        EXPECT_EQ (proc->manifest.sets.size(), sets);
        EXPECT_EQ (proc->manifest.group (zolt::Manifest::kFirstPackId), nullptr);
        // with nothing to cancel, Escape is left to the host
        EXPECT_FALSE (ed->keyPressed (escape));
    }
    ed.reset();
    proc.reset();
}
