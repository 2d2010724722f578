/*
 * Checks the helpers that tell whether an identifier means the plug-in itself, which bundle a path
 * lies in, whether a description's VST3 file is gone, and which copy takes the place of a saved
 * description. The first three run through tables of inputs and expected answers. The last builds
 * a small folder tree on disk, takes the ways of matching away one after another, and deletes the
 * tree at the end.
 */
#include "catalogue/PluginPaths.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (PluginPaths, OwnPluginIsKnownByItsBundleCodesAndExactName)
{
    // An identifier can be a bundle path, a path inside a bundle, a string of codes or a bare
    // name. Case counts, and a longer name that starts with the plug-in's own, such as "Halvardin
    // Pro", does not match.
    const std::pair<const char*, bool> cases[] = {
        { "/home/u/.vst3/Halvardin.vst3", true },
        { "/home/u/.vst3/Halvardin.vst3/Contents/x86_64-linux/Halvardin.so", true },
        { "VST3-Halvardin-1a2b,Hvdn,Qzvt", true },
        { "/old/Morlex.vst3", true },
        { "Halvardin", true },
        { "Morlex", true },
        { "halvardin", false },
        { "/home/u/.vst3/halvardin.vst3", false },
        { "Halvardin Pro", false },
        { "/usr/lib/vst3/ZamComp.vst3", false },
    };
    for (const auto& [identifier, own] : cases)
    {
        SCOPED_TRACE (identifier);
        EXPECT_EQ (isOwnPlugin (identifier), own);
    }
}

TEST (PluginPaths, BundleOfAPathIsItsOutermostVst3Folder)
{
    // The second row shows two rules at once: the extension is matched in any case, and the outer
    // bundle wins over a nested one. A path with no bundle in it comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        { "/p/A.vst3/Contents/x86_64-linux/A.so", "/p/A.vst3" },
        { "/p/Outer.VST3/Contents/Inner.vst3/Contents/x.so", "/p/Outer.VST3" },
        { "/p/A.vst3", "/p/A.vst3" },
        { "/p/plain/A.so", "/p/plain/A.so" },
        { "A.vst3/Contents/x86_64-linux/A.so", "A.vst3/Contents/x86_64-linux/A.so" },
    };
    for (const auto& [path, bundle] : cases)
    {
        SCOPED_TRACE (path);
        EXPECT_EQ (vst3BundleOf (path), bundle);
    }
}

TEST (PluginPaths, AVst3DescriptionIsMissingOnlyWhenItsAbsoluteFileIsGone)
{
    const juce::TemporaryFile present;
    // TemporaryFile just picks an unused name, so the file has to be created before it can count
    // as present.
    ASSERT_TRUE (present.getFile().create());

    struct Case
    {
        const char* format;
        juce::String file;
        bool missing;
    };
    const Case cases[] = {
        { "VST3", present.getFile().getFullPathName(), false },
        { "VST3", "/nonexistent/A.vst3", true },
        { "VST3", "A.vst3", true },
        { "VST3", "", false },
        { "AudioUnit", "/nonexistent/A.component", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        juce::PluginDescription description;
        description.pluginFormatName = c.format;
        description.fileOrIdentifier = c.file;
        EXPECT_EQ (vst3FileMissing (description), c.missing);
    }
}

TEST (PluginPaths, AMovedPluginIsFoundByIdThenByNameThenByItsFileName)
{
    juce::TemporaryFile rootHolder;
    const auto root = rootHolder.getFile();
    const auto installed = root.getChildFile ("vst3/Vendor/Comp.vst3");
    ASSERT_TRUE (installed.createDirectory());
    ASSERT_TRUE (root.getChildFile ("vst3/Other.vst3/Comp.vst3").createDirectory()); // inside a bundle: never looked at

    juce::PluginDescription saved;
    saved.pluginFormatName = "VST3";
    saved.fileOrIdentifier = "/old/place/Comp.vst3";
    saved.name = "Comp";
    saved.manufacturerName = "Maker";
    saved.uniqueId = 1234;

    auto knownCopy = saved;
    knownCopy.fileOrIdentifier = installed.getFullPathName();
    auto goneCopy = knownCopy;
    goneCopy.fileOrIdentifier = "/gone/Comp.vst3";
    // The first folder is relative and the second does not exist, so the search has to get past
    // both to reach the one that holds the plug-in.
    const juce::StringArray folders { "relative/folder", root.getChildFile ("nothing").getFullPathName(),
                                      root.getChildFile ("vst3").getFullPathName() };

    // goneCopy comes first and has the same id, but its file does not exist, so the match has to
    // carry the installed path and not the stale one.
    auto match = matchKnownPlugin (saved, { goneCopy, knownCopy }, folders);
    ASSERT_TRUE (match.has_value());
    EXPECT_EQ (match->fileOrIdentifier, installed.getFullPathName()) << "by id";

    auto byName = saved;
    // Id 0 against 99 rules out a match by id and leaves name and maker. The 99 in the result
    // shows that the known description was returned, because a match by file name keeps the saved
    // id, as the 1234 below shows.
    byName.uniqueId = 0;
    auto namedCopy = knownCopy;
    namedCopy.uniqueId = 99;
    match = matchKnownPlugin (byName, { namedCopy }, folders);
    ASSERT_TRUE (match.has_value());
    EXPECT_EQ (match->uniqueId, 99) << "by name and maker, the known description itself";

    // With no known plug-ins the folders alone can give a match. The result is the saved
    // description with its path changed to the file found.
    match = matchKnownPlugin (saved, {}, folders);
    ASSERT_TRUE (match.has_value());
    EXPECT_EQ (match->fileOrIdentifier, installed.getFullPathName()) << "by file name in a vendor subfolder";
    EXPECT_EQ (match->uniqueId, 1234);

    auto notAVst3 = saved;
    notAVst3.fileOrIdentifier = "/old/place/Comp.so";
    EXPECT_FALSE (matchKnownPlugin (notAVst3, {}, folders).has_value());
    EXPECT_FALSE (matchKnownPlugin (saved, {}, { "relative/folder" }).has_value());
    root.deleteRecursively();
}
} // namespace morlex
