/*
 * Starts a program with its three standard streams on pipes, feeds its input and gathers its
 * output in one poll loop, then reaps it and logs the run. Reading and writing share the loop
 * because a child blocked on a full output pipe would stop taking input, and a parent that only
 * wrote would then wait forever. The loop ends when both outputs reach end of file, the time limit
 * passes or poll fails; the exit status is collected after that.
 */
#include "run_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

std::string helperPath() { return KORVANE_HELPER_PATH; }

namespace {

// Appends the run (its request too) to this process's file in the reply log, which a
// last test checks against the protocol's schemas. Bytes that are not UTF-8 show as
// U+FFFD; in a reply they are flagged, so the check fails on them.
void logReply(const std::vector<std::string>& arguments, const HelperInput& input, const HelperRun& run) {
  // Without standard output there is no reply to check.
  if (run.timedOut || run.signal || input.closedDescriptor == 1) return;
  using Json = nlohmann::json;
  Json record{{"arguments", arguments}, {"status", run.status}, {"out", run.out}};
  // Endless input is left out, since the bytes alone would not show what the helper was sent.
  if (!input.endless) record["in"] = input.bytes;
  // A strict dump throws on invalid UTF-8, while the dump that writes the record replaces such
  // bytes, so the flag has to be set here.
  try {
    (void)Json(run.out).dump();
  } catch (const Json::exception&) {
    record["not_utf8"] = true;
  }
  static std::mutex oneAtATime;  // runs from several threads must not interleave lines
  const std::lock_guard<std::mutex> lock(oneAtATime);
  std::error_code ignored;
  std::filesystem::create_directories(KORVANE_REPLY_LOG, ignored);
  std::ofstream(std::string(KORVANE_REPLY_LOG) + "/" + std::to_string(getpid()) + ".jsonl", std::ios::app)
      << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace

HelperRun runHelper(const std::vector<std::string>& arguments, const HelperInput& input,
                    std::chrono::milliseconds limit) {
  return runHelperAt(helperPath(), arguments, input, limit);
}

HelperRun runHelperAt(const std::string& path, const std::vector<std::string>& arguments, const HelperInput& input,
                      std::chrono::milliseconds limit) {
  // Writing to a helper that has stopped reading must fail with EPIPE, not kill the test process.
  // The setting is process-wide, and the child inherits it through execve.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of children started by other threads, where a stray write
  // end would hold back end of file. The dup2 copies lack the flag and survive.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Given entries replace inherited ones of the same name.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name is compared with its '=', so a given "A=1" replaces "A=2" but leaves "AB=2".
    const auto named = [&](const std::string& given) {
      return entry.substr(0, entry.find('=') + 1) == given.substr(0, given.find('=') + 1);
    };
    if (std::none_of(input.env.begin(), input.env.end(), named)) envStrings.emplace_back(entry);
  }
  for (const auto& e : input.env) envStrings.push_back(e);
  // Pointers are taken only once envStrings is complete, because growing it could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (input.closedDescriptor >= 0) close(input.closedDescriptor);
    execve(path.c_str(), argv.data(), envp.data());
    // A failed execve shows up as status 127; _exit skips the exit handlers and stream buffers
    // copied from the parent.
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A blocking write larger than the free pipe space would stall the loop, leaving output unread
  // and the deadline unchecked.
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  HelperRun run;
  std::string pending = input.bytes;
  std::string filler(65536, ' ');
  int inFd = in[1];
  if (pending.empty() && !input.endless && !input.keepOpen) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int openOutputs = 2;
  int outFd = out[0], errFd = err[0];
  while (openOutputs > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      run.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    fds[n++] = {errFd, POLLIN, 0};
    bool wantWrite = inFd >= 0 && (!pending.empty() || input.endless);
    if (wantWrite) fds[n++] = {inFd, POLLOUT, 0};
    // poll skips negative descriptors, so a finished output can keep its slot. A wait of at most a
    // second returns to the deadline check.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so the end is closed only when read
      // returns no more.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
        --openOutputs;
      }
    }
    if (wantWrite && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& source = pending.empty() ? filler : pending;
      ssize_t put = write(inFd, source.data(), source.size());
      // A partial write keeps the rest: 100000 bytes with 65536 taken leaves 34464 for later
      // passes.
      if (put > 0 && !pending.empty()) pending.erase(0, static_cast<size_t>(put));
      // EAGAIN means try again later; other errors, such as EPIPE, end the input but not the run.
      if (put < 0 && errno != EAGAIN) {
        close(inFd);
        inFd = -1;
      } else if (pending.empty() && !input.endless && !input.keepOpen) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (inFd >= 0) close(inFd);
  int status = 0;
  // After a timeout this reaps the killed child, so signal is normally SIGKILL and status stays
  // -1.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  logReply(arguments, input, run);
  return run;
}
