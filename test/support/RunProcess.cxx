/*
 * Starts a program with fork and execve, gathers its output through two pipes and turns the way it
 * ended into a ProcessResult. The argument and environment arrays are built first; then the child
 * redirects its streams and execs, while the parent polls both pipes until they reach end of file.
 * Only after that does the parent reap the child and read the launch pipe, whose content tells a
 * failed start from a program that ran.
 */
#include "RunProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace grenvo_test
{

namespace
{

std::string
ErrnoText(const char * what, int error)
{
  return std::string(what) + ": " + std::strerror(error);
}

// The caller's environment with the overrides applied; an override replaces an entry of the same name.
std::vector<std::string>
MergedEnvironment(const std::vector<std::string> & overrides)
{
  std::vector<std::string> merged;
  for (char ** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
  {
    merged.emplace_back(*entry);
  }
  for (const std::string & assignment : overrides)
  {
    // The name keeps its '=', so "PATH=/x" replaces "PATH=/usr/bin" but leaves "PATHEXT=.exe"
    // alone.
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    bool              replaced = false;
    for (std::string & existing : merged)
    {
      if (existing.compare(0, name.size(), name) == 0)
      {
        existing = assignment;
        replaced = true;
      }
    }
    if (!replaced)
    {
      merged.push_back(assignment);
    }
  }
  return merged;
}

// The pointers refer into `strings`, which must outlive the array and stay unchanged; the closing
// null is the end mark execve needs.
std::vector<char *>
PointerArray(std::vector<std::string> & strings)
{
  std::vector<char *> pointers;
  for (std::string & text : strings)
  {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// What a child that could not start writes to its launch pipe.
struct LaunchFailure
{
  // Index into the table of step names in RunProcess, 0 to 3.
  int step;
  int error;
};

// Only async-signal-safe calls: this runs in the forked child.
[[noreturn]] void
FailLaunch(int launchFd, int step)
{
  // errno is saved before write, which may change it.
  const LaunchFailure failure{ step, errno };
  const ssize_t       written = write(launchFd, &failure, sizeof failure);
  (void)written;
  _exit(127);
}

// Setting the descriptor to -1 makes a second call harmless, so a number that has since been
// reused is not closed.
void
CloseIfOpen(int & fd)
{
  if (fd >= 0)
  {
    close(fd);
    fd = -1;
  }
}

} // namespace

ProcessResult
RunProcess(const std::string & program, const std::vector<std::string> & arguments, const ProcessOptions & options)
{
  ProcessResult result;

  // Everything the child needs is built before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argumentStrings{ program };
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentStrings = MergedEnvironment(options.environment);
  std::vector<char *>      argv = PointerArray(argumentStrings);
  std::vector<char *>      envp = PointerArray(environmentStrings);
  const char * workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

  int outPipe[2] = { -1, -1 };
  int errPipe[2] = { -1, -1 };
  // Written by the child only when exec fails; closed by exec otherwise.
  int launchPipe[2] = { -1, -1 };
  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes lack the flag and stay
  // open. A pipe not reached after a failure still holds -1 and is skipped below.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(launchPipe, O_CLOEXEC) != 0)
  {
    // The message is built before the closes, which may change errno.
    result.launchError = ErrnoText("pipe", errno);
    for (int * fds : { outPipe, errPipe, launchPipe })
    {
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
    }
    return result;
  }

  const pid_t pid = fork();
  if (pid < 0)
  {
    result.launchError = ErrnoText("fork", errno);
    for (int * fds : { outPipe, errPipe, launchPipe })
    {
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
    }
    return result;
  }

  if (pid == 0)
  {
    // Child: a failing step is reported through launchPipe, and the child leaves without atexit handlers.
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    // An ignored signal and a blocked signal mask both survive exec, so the program would
    // otherwise inherit them from the test process.
    sigaction(SIGPIPE, &defaultAction, nullptr);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);

    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0)
    {
      FailLaunch(launchPipe[1], 0);
    }
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 || dup2(errPipe[1], STDERR_FILENO) < 0)
    {
      FailLaunch(launchPipe[1], 1);
    }
    if (workingDirectory != nullptr && chdir(workingDirectory) != 0)
    {
      FailLaunch(launchPipe[1], 2);
    }
    // execve returns only when it fails.
    execve(argv[0], argv.data(), envp.data());
    FailLaunch(launchPipe[1], 3);
  }

  // Parent.
  close(outPipe[1]);
  // The parent's write ends have to go: read reports end of file only once every write end is
  // closed.
  close(errPipe[1]);
  close(launchPipe[1]);

  // Both pipes are drained together, so a child that fills one of them never blocks.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeoutSeconds));
  int           fds[2] = { outPipe[0], errPipe[0] };
  std::string * sinks[2] = { &result.stdoutText, &result.stderrText };
  char          buffer[65536];
  while (fds[0] >= 0 || fds[1] >= 0)
  {
    pollfd watched[2];
    nfds_t count = 0;
    // Maps a poll slot back to its stream. Once stdout has closed, count is 1 and which[0] is 1,
    // so slot 0 feeds stderrText.
    int    which[2];
    for (int k = 0; k < 2; ++k)
    {
      if (fds[k] >= 0)
      {
        watched[count].fd = fds[k];
        watched[count].events = POLLIN;
        watched[count].revents = 0;
        which[count] = k;
        ++count;
      }
    }
    // -1 waits without limit: used when no time limit is set, and after the kill, when only the
    // remaining output is awaited.
    int waitMilliseconds = -1;
    if (options.timeoutSeconds > 0 && !result.timedOut)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A deadline passed by 5 ms gives -5, clamped to 0, so poll returns at once instead of
      // taking a negative wait as endless.
      waitMilliseconds = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }
    const int ready = poll(watched, count, waitMilliseconds);
    if (ready < 0)
    {
      if (errno == EINTR)
      {
        continue;
      }
      // Cannot watch the pipes any more: stop the child rather than hang.
      kill(pid, SIGKILL);
      break;
    }
    if (ready == 0)
    {
      // The flag stops further deadline checks, so the child is killed once and the loop goes on
      // to collect what it had already written.
      result.timedOut = true;
      kill(pid, SIGKILL);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i)
    {
      // Any event leads to a read, since a closed pipe may report POLLHUP without POLLIN.
      if (watched[i].revents == 0)
      {
        continue;
      }
      const int     k = which[i];
      const ssize_t got = read(fds[k], buffer, sizeof buffer);
      if (got > 0)
      {
        sinks[k]->append(buffer, static_cast<size_t>(got));
      }
      else if (got == 0 || errno != EINTR)
      {
        // End of file and a real error both finish the stream; an interrupted read leaves it open
        // for the next round.
        CloseIfOpen(fds[k]);
      }
    }
  }
  // Something is still open here only when poll failed and the loop was left early.
  CloseIfOpen(fds[0]);
  CloseIfOpen(fds[1]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
  {
    if (errno != EINTR)
    {
      result.launchError = ErrnoText("waitpid", errno);
      close(launchPipe[0]);
      return result;
    }
  }

  LaunchFailure failure{ 0, 0 };
  ssize_t       got;
  do
  {
    // The child has ended by now, so this yields either its whole record or 0 bytes, the sign that
    // exec succeeded.
    got = read(launchPipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(launchPipe[0]);
  if (got == static_cast<ssize_t>(sizeof failure))
  {
    static const char * const steps[] = { "open /dev/null", "redirect standard streams", "change directory", "exec" };
    const char *              step = failure.step >= 0 && failure.step < 4 ? steps[failure.step] : "start";
    // Step 2 concerns the directory, not the program: a missing /no/such gives "change directory
    // /no/such: No such file or directory".
    std::string               target = failure.step == 2 ? options.workingDirectory : program;
    result.launchError = std::string(step) + " " + target + ": " + std::strerror(failure.error);
    return result;
  }

  // A child killed at its time limit normally takes the second branch, with signal 9 and
  // exitStatus left at -1.
  if (WIFEXITED(status))
  {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  }
  else if (WIFSIGNALED(status))
  {
    result.terminatingSignal = WTERMSIG(status);
  }
  return result;
}

} // namespace grenvo_test
