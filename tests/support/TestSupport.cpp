/*
 * Supplies the test executables with a shared temporary home, throwaway folders, file-writing
 * helpers, a message-loop poller and the gtest main. The environment registered in main runs its
 * SetUp before any test. SetUp creates the temporary home, points HOME and XDG_DATA_HOME into it,
 * starts the GUI framework and makes this thread the message thread, so pumpUntil can dispatch
 * here. tempHome returns the same folder on every call, so SetUp, the tests and TearDown all agree
 * on it. TearDown shuts the framework down and deletes that folder.
 */
#include "TestSupport.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport
{
juce::File tempHome()
{
    // Built once on the first call as a function-local static; the current time plus a random
    // number in the name keeps separate runs apart.
    static juce::File home = [] {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("kavrin-test-home-" + juce::String (juce::Time::currentTimeMillis()) + "-"
                                    + juce::String (juce::Random::getSystemRandom().nextInt()));
        f.createDirectory();
        return f;
    }();
    return home;
}

TempDir::TempDir()
{
    // Each TempDir gets a new random name, and the destructor deletes the folder with everything
    // inside it.
    dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
              .getChildFile ("kavrin-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    dir.createDirectory();
}

TempDir::~TempDir() { dir.deleteRecursively(); }

void writeText (const juce::File& f, const juce::String& text)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithText (text);
}

void touch (const juce::File& f)
{
    f.getParentDirectory().createDirectory();
    // Deleting first means create() always leaves an empty file, because create() does not touch a
    // file that already exists.
    f.deleteFile();
    f.create();
}

bool pumpUntil (const std::function<bool()>& pred, int timeoutMs)
{
    // Deadline on the millisecond counter: with timeoutMs 20000 and the counter at 1000, polling
    // stops after 21000.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! pred())
    {
        // After the deadline the predicate is checked one last time, so a condition met during the
        // final dispatch still counts as success.
        if (juce::Time::getMillisecondCounter() > end)
            return pred();
        // Runs pending messages and timers for up to 5 ms between checks; asynchronous callbacks
        // on this thread only run while this loop pumps.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}
} // namespace testsupport

namespace
{
// Points HOME and XDG_DATA_HOME at a private temporary folder before any test
// runs, so nothing in the suite reads or writes the real home; starts the
// framework (message manager) without needing a display.
class KavrinEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The environment variables are set before the framework starts and before any test runs;
        // the 1 passed to setenv overwrites inherited values.
        auto home = testsupport::tempHome();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        auto data = home.getChildFile (".local/share");
        data.createDirectory();
        setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);
        juce::initialiseJuce_GUI();
        // The thread that runs the tests becomes the message thread, so the loop run by pumpUntil
        // and the editors' timers dispatch on it.
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    void TearDown() override
    {
        juce::shutdownJuce_GUI();
        // Removes everything the tests wrote below the temporary home, the data folder included.
        testsupport::tempHome().deleteRecursively();
    }
};
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new KavrinEnvironment());
    return RUN_ALL_TESTS();
}
