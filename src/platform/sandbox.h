// The confinement a command enters before it parses a byte of a file it did not write.
//
// enterSandbox sets no-new-privileges, restricts file access with Landlock where the
// kernel has it (to what the libraries read, the files the request names and the one
// directory the command may write to), keeps signals to the process and its children
// where the kernel can scope them, and installs a seccomp filter: an allow list
// without program starts, sockets, tracing, mounting, keyrings or new namespaces. Calls
// it denies fail with an error (EPERM, or EACCES from Landlock), never end the process,
// so a library that probes gets the answer it would get on a locked-down system.
// Whatever the kernel lacks is skipped: confinement never refuses work.
//
// Every thread that exists at entry is confined with the caller; threads started later
// inherit it. Nothing here prints or ends the process.
#pragma once
#include <string>
#include <vector>

namespace platform {

struct SandboxAllowance {
  // Files that will be opened for reading by path: the file at each path now. A path
  // that names nothing now stays unreadable.
  std::vector<std::string> readFiles = {};
  // Open files that will be opened again by /proc/self/fd/N.
  std::vector<int> readDescriptors = {};
  // Any directory may be opened (names, never contents): the image commands walk their
  // pinned paths from "/" one directory at a time.
  bool openAnyDirectory = false;
  // The directory at this path now: files in it may be created, written, read and
  // removed. Empty: none.
  std::string outputDirectory = {};
  // The helper's own cache folder, created (0700) when missing: anything inside it. It
  // is reached from "/" without following links; when a piece is a link, none. Empty:
  // none.
  std::string cacheDirectory = {};
};

// Makes enterSandbox take effect in this process; without it enterSandbox does nothing,
// so tests that run a command in-process stay unconfined. afterEntry, when given, runs
// once in each process right after confinement (a test build's probe of what is still
// possible); in a child forked by a confined process, at its first entry.
void enableSandbox(void (*afterEntry)() = nullptr);

// Confines the whole process for the rest of its life. The first call after
// enableSandbox counts (children forked later inherit it); later calls do nothing.
void enterSandbox(const SandboxAllowance& allowance);

}  // namespace platform
