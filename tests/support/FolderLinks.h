// A link to a folder (and on Windows a drive), made the way the system lets
// a program without privileges make one: a symbolic link on POSIX; on Windows a junction, and
// under Wine (which makes neither) a link of the Unix system beneath it,
// which Wine shows its programs as a reparse point, as Windows shows a link.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Empty when `link` now leads to the folder `target`; otherwise why not.
std::string MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

// Removes the link alone. Remove links before the folders that hold them:
// the Windows runtime's remove_all does not know links, empties what they
// lead to and never ends in a loop.
void RemoveFolderLink(const std::filesystem::path& link);

#ifdef _WIN32
// Whether the tests run under Wine.
bool UnderWine();

// A free drive letter ("Q:") made to lead to the folder `target`, as `subst`
// does; empty, or why it cannot be made. Under Wine, a drive of its prefix.
std::string MapDrive(const std::filesystem::path& target, std::string& drive);
void UnmapDrive(const std::string& drive, const std::filesystem::path& target);
#endif

}  // namespace testing_support
