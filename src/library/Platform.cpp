#include "library/Platform.h"

namespace zolt::platform
{
namespace
{
juce::File& systemOverride()
{
    static juce::File folder;
    return folder;
}
} // namespace

juce::File userSupportFolder()
{
    auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    if (xdg.isNotEmpty() && juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
}

juce::File systemSupportFolder()
{
    if (systemOverride() != juce::File())
        return systemOverride();
    return juce::File ("/usr/local/share");
}

juce::File userDataFolder()
{
    return userSupportFolder();
}

void setSystemSupportFolderForTesting (const juce::File& folder)
{
    systemOverride() = folder;
}
} // namespace zolt::platform
