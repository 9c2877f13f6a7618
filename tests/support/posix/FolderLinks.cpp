/*
 * Makes and removes symbolic links to folders.
 */
#include "tests/support/FolderLinks.h"

namespace testing_support {

std::string MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code failed;
  std::filesystem::create_directory_symlink(target, link, failed);
  return failed ? "cannot make the link " + link.string() + ": " + failed.message() : "";
}

void RemoveFolderLink(const std::filesystem::path& link) {
  std::error_code ignored;
  // remove does not follow a symbolic link, so the target keeps its contents; a missing link
  // passes silently.
  std::filesystem::remove(link, ignored);
}

}  // namespace testing_support
