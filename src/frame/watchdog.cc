#include "frame/watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>

#include "base/io.h"
#include "platform/model/language_model.h"
#include "platform/supervised.h"
#include "platform/system.h"

namespace frame {

namespace {

constexpr std::size_t watchdogStackBytes = 65536;
constexpr std::chrono::milliseconds samplePeriod{200};

void checkOnce(std::uint64_t ceiling) {
  auto resident = platform::residentBytes();
  if (!resident) return;
  // The model exchange's child counts with this process; ending it is enough, and its
  // exchange answers that it was stopped.
  const std::uint64_t child = platform::exchangeResidentBytes();
  if (*resident + child > ceiling && child != 0 && platform::stopExchange()) return;
  // A supervised command's child is the command itself: together they hold the memory.
  const std::uint64_t total = *resident + platform::supervisedResidentBytes();
  if (total > ceiling) {
    platform::endSupervised();
    base::writeAll(2, watchdogLine(total, ceiling));
    // No cleanup: other threads may be in the middle of anything.
    _exit(memoryExitCode);
  }
}

// Decimal digits of value at out, which has room for 20; returns their end.
char* appendDecimal(char* out, std::uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

constexpr char linePrefix[] = "content helper: resident memory ";
constexpr char lineMiddle[] = " exceeded ";
constexpr std::size_t lineBytes = sizeof linePrefix + sizeof lineMiddle + 2 * 20;

// watchdogLine into out, which has room for lineBytes; returns its length.
std::size_t formatLine(char* out, std::uint64_t resident, std::uint64_t ceiling) {
  char* at = out;
  for (const char* part = linePrefix; *part; ++part) *at++ = *part;
  at = appendDecimal(at, resident);
  for (const char* part = lineMiddle; *part; ++part) *at++ = *part;
  at = appendDecimal(at, ceiling);
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

std::uint64_t alarmCeiling = 0;
long alarmPageBytes = 0;

void sampleOnAlarm(int) {
  const int saved = errno;
  // statm's second number is the resident pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char text[128];
  const long got = fd < 0 ? -1 : ::read(fd, text, sizeof text);
  if (fd >= 0) ::close(fd);
  std::uint64_t pages = 0;
  long at = 0;
  while (at < got && text[at] != ' ') ++at;
  for (++at; at < got && text[at] >= '0' && text[at] <= '9'; ++at) pages = pages * 10 + (text[at] - '0');
  const std::uint64_t resident = pages * static_cast<std::uint64_t>(alarmPageBytes);
  if (resident > alarmCeiling) {
    char line[lineBytes];
    const std::size_t length = formatLine(line, resident, alarmCeiling);
    (void)!::write(2, line, length);
    _exit(memoryExitCode);
  }
  errno = saved;
}

void* watchLoop(void* argument) {
  const auto ceiling = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(argument));
  for (;;) {
    usleep(std::chrono::microseconds(samplePeriod).count());
    checkOnce(ceiling);
  }
}

}  // namespace

std::string watchdogLine(std::uint64_t resident, std::uint64_t ceiling) {
  char line[lineBytes];
  return std::string(line, formatLine(line, resident, ceiling));
}

std::optional<std::uint64_t> armMemoryWatchdog(std::int64_t megabytes) {
  if (megabytes < 1 || megabytes > maxWatchdogMegabytes) return std::nullopt;
  const std::uint64_t ceiling = static_cast<std::uint64_t>(megabytes) << 20;
  platform::setMemoryCeiling(ceiling);
  // The first sample is taken here, before the handler runs: a ceiling already
  // exceeded ends the process before any work starts, without waiting for a thread. No
  // child runs yet, so a peak below the ceiling settles it without reading /proc.
  const auto peak = platform::peakResidentBytes();
  if (!peak || *peak > ceiling) checkOnce(ceiling);
  return ceiling;
}

void startMemoryAlarm(std::uint64_t ceiling) {
  alarmCeiling = ceiling;
  alarmPageBytes = sysconf(_SC_PAGESIZE);
  struct sigaction action {};
  action.sa_handler = sampleOnAlarm;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const auto period = std::chrono::microseconds(samplePeriod).count();
  const itimerval every{{0, period}, {0, period}};
  setitimer(ITIMER_REAL, &every, nullptr);
}

void stopMemoryAlarm() {
  const itimerval never{};
  setitimer(ITIMER_REAL, &never, nullptr);
}

platform::SupervisorWatch memoryWatch(std::uint64_t ceiling) {
  return {samplePeriod, [ceiling] { checkOnce(ceiling); }};
}

void startMemoryWatchdog(std::int64_t megabytes) {
  const auto ceiling = armMemoryWatchdog(megabytes);
  if (!ceiling) return;
  static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, watchdogStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attributes, watchLoop, reinterpret_cast<void*>(static_cast<std::uintptr_t>(*ceiling)));
  pthread_attr_destroy(&attributes);
}

Json runBlocking(std::function<Json()> operation, Json failure) {
  struct ReplyBox {
    Json value;
    Json failure;
    std::binary_semaphore done{0};
  };
  auto box = std::make_shared<ReplyBox>();
  box->failure = std::move(failure);
  try {
    std::thread([box, operation = std::move(operation)] {
      // An exception left here would end the process without a reply; the failure reply
      // is moved, which allocates nothing.
      try {
        box->value = operation();
      } catch (...) {
        box->value = std::move(box->failure);
      }
      box->done.release();
    }).detach();
  } catch (const std::system_error&) {
    return std::move(box->failure);
  }
  box->done.acquire();
  return std::move(box->value);
}

}  // namespace frame
