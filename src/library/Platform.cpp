/*
 * Maps the user and system support folders onto the XDG data folders and works out how to run the
 * stem tool's demo command. Tests can replace the system folders through a process-wide override,
 * which an empty File or an empty list returns to the defaults.
 */
#include "library/Platform.h"

namespace zolt::platform
{
namespace
{
// A function-local static shared by the whole process; while it is empty, the defaults apply.
juce::Array<juce::File>& systemOverride()
{
    static juce::Array<juce::File> folders;
    return folders;
}
} // namespace

juce::File userSupportFolder()
{
    auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // A relative XDG_DATA_HOME is ignored, as is an empty one, and ~/.local/share is used instead.
    if (xdg.isNotEmpty() && juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
}

juce::Array<juce::File> systemSupportFolders()
{
    if (! systemOverride().isEmpty())
        return systemOverride();
    return { juce::File ("/usr/local/share"), juce::File ("/usr/share") };
}

juce::File systemSupportFolder()
{
    // Never empty, since the defaults hold two folders and the test setters leave either the
    // defaults or the given folders.
    return systemSupportFolders().getFirst();
}

juce::File userDataFolder()
{
    return userSupportFolder();
}

juce::String demoInstallCommand()
{
    constexpr const char* tool = "kavrin-stems";
    // PATH is split on ':'; empty and relative entries are skipped. A match gives the bare tool
    // name, which the shell will find.
    for (const auto& dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
        if (dir.isNotEmpty() && juce::File::isAbsolutePath (dir)
            && juce::File (dir).getChildFile (tool).existsAsFile())
            return juce::String (tool) + " demo";

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    // Checked in order: a file beside the executable, the same name inside a folder of that name
    // beside it, and that folder beside the executable's parent. The full path is quoted because
    // it may contain spaces.
    for (const auto& stems : { self.getSiblingFile (tool), self.getSiblingFile (tool).getChildFile (tool),
                               self.getParentDirectory().getSiblingFile (tool).getChildFile (tool) })
        if (stems.existsAsFile())
            return stems.getFullPathName().quoted() + " demo";
    // When the tool is found nowhere, the bare name is still returned.
    return juce::String (tool) + " demo";
}

void setSystemSupportFolderForTesting (const juce::File& folder)
{
    systemOverride().clear();
    if (folder != juce::File())
        systemOverride().add (folder);
}

void setSystemSupportFoldersForTesting (const juce::Array<juce::File>& folders)
{
    systemOverride() = folders;
}
} // namespace zolt::platform
