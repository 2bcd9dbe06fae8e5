/*
 * Checks platform::strip_extended_prefix against a table of Windows paths: drive and UNC forms
 * lose the prefix, while a volume name, which is no path without it, and paths that never had it
 * come back unchanged.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(KnownFolders, ExtendedPrefixIsStripped) {
    const std::map<std::string, std::string> cases = {
        {"\\\\?\\C:\\Sendefang\\sendefang.exe", "C:\\Sendefang\\sendefang.exe"},
        {"\\\\?\\C:\\", "C:\\"},
        {"\\\\?\\UNC\\server\\share\\S\\s.exe", "\\\\server\\share\\S\\s.exe"},
        {"\\\\?\\Volume{1234}\\S\\s.exe", "\\\\?\\Volume{1234}\\S\\s.exe"},
        {"C:\\Sendefang\\sendefang.exe", "C:\\Sendefang\\sendefang.exe"},
        {"\\\\server\\share\\s.exe", "\\\\server\\share\\s.exe"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::strip_extended_prefix(in), out) << in;
}

}  // namespace
