// Every failure the processor knows reaches the user: the editor's status line
// and the empty screen for a missing or unreadable library, no loop yet, no
// audio device, lanes of a project the library lacks and failed exports.

#include "ui/WheelEditor.h"

#include "library/Platform.h"
#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using Kind = wheel::link::ExportKind;

// True once the processor has a current set and no render is pending, waiting at most 20 s.
bool settled (VOVEZIVIVProcessor& p)
{
    return testsupport::pumpUntil ([&] { return p.currentSet != nullptr && p.rendersPending.load() == 0; }, 20000);
}

/** Rows of the screen's list area that hold any ink (text) on the white page. */
int inkedRows (wheel::Screen& screen)
{
    // Counts the rows of the list area that hold at least one pixel that is not white; the inner
    // loop stops at the first such pixel, so each row counts once.
    const auto img = uitest::snap (screen);
    const auto area = screen.listArea();
    int rows = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (img.getPixelAt (x, y) != juce::Colours::white)
            {
                ++rows;
                break;
            }
    return rows;
}

/** Makes the next processors think they run in the Standalone app. */
struct AsStandalone
{
    // The next processor created gets the Standalone wrapper type; the destructor resets it so
    // later tests get ordinary processors.
    AsStandalone() { juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone); }
    ~AsStandalone() { juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined); }
};
} // namespace

// There is no fixture library, so the manifest is missing. The status names the install command,
// and the help names the user and system folders and ends with that command. Every action then
// repeats the library status as an error.
TEST (EditorMessages, WithoutALibraryTheScreenAndEveryActionSayWhatToDo)
{
    VOVEZIVIVProcessor p;
    ASSERT_FALSE (p.manifestOk);
    const auto command = zolt::platform::demoInstallCommand();
    EXPECT_EQ (p.libraryStatus, "No stem library: run " + command);
    const auto user = zolt::platform::userSupportFolder().getChildFile ("Brenwick/Kavrin").getFullPathName();
    const auto system = zolt::platform::systemSupportFolder().getChildFile ("Brenwick/Kavrin").getFullPathName();
    EXPECT_TRUE (p.libraryHelp.contains (user)) << p.libraryHelp;
    EXPECT_TRUE (p.libraryHelp.contains (system)) << p.libraryHelp;
    EXPECT_TRUE (p.libraryHelp.endsWith (command)) << p.libraryHelp;

    wheel::WheelEditor ed (p);
    EXPECT_EQ (ed.screen.genreLabel(), "NO LIBRARY");
    // More than 40 inked rows shows a title and several lines of help, not a single hint.
    EXPECT_GT (inkedRows (ed.screen), 40) << "title and several lines of help, not one hint";

    struct Action
    {
        const char* what;
        std::function<void()> run;
    };
    const Action actions[] = {
        { "the die", [&] { ed.wheel.onCentre(); } },
        { "holding the die", [&] { ed.wheel.onCentreHold(); } },
        { "dragging the mix", [&] { ed.exportAndDrag (Kind::mix, -1, &ed.wheel); } },
        { "dragging the stems", [&] { ed.exportAndDrag (Kind::stems, -1, &ed.wheel); } },
    };
    for (const auto& a : actions)
    {
        // Cleared before each action so the check sees only that action's status.
        ed.statusText = {};
        a.run();
        EXPECT_EQ (ed.statusText, p.libraryStatus) << a.what;
        EXPECT_TRUE (ed.statusIsError) << a.what;
    }
}

TEST (EditorMessages, AnUnreadableManifestShowsTheReadersMessage)
{
    // A broken manifest is written where the processor looks for it; the status and help must
    // carry the reader's own message, and the file is deleted at the end.
    const auto file = zolt::Manifest::defaultFile ("Brenwick Kavrin");
    testsupport::writeText (file, "{ \"genres\": [ this is not JSON");
    zolt::Manifest reader;
    const auto problem = reader.load (file);
    ASSERT_TRUE (problem.isNotEmpty());

    VOVEZIVIVProcessor p;
    EXPECT_EQ (p.libraryStatus, "Can't read the stem library: " + problem);
    EXPECT_TRUE (p.libraryHelp.contains (file.getFullPathName()));
    EXPECT_TRUE (p.libraryHelp.contains (problem));

    wheel::WheelEditor ed (p);
    ed.wheel.onCentre();
    EXPECT_EQ (ed.statusText, p.libraryStatus);
    EXPECT_TRUE (ed.statusIsError);
    file.deleteFile();
}

TEST (EditorMessages, NothingToExportBeforeTheFirstLoop)
{
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor p;
    ASSERT_TRUE (p.manifestOk);
    p.prepareToPlay (48000.0, 512);
    wheel::WheelEditor ed (p);
    for (auto kind : { Kind::mix, Kind::stems })
    {
        ed.statusText = {};
        EXPECT_TRUE (ed.exportAndDrag (kind, -1, &ed.wheel).isEmpty());
        EXPECT_EQ (ed.statusText, "Press the dice first");
        EXPECT_TRUE (ed.statusIsError);
    }
}

TEST (EditorMessages, TheStandaloneWithoutAnAudioDeviceSaysSo)
{
    uitest::UiLibrary lib;
    AsStandalone standalone;
    // Never prepared, the Standalone has no running device. The die still generates lanes but
    // reports the missing device, and an export does the same. Once prepareToPlay runs, the loop
    // renders.
    VOVEZIVIVProcessor p; // never prepared: no device is running
    ASSERT_EQ (p.wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    wheel::WheelEditor ed (p);
    ed.wheel.onCentre();
    EXPECT_FALSE (p.genState.lanes.empty());
    EXPECT_EQ (ed.statusText, "No audio device: choose one under Options");
    EXPECT_TRUE (ed.statusIsError);

    ed.statusText = {};
    ed.exportAndDrag (Kind::mix, -1, &ed.wheel);
    EXPECT_EQ (ed.statusText, "No audio device: choose one under Options");

    // Once a device runs, the loop renders.
    p.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (settled (p));
}

TEST (EditorMessages, AnEditorOpenedAfterARestoreCountsTheMissingLanes)
{
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor a;
    a.prepareToPlay (48000.0, 512);
    a.generate();
    ASSERT_TRUE (settled (a));
    auto record = a.genState;
    ASSERT_FALSE (record.lanes.empty());
    // A copy of the first lane with group 9999 goes in at index 1, a lane the library cannot
    // supply. After the restore, the editor reports one missing lane and marks only that row.
    auto gone = record.lanes.front();
    gone.group = 9999;
    record.lanes.insert (record.lanes.begin() + 1, gone);
    a.applyState (record, true, false);
    juce::MemoryBlock blob;
    a.getStateInformation (blob);

    VOVEZIVIVProcessor b;
    b.setStateInformation (blob.getData(), (int) blob.getSize());
    wheel::WheelEditor ed (b);
    EXPECT_EQ (ed.statusText, "1 lane of this project could not be found in the stem library");
    EXPECT_TRUE (ed.statusIsError);
    ASSERT_EQ (ed.screen.lanes.size(), record.lanes.size());
    EXPECT_TRUE (ed.screen.lanes[1].missing);
    EXPECT_FALSE (ed.screen.lanes[0].missing);
}

TEST (EditorMessages, AFailedExportSaysWhy)
{
    uitest::UiLibrary lib;
    VOVEZIVIVProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.generate();
    ASSERT_TRUE (settled (p));
    wheel::WheelEditor ed (p);

    // Something that is not a folder sits where the export folder belongs (made by an earlier
    // export of this run, if any, it goes first).
    p.exportFolder().deleteRecursively();
    testsupport::writeText (p.exportFolder(), "in the way");
    for (auto kind : { Kind::lane, Kind::mix, Kind::stems })
    {
        ed.statusText = {};
        EXPECT_TRUE (ed.exportAndDrag (kind, 0, &ed.screen).isEmpty());
        EXPECT_TRUE (ed.statusText.startsWith ("Can't write to the export folder: a file is in the way"))
            << ed.statusText;
        EXPECT_TRUE (ed.statusIsError);
    }
    EXPECT_EQ (p.exportFolder().loadFileAsString(), "in the way");
}
