// A project file from someone else: whatever genre its record holds, the
// loop plays and every file the editor exports lands in the export folder.

#include "ui/Link.h"

#include "library/Platform.h"
#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"

#include <gtest/gtest.h>

// One loop is generated and rendered. Each hostile genre is written into its record, which is
// saved and restored into a new processor. That processor must render the loop, and every export
// of every kind must stay inside its export folder.
TEST (HostileState, ExportsOfARestoredRecordStayInTheExportFolder)
{
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor maker;
    maker.prepareToPlay (48000.0, 512);
    maker.generate();
    // The maker's loop must exist and be fully rendered before its state is saved.
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return maker.currentSet != nullptr && maker.rendersPending.load() == 0; },
                                         20000));

    const auto data = zolt::platform::userDataFolder();
    // Path traversal, an absolute path, mixed separators, control and escape characters, a
    // 10000-character string and a code point above U+FFFF.
    const juce::String genres[] = {
        "../../escape/x", "/tmp/absolute", "..", "a/b\\c", "\x01\x1b[31mred\n",
        juce::String::repeatedString ("0123456789", 1000), juce::String::charToString ((juce::juce_wchar) 0x1F941),
    };
    for (const auto& genre : genres)
    {
        auto record = maker.genState;
        record.genre = genre;
        maker.applyState (record, true, false);
        juce::MemoryBlock blob;
        maker.getStateInformation (blob);

        VOVEZIVIVProcessor p;
        p.prepareToPlay (48000.0, 512);
        p.setStateInformation (blob.getData(), (int) blob.getSize());
        ASSERT_TRUE (testsupport::pumpUntil ([&] { return p.currentSet != nullptr && p.rendersPending.load() == 0; },
                                             20000));
        // The restored genre matches the hostile text exactly; nothing cleans it up on the way.
        EXPECT_EQ (p.genState.genre, genre);

        const auto root = p.exportFolder().getFullPathName() + "/";
        for (auto kind : { wheel::link::ExportKind::mix, wheel::link::ExportKind::lane, wheel::link::ExportKind::stems })
        {
            const auto files = wheel::link::writeExport (p, kind, 0);
            ASSERT_FALSE (files.isEmpty()) << genre << ": " << p.statusMessage;
            for (const auto& f : files)
            {
                // Each path starts with the export folder plus a separator and has no
                // parent-folder step after it.
                EXPECT_TRUE (f.startsWith (root)) << f;
                EXPECT_FALSE (f.substring (root.length()).contains ("..")) << f;
                // Each file sits exactly one subfolder below the export folder, neither deeper nor
                // beside it.
                EXPECT_EQ (juce::File (f).getParentDirectory().getParentDirectory(), p.exportFolder()) << f;
            }
        }
    }

    // Nothing was written beside the export folder.
    for (const auto& entry : juce::RangedDirectoryIterator (data, true, "*.wav"))
        EXPECT_TRUE (entry.getFile().isAChildOf (maker.exportFolder())
                     || entry.getFile().isAChildOf (lib.folder))
            << entry.getFile().getFullPathName();
    // The absolute genre was never used as a folder to write into.
    EXPECT_FALSE (juce::File ("/tmp/absolute").exists());
}
