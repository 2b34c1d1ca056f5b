// A check of installed files that reads them whole (a module's library tree, read as the
// loader would read it), answered from an earlier run when nothing it looked at has
// changed: every file it read and every place it looked for one is compared again by
// its identity, which costs one stat each instead of reading the files.
//
// What the check looked at is noted as it runs (noteLookedAt, noteRead); an answer holds
// in a later run only for the same key, the same executable (its build ID) and the same
// libraries already in the process, LD_LIBRARY_PATH and privilege, and only while each
// path noted names what it named then (the same device, inode, type, size, modification
// and change times) or still names nothing. Nothing here prints or ends the process.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// For the check that runs now, if any: the path was looked at, and what is there now (or
// that nothing is) must stay so for its answer to hold. Links are followed, as the
// loader follows them.
void noteLookedAt(const std::string& path);
// The same for a file the check read through fd, opened at path: the file read is noted.
void noteRead(const std::string& path, int fd);

// check's answer, or true when an earlier run remembered true for the same key and what
// it looked at is as it was. A key is checked once a run: a later call answers as the
// first did. Only a true answer is remembered, and only when each file
// it looked at last changed at least settledNanoseconds before: a write within the same
// clock tick would leave its times as they were. Remembered in the helper's cache folder
// (helperCacheDirectory)/installed-checks, one small file per key (a few kilobytes),
// replaced whole, and by the next answer for that key from another build or library
// path; a damaged or foreign file there is ignored. A check run inside another notes what it looks at for both.
bool rememberedCheck(const std::string& key, const std::function<bool()>& check,
                     std::int64_t settledNanoseconds = 2'000'000'000);

}  // namespace platform
