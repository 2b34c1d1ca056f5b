// A folder reached from "/" one piece at a time, never through a symbolic link.
#pragma once
#include <string_view>

#include "base/unique_fd.h"

namespace base {

// The folder at an absolute path, each piece opened relative to the one before with
// O_NOFOLLOW | O_DIRECTORY; with makeMissing, a piece that does not exist is made (0700)
// first. Invalid when the path is not absolute or a piece is a link, is no folder, or
// cannot be opened or made. Empty pieces ("//", a final "/") are skipped. Where the
// kernel can refuse every link on a path at once, a path whose pieces are all there is
// opened in one call.
UniqueFd openFolderWithoutLinks(std::string_view path, bool makeMissing);

}  // namespace base
