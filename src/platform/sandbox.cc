#include "platform/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "base/folder.h"
#include "base/unique_fd.h"
#include "platform/system.h"

namespace platform {

namespace {

// Landlock's interface, spelled out: the system's headers may predate the newer rights.
namespace landlock {
constexpr unsigned createVersion = 1U << 0;
constexpr unsigned restrictAllThreads = 1U << 3;  // version 8
constexpr int rulePathBeneath = 1;
constexpr std::uint64_t execute = 1ULL << 0, writeFile = 1ULL << 1, readFile = 1ULL << 2, readDir = 1ULL << 3,
                        removeDir = 1ULL << 4, removeFile = 1ULL << 5, makeDir = 1ULL << 7, makeReg = 1ULL << 8,
                        truncate = 1ULL << 14, ioctlDev = 1ULL << 15;
constexpr std::uint64_t netBindTcp = 1ULL << 0, netConnectTcp = 1ULL << 1;
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0, scopeSignal = 1ULL << 1;
// Every file-system right each ABI version knows: all of them are handled, so whatever
// no rule grants is denied.
constexpr std::uint64_t handledByAbi(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;  // version 1: execute ... make_sym
  if (abi >= 2) rights |= 1ULL << 13;       // refer
  if (abi >= 3) rights |= truncate;
  if (abi >= 5) rights |= ioctlDev;
  return rights;
}
// Rights that a rule on a file (not a directory) may carry.
constexpr std::uint64_t fileRights = execute | writeFile | readFile | truncate | ioctlDev;

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // version 4
  std::uint64_t scoped;            // version 6
};
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};
}  // namespace landlock

constexpr std::uint64_t readTree = landlock::readFile | landlock::readDir;
constexpr std::uint64_t writeTree = readTree | landlock::writeFile | landlock::makeReg | landlock::removeFile |
                                    landlock::truncate;

// What the libraries read wherever the helper runs, each found by running the tests
// confined: shared libraries and their data (/usr: tesseract's, poppler's, ICC
// profiles, fonts); of /etc only the loader's cache, fontconfig's settings, the time
// zone (the C library's local time) and GnuTLS's settings (read when the PDF module's
// libraries load); fontconfig's font cache, which it would otherwise rebuild on every
// page it renders; the CPUs and memory nodes (ggml, OpenMP, libnuma under the HEIF
// encoder plugin); the cgroup tree, where the model's thread choice reads the CPU quota
// of the helper's cgroup and of each parent (a parent's limit holds too, so not the
// helper's own folder alone); and /proc, where the watchdog reads its own and the model
// child's resident size (Landlock keeps other processes' private files shut).
constexpr const char* systemReadPaths[] = {"/usr",
                                           "/etc/ld.so.cache",
                                           "/etc/fonts",
                                           "/etc/localtime",
                                           "/etc/gnutls/config",
                                           "/var/cache/fontconfig",
                                           "/sys/devices/system/cpu",
                                           "/sys/devices/system/node",
                                           "/sys/fs/cgroup",
                                           "/proc"};

void (*afterEntryHook)() = nullptr;
pid_t hookRanIn = 0;  // the process that ran it

void runAfterEntryHook() {
  hookRanIn = getpid();
  if (afterEntryHook) afterEntryHook();
}
std::atomic<bool> enabled{false};
std::atomic<bool> entered{false};

long landlockAbi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock::createVersion);
  return abi < 0 ? 0 : abi;
}

// Adds a rule for the open file or folder.
void allowDescriptor(int ruleset, int fd, std::uint64_t rights, std::uint64_t handled) {
  // Rights only a folder can have are dropped for a file; a probe's thousands of files
  // ask for none and are spared the look.
  struct stat status;
  if ((rights & ~landlock::fileRights) != 0 && (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)))
    rights &= landlock::fileRights;
  landlock::PathBeneathAttr rule{rights & handled, fd};
  syscall(SYS_landlock_add_rule, ruleset, landlock::rulePathBeneath, &rule, 0);
}

// Adds a rule for whatever path names now; nothing when it names nothing.
void allowPath(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled) {
  // The system reads such a path only up to the NUL: it names no file the request can mean.
  if (path.find('\0') != std::string::npos) return;
  if ((rights & ~landlock::fileRights) != 0) {
    // Opened as a folder first, which spares the look at what it is.
    const base::UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
      landlock::PathBeneathAttr rule{rights & handled, folder.get()};
      syscall(SYS_landlock_add_rule, ruleset, landlock::rulePathBeneath, &rule, 0);
      return;
    }
    if (errno != ENOTDIR) return;  // nothing there
    rights &= landlock::fileRights;
  }
  const base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.valid()) allowDescriptor(ruleset, fd.get(), rights, handled);
}

// The folders of LD_LIBRARY_PATH, for the libraries the modules loaded later take from
// there: absolute ones alone (a relative one names whatever the working folder is) and
// never the root, which would open every file.
void allowLibraryFolders(int ruleset, std::uint64_t handled) {
  const char* paths = std::getenv("LD_LIBRARY_PATH");
  struct stat root;
  if (!paths || stat("/", &root) != 0) return;
  const std::string list = paths;
  for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find(':', start), list.size());
    const std::string folder = list.substr(start, end - start);
    if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) continue;
    const base::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || (status.st_dev == root.st_dev && status.st_ino == root.st_ino))
      continue;
    allowDescriptor(ruleset, fd.get(), readTree, handled);
  }
}

// A Landlock ruleset for the allowance, or an invalid descriptor when the kernel has none.
// Signals are scoped (ABI 6) only when every thread will share one domain: a thread's own
// domain could not signal the model child that another thread started.
base::UniqueFd landlockRuleset(const SandboxAllowance& allowance, long abi, bool scopeSignals) {
  if (abi < 1) return base::UniqueFd();
  const std::uint64_t handled = landlock::handledByAbi(static_cast<int>(abi));
  landlock::RulesetAttr attributes{handled, 0, 0};
  std::size_t size = sizeof attributes.handledAccessFs;
  if (abi >= 4) {
    // No rule grants a TCP port: binding and connecting are denied.
    attributes.handledAccessNet = landlock::netBindTcp | landlock::netConnectTcp;
    size = offsetof(landlock::RulesetAttr, scoped);
  }
  if (abi >= 6) {
    // Abstract sockets reach, and signals reach, only this process and its children.
    attributes.scoped = landlock::scopeAbstractUnixSocket | (scopeSignals ? landlock::scopeSignal : 0);
    size = sizeof attributes;
  }
  base::UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
  if (!ruleset.valid()) return ruleset;
  const int set = ruleset.get();
  for (const char* tree : systemReadPaths) allowPath(set, tree, readTree, handled);
  // The helper's modules and the model runtime beside them.
  const std::string directory = executableDirectory();
  allowPath(set, directory, readTree, handled);
  if (directory.size() >= 4 && directory.compare(directory.size() - 4, 4, "/bin") == 0)
    allowPath(set, directory.substr(0, directory.size() - 4) + "/lib/korvane-content-helper", readTree, handled);
  allowLibraryFolders(set, handled);
  // Where silenced libraries write and what some read for randomness.
  allowPath(set, "/dev/null", landlock::readFile | landlock::writeFile | landlock::truncate | landlock::ioctlDev,
            handled);
  allowPath(set, "/dev/urandom", landlock::readFile, handled);
  if (allowance.openAnyDirectory) allowPath(set, "/", landlock::readDir, handled);
  for (const std::string& path : allowance.readFiles) allowPath(set, path, landlock::readFile, handled);
  for (int fd : allowance.readDescriptors) allowDescriptor(set, fd, landlock::readFile, handled);
  if (!allowance.outputDirectory.empty()) allowPath(set, allowance.outputDirectory, writeTree, handled);
  if (!allowance.cacheDirectory.empty()) {
    // The folder at the path itself, never one that a link there points to.
    const base::UniqueFd cache = base::openFolderWithoutLinks(allowance.cacheDirectory, true);
    if (cache.valid())
      allowDescriptor(set, cache.get(), writeTree | landlock::makeDir | landlock::removeDir, handled);
  }
  return ruleset;
}

// Landlock binds only the calling thread: every other thread binds itself in a signal
// handler, as the C library does for set*id, and says so on a semaphore (sem_post is
// safe in a handler), which the caller waits on without polling.
std::atomic<int> rulesetForThreads{-1};
sem_t threadsBound;

void restrictThisThread(int) {
  const int saved = errno;
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  syscall(SYS_landlock_restrict_self, rulesetForThreads.load(), 0);
  sem_post(&threadsBound);
  errno = saved;
}

void restrictOtherThreads(int ruleset) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks || sem_init(&threadsBound, 0, 0) != 0) {
    if (tasks) closedir(tasks);
    return;
  }
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const int signal = SIGRTMIN;
  struct sigaction action {}, previous{};
  action.sa_handler = restrictThisThread;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &previous);
  rulesetForThreads = ruleset;
  int signalled = 0;
  while (const dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != self && syscall(SYS_tgkill, getpid(), tid, signal) == 0) ++signalled;
  }
  closedir(tasks);
  // The threads run nothing but the handler meanwhile; a second is far more than enough.
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  int bound = 0;
  while (bound < signalled) {
    if (sem_timedwait(&threadsBound, &deadline) == 0) {
      ++bound;
    } else if (errno != EINTR) {
      break;
    }
  }
  // A signal still pending would meet the default action, which ends the process.
  if (bound == signalled) sigaction(signal, &previous, nullptr);
}

// The seccomp filter: an allow list with a few argument checks; everything else fails
// with EPERM.
using Program = std::vector<sock_filter>;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return {code, jt, jf, k};
}
constexpr sock_filter load(std::uint32_t offset) { return statement(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter ret(std::uint32_t action) { return statement(BPF_RET | BPF_K, action); }

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t argumentLow(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

// The calls the test suite makes once confined (the helper and its libraries under
// strace), each group with who makes them, and the few that code paths the suite does
// not reach make (marked).
constexpr int allowedCalls[] = {
    // the open files and the ones the rules leave open; the module loader's checks
    SYS_read, SYS_pread64, SYS_write, SYS_lseek, SYS_close, SYS_openat, SYS_newfstatat, SYS_statx, SYS_fstat,
    SYS_access, SYS_faccessat2, SYS_readlink, SYS_getdents64, SYS_fcntl, SYS_fadvise64,
    // the output's sync and its name given once whole, the verdict cache's folder and its
    // replacement by rename; the verdict cache keys on the file system's ID; (not reached)
    // an unfinished output or a cache's temporary file removed
    SYS_fsync, SYS_linkat, SYS_mkdir, SYS_rename, SYS_fstatfs, SYS_unlinkat, SYS_unlink,
    // a kept prompt prefix marked as used, for the cache's least-recently-used order
    SYS_utimensat,
    // memory, and loading a module or a library's plugin late; (not reached) the C
    // library's realloc of blocks it mapped
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_madvise, SYS_mremap,
    // threads: the pixel workers, OpenMP's, ggml's; libnuma under the HEIF encoder plugin
    SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_sched_yield, SYS_sched_getaffinity, SYS_get_mempolicy, SYS_prctl,
    // signal handlers and masks (sending signals: below)
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn,
    // the model exchange's child and a probe's: the pipes, the child's quiet standard
    // streams, waiting for it
    SYS_pipe2, SYS_dup2, SYS_poll, SYS_wait4, SYS_getppid,
    // time, identity, the machine: the watchdog's pause or timer, memory and thread choices
    SYS_clock_gettime, SYS_clock_nanosleep, SYS_setitimer, SYS_getpid, SYS_gettid, SYS_uname, SYS_sysinfo,
    SYS_getrandom,
    SYS_exit, SYS_exit_group,
#if defined(__SANITIZE_ADDRESS__)
    // the sanitizer build alone: LeakSanitizer stops every thread at exit by tracing it
    // from a thread of its own, which lists them with the older open and getdents; and
    // AddressSanitizer gives each new thread a signal stack
    SYS_ptrace, SYS_open, SYS_getdents, SYS_sigaltstack,
#endif
};

// Namespace flags of clone: a new user namespace, or any other.
constexpr std::uint32_t newNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                        CLONE_NEWPID | CLONE_NEWNET;

// What the calls from `first` on are answered, up to the next segment's first: its
// instructions, which end in returns.
struct Segment {
  std::uint32_t first;
  Program answer;
};

constexpr Program allowUnlessAny(int argument, std::uint32_t bits) {
  return {load(argumentLow(argument)), jump(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0), ret(allow), ret(deny)};
}

constexpr bool answers(const Program& answer, std::uint32_t action) {
  return answer.size() == 1 && answer[0].code == (BPF_RET | BPF_K) && answer[0].k == action;
}

// How many of the numbers the kernel knows each segment holds, summed from the first:
// before[i] for the segments before i.
constexpr std::uint32_t knownCalls = 512;
constexpr std::vector<std::uint32_t> numbersBefore(const std::vector<Segment>& segments) {
  std::vector<std::uint32_t> before{0};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::uint32_t end = std::min(i + 1 < segments.size() ? segments[i + 1].first : knownCalls, knownCalls);
    before.push_back(before.back() + (segments[i].first < end ? end - segments[i].first : 0));
  }
  return before;
}

// A search under construction. With `returns`, a branch to a segment that only allows
// or only denies jumps to one of two returns placed after the search (recorded here, to
// be aimed once they are there); without, every segment's answer is written out.
struct Search {
  const std::vector<Segment>& segments;
  std::vector<std::uint32_t> before;  // numbersBefore(segments)
  Program code;
  struct Branch {
    std::size_t at;
    bool whenAbove;
    std::uint32_t action;
  };
  std::vector<Branch>* returns;
  bool fits = true;  // every jump within reach of a conditional one

  constexpr std::optional<std::uint32_t> sharedReturn(std::size_t first, std::size_t last) const {
    if (!returns || last - first != 1) return std::nullopt;
    for (const std::uint32_t action : {allow, deny})
      if (answers(segments[first].answer, action)) return action;
    return std::nullopt;
  }
};

// Appends the segments [first, last) as a search on the call number, split where half the
// numbers lie on each side, so that a call takes few steps whatever its number.
constexpr void appendSearch(Search& search, std::size_t first, std::size_t last) {
  Program& code = search.code;
  if (last - first == 1) {
    code.insert(code.end(), search.segments[first].answer.begin(), search.segments[first].answer.end());
    return;
  }
  std::size_t middle = first + 1;
  while (middle + 1 < last && 2 * search.before[middle + 1] <= search.before[first] + search.before[last]) ++middle;
  const std::size_t test = code.size();
  code.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, search.segments[middle].first, 0, 0));
  if (const auto action = search.sharedReturn(first, middle)) {
    search.returns->push_back({test, false, *action});
  } else {
    appendSearch(search, first, middle);
  }
  const std::size_t below = code.size() - test - 1;
  if (const auto action = search.sharedReturn(middle, last)) {
    search.returns->push_back({test, true, *action});
    return;
  }
  if (below <= 255) {
    code[test].jt = static_cast<std::uint8_t>(below);
  } else if (search.returns) {
    search.fits = false;
  } else {
    // Too far for a conditional jump: it skips an unconditional one instead.
    code[test].jf = 1;
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(test) + 1,
                statement(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(below)));
  }
  appendSearch(search, middle, last);
}

// The whole filter: the architecture, then the search. Empty when shared returns are
// asked for and some jump would not reach.
constexpr Program filterProgram(const std::vector<Segment>& segments, bool sharedReturns) {
  std::vector<Search::Branch> returns;
  Search search{segments, numbersBefore(segments), {}, sharedReturns ? &returns : nullptr};
  // Installing, the kernel would run the filter for every call number of both
  // architectures, at about 11 ns a step, to cache the answers that need no argument;
  // a short run never earns that back. An instruction that emulation does not follow
  // (X is never read) ends it at the first step.
  // x32 numbers, which reach the same calls with a high bit set, fall in the last segment.
  search.code = {statement(BPF_LDX | BPF_IMM, 0), load(offsetof(seccomp_data, arch)),
                 jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0), ret(deny),
                 load(offsetof(seccomp_data, nr))};
  appendSearch(search, 0, segments.size());
  if (!sharedReturns) return search.code;
  const std::size_t allowAt = search.code.size(), denyAt = allowAt + 1;
  search.code.push_back(ret(allow));
  search.code.push_back(ret(deny));
  for (const Search::Branch& branch : returns) {
    const std::size_t distance = (branch.action == allow ? allowAt : denyAt) - branch.at - 1;
    if (distance > 255) search.fits = false;
    (branch.whenAbove ? search.code[branch.at].jt : search.code[branch.at].jf) = static_cast<std::uint8_t>(distance);
  }
  if (!search.fits) return {};
  return search.code;
}

// The filter's instructions, worked out by the compiler: a run only hands them over.
constexpr Program filterCode() {
  std::vector<Segment> rules;
  // clone3 hides its flags in memory: ENOSYS sends the C library back to clone.
  rules.push_back({SYS_clone3, {ret(SECCOMP_RET_ERRNO | ENOSYS)}});
  // Threads and the model child, but no new namespace.
  rules.push_back({SYS_clone, allowUnlessAny(0, newNamespaces)});
  // Terminal queries, never typing into a terminal.
  rules.push_back({SYS_ioctl,
                   {load(argumentLow(1)), jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0),
                    jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0), ret(allow), ret(deny)}});
  // Signals to one process or thread group (the C library's abort, the watchdog ending
  // the model child), never to a process group or every process (a pid of 0 or below);
  // Landlock's scope, where the kernel has it, keeps them to this process and its children.
  for (const int call : {SYS_kill, SYS_tgkill})
    rules.push_back({static_cast<std::uint32_t>(call),
                     {load(argumentLow(0)), jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0),
                      jump(BPF_JMP | BPF_JSET | BPF_K, 0x80000000U, 1, 0), ret(allow), ret(deny)}});
  for (const int call : allowedCalls) rules.push_back({static_cast<std::uint32_t>(call), {ret(allow)}});
  std::sort(rules.begin(), rules.end(), [](const Segment& a, const Segment& b) { return a.first < b.first; });
  // Every number in runs of one answer: the calls between those named are denied.
  std::vector<Segment> segments;
  std::uint32_t next = 0;
  for (Segment& rule : rules) {
    if (rule.first < next) continue;  // named twice
    if (rule.first > next && !(segments.size() && answers(segments.back().answer, deny)))
      segments.push_back({next, {ret(deny)}});
    const bool joins = rule.first == next && segments.size() && answers(rule.answer, allow) &&
                       answers(segments.back().answer, allow);
    next = rule.first + 1;
    if (!joins) segments.push_back(std::move(rule));
  }
  segments.push_back({next, {ret(deny)}});
  Program code = filterProgram(segments, true);
  if (code.empty()) code = filterProgram(segments, false);
  return code;
}

constexpr auto filter = [] {
  std::array<sock_filter, filterCode().size()> code{};
  const Program built = filterCode();
  std::copy(built.begin(), built.end(), code.begin());
  return code;
}();

bool installSeccomp() {
  static_assert(filter.size() <= BPF_MAXINSNS);
  auto code = filter;  // the kernel takes a pointer to writable memory
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}


}  // namespace

void enableSandbox(void (*afterEntry)()) {
  afterEntryHook = afterEntry;
  enabled = true;
}

void enterSandbox(const SandboxAllowance& allowance) {
  if (!enabled.load()) return;
  if (entered.exchange(true)) {
    // A child of a process confined already: its confinement came with the fork.
    if (hookRanIn != getpid()) runAfterEntryHook();
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer traces every thread at exit, which Landlock forbids across the
  // per-thread domains of kernels before ABI 8; the sanitizer build keeps seccomp only.
  constexpr bool useLandlock = false;
#else
  constexpr bool useLandlock = true;
#endif
  const long abi = useLandlock ? landlockAbi() : 0;
  // Version 8 binds every thread to one domain at once, in which signals can be scoped.
  const bool together = abi >= 8;
  base::UniqueFd ruleset = landlockRuleset(allowance, abi, together);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  bool bound = false;
  if (ruleset.valid() && together) {
    bound = syscall(SYS_landlock_restrict_self, ruleset.get(), landlock::restrictAllThreads) == 0;
    // Each thread binds itself instead, to a domain of its own: signals stay unscoped.
    if (!bound) ruleset = landlockRuleset(allowance, abi, false);
  }
  if (ruleset.valid() && !bound) {
    restrictOtherThreads(ruleset.get());
    syscall(SYS_landlock_restrict_self, ruleset.get(), 0);
  }
  ruleset.close();
  installSeccomp();
  runAfterEntryHook();
}

}  // namespace platform
