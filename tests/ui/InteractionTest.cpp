// Editor and screen against a working processor: a generated and rendered
// loop on the fixture library, driven with synthesised mouse events.

#include "ui/WheelEditor.h"

#include "plugin/PluginProcessor.h"
#include "TestSupport.h"
#include "UiLibrary.h"
#include "UiTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using uitest::mouseAt;

namespace
{
// Fixture: a processor with the fixture library, seed 42, prepared at 48 kHz, with a generated
// loop fully rendered, plus an editor that has been painted once, before the assertions on the
// screen's lanes and setCurrent.
struct Loaded : ::testing::Test
{
    uitest::UiLibrary lib;
    std::unique_ptr<VOVEZIVIVProcessor> proc;
    std::unique_ptr<wheel::WheelEditor> ed;

    void SetUp() override
    {
        proc = std::make_unique<VOVEZIVIVProcessor>();
        ASSERT_TRUE (proc->manifestOk);
        // The fixed seed makes the generated loop the same on every run, which later tests depend
        // on, such as the TRAP label.
        proc->setSeedForTesting (42);
        proc->prepareToPlay (48000.0, 512);
        proc->generate();
        // Rendering is asynchronous; the editor is only built once a set exists and no render is
        // pending.
        ASSERT_TRUE (settled());
        ed = std::make_unique<wheel::WheelEditor> (*proc);
        uitest::snap (*ed);
        ASSERT_GE (ed->screen.lanes.size(), 2u);
        ASSERT_TRUE (ed->screen.setCurrent);
    }

    void TearDown() override
    {
        // The editor goes first because it refers to the processor, which must outlive it.
        ed.reset();
        proc.reset();
    }

    bool settled()
    {
        return testsupport::pumpUntil ([this] { return proc->currentSet != nullptr && proc->rendersPending.load() == 0; },
                                       20000);
    }

    wheel::Screen& screen() { return ed->screen; }
    const zolt::GenLane& lane (int i) { return proc->genState.lanes[(size_t) i]; }
    // The hit rectangles (lock, knob, thumb) of row i, taken from the screen.
    wheel::Screen::Row row (int i) { return screen().rowsFor()[(size_t) i]; }

    // A click is a press and a release at the same point; the left button is the default.
    void click (juce::Point<float> p, juce::ModifierKeys mods = uitest::leftButton())
    {
        screen().mouseDown (mouseAt (screen(), p, p, mods));
        screen().mouseUp (mouseAt (screen(), p, p, mods));
    }
    int exportedFiles()
    {
        // Counts WAV files anywhere below the export folder, searching subfolders too.
        return proc->exportFolder().findChildFiles (juce::File::findFiles, true, "*.wav").size();
    }
};
} // namespace

TEST_F (Loaded, LockHitIsGrownByRoundedPointFourUnits)
{
    const auto R = row (1);
    // The lock's hit area reaches r pixels (0.4 units, rounded) past its left edge. A click
    // exactly r pixels to the left locks lane 1; one pixel further starts a row drag and leaves
    // the lock unchanged.
    const int r = juce::roundToInt (0.4f * screen().unit);
    const juce::Point<float> near ((float) (R.lock.getX() - r), (float) R.lock.getCentreY());
    click (near);
    EXPECT_TRUE (lane (1).locked);
    EXPECT_TRUE (screen().lanes[1].locked);

    const juce::Point<float> far ((float) (R.lock.getX() - r - 1), (float) R.lock.getCentreY());
    screen().mouseDown (mouseAt (screen(), far, far, uitest::leftButton()));
    EXPECT_EQ (screen().dragRow, 1);
    screen().mouseUp (mouseAt (screen(), far, far));
    EXPECT_TRUE (lane (1).locked);
}

TEST_F (Loaded, RightClickOnlyTogglesTheMute)
{
    const auto R = row (0);
    // A right-click on the lock, the knob and the waveform each only flips the mute; the lock, the
    // gain and the gain-drag row stay as they were.
    for (auto p : { R.lock.toFloat().getCentre(), R.knob.toFloat().getCentre(), R.thumb.toFloat().getCentre() })
    {
        const bool wasMuted = lane (0).muted;
        const auto before = lane (0);
        click (p, uitest::rightButton());
        EXPECT_NE (lane (0).muted, wasMuted);
        EXPECT_EQ (lane (0).locked, before.locked);
        EXPECT_EQ (lane (0).gain, before.gain);
        EXPECT_EQ (screen().gainDragRow, -1);
    }
}

TEST_F (Loaded, GainDragAndDoubleClickReset)
{
    const auto k = row (0).knob.toFloat().getCentre();
    screen().mouseDown (mouseAt (screen(), k, k, uitest::leftButton()));
    // 10 px up gives 3.5, a rate of 0.35 per pixel measured from the press, so 35 px would give
    // 12.25; the expected 12 shows the gain stops there.
    screen().mouseDrag (mouseAt (screen(), k - juce::Point<float> (0.0f, 35.0f), k, uitest::leftButton()));
    EXPECT_FLOAT_EQ (lane (0).gain, 12.0f);
    screen().mouseDrag (mouseAt (screen(), k - juce::Point<float> (0.0f, 10.0f), k, uitest::leftButton()));
    EXPECT_NEAR (lane (0).gain, 3.5f, 1e-4f);
    screen().mouseUp (mouseAt (screen(), k, k));
    // A double-click on the knob resets the gain to 0.
    screen().mouseDoubleClick (mouseAt (screen(), k, k, uitest::leftButton(), 2));
    EXPECT_FLOAT_EQ (lane (0).gain, 0.0f);

    juce::MouseWheelDetails wd {};
    wd.deltaY = 0.2f;
    // A wheel delta of 0.2 over a waveform changes the gain by 0.5: one step up gives 0.5, two
    // steps down give -0.5.
    screen().mouseWheelMove (mouseAt (screen(), row (1).thumb.toFloat().getCentre()), wd);
    EXPECT_FLOAT_EQ (lane (1).gain, 0.5f);
    wd.deltaY = -0.2f;
    screen().mouseWheelMove (mouseAt (screen(), row (1).thumb.toFloat().getCentre()), wd);
    screen().mouseWheelMove (mouseAt (screen(), row (1).thumb.toFloat().getCentre()), wd);
    EXPECT_FLOAT_EQ (lane (1).gain, -0.5f);
}

TEST_F (Loaded, WaveformClickMutesAndADragExportsOneFile)
{
    const auto t = row (0).thumb.toFloat().getCentre();
    // A click without movement on the waveform toggles the mute; two clicks leave the lane unmuted
    // again.
    click (t);
    EXPECT_TRUE (lane (0).muted);
    click (t);
    EXPECT_FALSE (lane (0).muted);
    // Muting starts a new render, so the test waits for it and refreshes the UI before exporting.
    ASSERT_TRUE (settled());
    ed->refreshUI();
    ASSERT_TRUE (screen().setCurrent);

    const int before = exportedFiles();
    screen().mouseDown (mouseAt (screen(), t, t, uitest::leftButton()));
    // A 6 px move after the press counts as a drag-out: it exports exactly one WAV and does not
    // toggle the mute.
    screen().mouseDrag (mouseAt (screen(), t + juce::Point<float> (6.0f, 0.0f), t, uitest::leftButton()));
    screen().mouseUp (mouseAt (screen(), t, t));
    EXPECT_FALSE (lane (0).muted); // the drag-out does not toggle
    EXPECT_EQ (exportedFiles(), before + 1);
    EXPECT_FALSE (ed->statusIsError && ed->statusVisible());
}

TEST_F (Loaded, AltDragExportsTheLaneAsMidiAndStemsWriteTheLoopsMidiBeside)
{
    ASSERT_TRUE (settled());
    ed->refreshUI();
    ASSERT_TRUE (screen().setCurrent);
    const auto midiFiles = [this] { return proc->exportFolder().findChildFiles (juce::File::findFiles, true, "*.mid"); };

    const int wavs = exportedFiles();
    const auto t = row (0).thumb.toFloat().getCentre();
    // With Alt held through press, drag and release, the drag exports MIDI instead of audio.
    const auto alt = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier);
    screen().mouseDown (mouseAt (screen(), t, t, alt));
    screen().mouseDrag (mouseAt (screen(), t + juce::Point<float> (6.0f, 0.0f), t, alt));
    screen().mouseUp (mouseAt (screen(), t, t, alt));
    EXPECT_EQ (exportedFiles(), wavs); // no audio
    auto mids = midiFiles();
    ASSERT_EQ (mids.size(), 1);
    const auto role = juce::String (zolt::roleName ((zolt::Role) proc->lanesForUI()[0].role));
    // The exported file name ends with a space, the lane's role name and .mid.
    EXPECT_TRUE (mids[0].getFileName().endsWith (" " + role + ".mid")) << mids[0].getFileName();
    juce::MemoryBlock bytes;
    ASSERT_TRUE (mids[0].loadFileAsData (bytes));
    ASSERT_GT (bytes.getSize(), 14u);
    // In a standard MIDI file header, byte 9 is the low byte of the format field, after "MThd" and
    // the 4-byte length; 0 means type 0.
    EXPECT_EQ (static_cast<const char*> (bytes.getData())[9], 0); // one track: type 0
    EXPECT_FALSE (ed->statusIsError && ed->statusVisible());

    // The stems drag carries the WAVs; the loop's MIDI file lands beside them, named like them.
    const auto stems = ed->exportAndDrag (wheel::link::ExportKind::stems, -1, &ed->wheel);
    ASSERT_FALSE (stems.isEmpty());
    for (const auto& f : stems)
        EXPECT_TRUE (f.endsWith (".wav"));
    mids = midiFiles();
    ASSERT_EQ (mids.size(), 2);
    const auto folder = juce::File (stems[0]).getParentDirectory();
    // The loop's MIDI file takes the stem's file name up to and including " BPM", plus .mid.
    const auto loopMidi = folder.getChildFile (juce::File (stems[0]).getFileName().upToFirstOccurrenceOf (" BPM", true, false) + ".mid");
    EXPECT_TRUE (loopMidi.existsAsFile()) << loopMidi.getFullPathName();
}

TEST_F (Loaded, ExportWhileRenderingIsRefused)
{
    // While a render is pending, every export is refused with an error status; the count is reset
    // to 0 at the end of the test.
    proc->rendersPending = 1;
    const auto files = ed->exportAndDrag (wheel::link::ExportKind::lane, 0, &screen());
    EXPECT_TRUE (files.isEmpty());
    EXPECT_EQ (ed->statusText, "Still rendering");
    EXPECT_TRUE (ed->statusIsError);

    // Even with setCurrent cleared, a 9 px vertical drag on the waveform tries an export and shows
    // the same refusal.
    screen().setCurrent = false;
    const auto t = row (0).thumb.toFloat().getCentre();
    screen().mouseDown (mouseAt (screen(), t, t, uitest::leftButton()));
    ed->statusText = {};
    screen().mouseDrag (mouseAt (screen(), t + juce::Point<float> (0.0f, 9.0f), t, uitest::leftButton()));
    EXPECT_EQ (ed->statusText, "Still rendering");
    screen().mouseUp (mouseAt (screen(), t, t));
    proc->rendersPending = 0;
}

TEST_F (Loaded, MixAndStemsExports)
{
    auto mix = ed->exportAndDrag (wheel::link::ExportKind::mix, -1, &ed->wheel);
    ASSERT_EQ (mix.size(), 1);
    EXPECT_TRUE (juce::File (mix[0]).existsAsFile());
    auto stems = ed->exportAndDrag (wheel::link::ExportKind::stems, -1, &ed->wheel);
    // While every lane is audible, stems give one file per lane.
    EXPECT_EQ (stems.size(), (int) proc->genState.lanes.size());

    for (int i = 0; i < (int) proc->genState.lanes.size(); ++i)
        proc->setMuted (i, true);
    ASSERT_TRUE (settled());
    ed->refreshUI();
    stems = ed->exportAndDrag (wheel::link::ExportKind::stems, -1, &ed->wheel);
    EXPECT_TRUE (stems.isEmpty());
    EXPECT_EQ (ed->statusText, "Nothing audible to export");
    EXPECT_TRUE (ed->statusIsError);
}

TEST_F (Loaded, RimStepsUndoAndRedo)
{
    // A second generate makes sure there is at least one history entry to step back from.
    proc->generate();
    ASSERT_TRUE (settled());
    const int top = proc->historyIndex;
    ASSERT_GE (top, 1);
    // Each rim step moves one history entry. Pad 3 undoes and pad 1 redoes, each naming the action
    // in the status, until there is nothing left to redo.
    ed->rotate (-1);
    EXPECT_EQ (proc->historyIndex, top - 1);
    ed->rotate (1);
    EXPECT_EQ (proc->historyIndex, top);
    ed->pad (3);
    EXPECT_EQ (ed->statusText, "Undo");
    EXPECT_EQ (proc->historyIndex, top - 1);
    ed->pad (1);
    EXPECT_EQ (ed->statusText, "Redo");
    ed->pad (1);
    EXPECT_EQ (ed->statusText, "Nothing to redo");
}

TEST_F (Loaded, CentreHoldUnlocksAllAndGenerates)
{
    proc->setLocked (0, true);
    proc->setLocked (1, true);
    const auto historyBefore = proc->history.size();
    const auto seedBefore = proc->genState.seed;
    // Holding the centre clears every lock and generates again with a new seed, adding to the
    // history.
    ed->wheel.onCentreHold();
    for (const auto& l : proc->genState.lanes)
        EXPECT_FALSE (l.locked);
    EXPECT_NE (proc->genState.seed, seedBefore);
    EXPECT_GT (proc->history.size(), historyBefore);
    EXPECT_EQ (ed->statusText, "Locks cleared");
    EXPECT_FALSE (ed->statusIsError);
}

TEST_F (Loaded, PillShowsThePendingGenreAndUnknownIdsInUpperCase)
{
    // With the fixed seed the genre is trap. Choosing genre 3 sets the pending genre to house,
    // shown in upper case. An id the library does not know is shown upper-cased too.
    EXPECT_EQ (screen().genreLabel(), "TRAP");
    screen().genreChosen (3);
    EXPECT_EQ (screen().genreLabel(), "HOUSE");
    EXPECT_EQ (proc->getPendingGenre(), "house");
    screen().genreChosen (3); // the ticked genre again: same id, nothing changes
    EXPECT_EQ (proc->getPendingGenre(), "house");
    proc->setPendingGenre ("dnb-x");
    EXPECT_EQ (screen().genreLabel(), "DNB-X");
}

TEST_F (Loaded, RefreshKeepsOldRowsWhileRendering)
{
    const auto shown = screen().lanes.size();
    // While a render is pending, refreshUI keeps the rows already shown even though the lane list
    // grew; both changes are undone before the test ends.
    proc->rendersPending = 1;
    proc->genState.lanes.push_back (proc->genState.lanes[0]);
    ed->refreshUI();
    EXPECT_EQ (screen().lanes.size(), shown);
    proc->genState.lanes.pop_back();
    proc->rendersPending = 0;
}

namespace
{
/** Captures what is written to standard error until finish(). */
struct StderrCapture
{
    StderrCapture()
    {
        // Flushing first keeps output already in the buffer out of the capture.
        std::fflush (stderr);
        // A copy of the original stderr descriptor is kept so that finish can restore it.
        saved = dup (2);
        // O_APPEND makes every write through the redirected descriptor land at the end of the
        // file.
        const int fd = open (path.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        // Descriptor 2 now writes to the temporary file; fd can be closed because dup2 made its
        // own copy.
        dup2 (fd, 2);
        close (fd);
    }
    ~StderrCapture()
    {
        // finish sets saved to -1, so the original stream is restored only once.
        if (saved >= 0)
            finish();
        path.deleteFile();
    }
    /** What has been written so far. */
    juce::String peek()
    {
        std::fflush (stderr);
        return path.loadFileAsString();
    }
    juce::String finish()
    {
        // Flushing before the restore gets buffered stderr text into the file.
        std::fflush (stderr);
        dup2 (saved, 2);
        close (saved);
        saved = -1;
        return path.loadFileAsString();
    }
    juce::File path = juce::File::createTempFile (".stderr");
    int saved = -1;
};
} // namespace

TEST_F (Loaded, MutesSwitchMutesTheListedLanes)
{
    // The fixture's editor is dropped so that a new one is built while the variable is set; it is
    // unset right after construction.
    ed.reset();
    setenv ("VOVEZIVIV_MUTES", "0,2", 1);
    const auto start = juce::Time::getMillisecondCounter();
    ed = std::make_unique<wheel::WheelEditor> (*proc);
    unsetenv ("VOVEZIVIV_MUTES");
    // Not before its delay (measured, so a slow machine cannot fake an early mute)...
    testsupport::pumpUntil ([this] { return lane (0).muted; }, 1800);
    if (lane (0).muted)
    {
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, 2400u);
    }
    // ...and then soon after it.
    ASSERT_TRUE (testsupport::pumpUntil ([this] { return lane (0).muted; }, 6000));
    EXPECT_FALSE (lane (1).muted);
    EXPECT_TRUE (lane (2).muted);
    EXPECT_TRUE (screen().lanes[2].muted);
}

TEST_F (Loaded, ArmTestReportsFourLinesInOrder)
{
    ed.reset();
    setenv ("VOVEZIVIV_ARMTEST", "1", 1);
    // The capture starts before the editor exists, so all of the editor's reports go to the file.
    StderrCapture capture;
    ed = std::make_unique<wheel::WheelEditor> (*proc);
    unsetenv ("VOVEZIVIV_ARMTEST");
    // Stops when the last expected line appears or after 10 s; finish restores stderr in both
    // cases.
    testsupport::pumpUntil ([&capture] { return capture.peek().contains ("after dice"); }, 10000);
    const auto err = capture.finish();

    juce::StringArray lines;
    lines.addLines (err);
    juce::StringArray arm;
    for (const auto& l : lines)
        if (l.startsWith ("[ARM]"))
            arm.add (l);
    ASSERT_EQ (arm.size(), 4) << err;
    // Four [ARM] lines, in the order generate, setGenre, lane reroll and dice; the padded columns
    // are matched exactly, and the genre ends up as house.
    EXPECT_TRUE (arm[0].startsWith ("[ARM] after generate      pill=trap      lanes=")) << arm[0];
    EXPECT_TRUE (arm[1].startsWith ("[ARM] after setGenre      pill=house     lanes=")) << arm[1];
    EXPECT_TRUE (arm[2].startsWith ("[ARM] after lane reroll   pill=house     lanes=")) << arm[2];
    EXPECT_TRUE (arm[3].startsWith ("[ARM] after dice          pill=house     lanes=")) << arm[3];
    EXPECT_EQ (proc->genState.genre, "house");
}
