// A folder dropped on the editor window: the window takes folders and audio
// files (nothing else), hands them to the shared library and shows the outcome
// on its status line.

#include "ui/WheelEditor.h"

#include "kavrin-stems/DemoSynth.h"
#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"

#include <gtest/gtest.h>

TEST (EditorDrop, AFolderDroppedOnTheWindowIsAddedAndTheStatusLineSaysSo)
{
    uitest::UiLibrary lib;
    testsupport::TempDir tmp;
    const auto pack = tmp / "Night Pack";
    const double sr = 44100.0;
    juce::AudioBuffer<float> loop (2, (int) (240.0 / 140.0 * sr));
    loop.clear();
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 400; ++i)
            for (int c = 0; c < 2; ++c)
                loop.setSample (c, (int) (s * 240.0 / 140.0 * sr / 16.0) + i, (s % 4 == 0 ? 0.8f : 0.3f) * (float) std::exp (-i / 100.0));
    ASSERT_TRUE (zolt::demo::writeWav (pack.getChildFile ("trap/Dusk 140bpm/Kick.wav"), loop, sr, 24));
    testsupport::writeText (tmp / "notes.txt", "text");

    auto proc = std::make_unique<VOVEZIVIVProcessor>();
    ASSERT_TRUE (proc->manifestOk);
    auto ed = std::make_unique<wheel::WheelEditor> (*proc);
    EXPECT_TRUE (ed->isInterestedInFileDrag ({ pack.getFullPathName() }));
    EXPECT_TRUE (ed->isInterestedInFileDrag ({ pack.getChildFile ("trap/Dusk 140bpm/Kick.wav").getFullPathName() }));
    EXPECT_FALSE (ed->isInterestedInFileDrag ({ (tmp / "notes.txt").getFullPathName() }));

    ed->filesDropped ({ pack.getFullPathName() }, 10, 10);
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return ed->statusText.startsWith ("Added"); }, 60000)) << ed->statusText;
    EXPECT_EQ (ed->statusText, "Added 1 loop from Night Pack, 0 files skipped");
    EXPECT_FALSE (ed->statusIsError);
    EXPECT_NE (proc->manifest.group (zolt::Manifest::kFirstPackId), nullptr);
    ed.reset();
    proc.reset();
}
