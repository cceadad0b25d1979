#ifndef RunProcess_h
#define RunProcess_h

// Runs a program as a child process for end-to-end tests: standard input from /dev/null, standard output and
// standard error captured separately, and the way the child ended (exit status, signal, time-out) reported apart.

#include <cstring>
#include <string>
#include <vector>

namespace grenvo_test
{

struct ProcessOptions
{
  // Directory the child runs in; empty keeps the caller's.
  std::string workingDirectory;
  // "NAME=value" entries that are added to, or replace entries of, the caller's environment.
  std::vector<std::string> environment;
  // The child is killed with SIGKILL after this many seconds; 0 waits for ever.
  double timeoutSeconds = 0;
};

struct ProcessResult
{
  std::string stdoutText;
  std::string stderrText;
  // True when the child called exit (or returned from main); exitStatus is then valid.
  bool exited = false;
  int  exitStatus = -1;
  // The signal that ended the child, when it did not exit; 0 otherwise.
  int terminatingSignal = 0;
  // True when the child was killed because it ran past ProcessOptions::timeoutSeconds.
  bool timedOut = false;
  // Non-empty when the program could not be started at all; nothing else is then valid.
  std::string launchError;

  bool
  ExitedWith(int status) const
  {
    return launchError.empty() && exited && exitStatus == status;
  }

  // How the child ended, for failure messages: "exit status 1", "killed by signal 11 (Segmentation fault)", ...
  std::string
  Describe() const
  {
    if (!launchError.empty())
    {
      return "could not be started: " + launchError;
    }
    if (exited)
    {
      return "exit status " + std::to_string(exitStatus);
    }
    std::string text = "killed by signal " + std::to_string(terminatingSignal);
    if (const char * name = strsignal(terminatingSignal))
    {
      text += std::string(" (") + name + ")";
    }
    if (timedOut)
    {
      text += " after running past its time limit";
    }
    return text;
  }
};

// Runs `program` (a path; PATH is not searched) with `arguments` (argv[1], ...); argv[0] is `program`.
ProcessResult
RunProcess(const std::string &              program,
           const std::vector<std::string> & arguments,
           const ProcessOptions &           options = {});

// A command line of the executable as a failure's message shows it: "grenvo" and every word quoted, very long words
// shortened so that the message stays readable.
inline std::string
QuotedCommand(const std::vector<std::string> & arguments)
{
  std::string text = "grenvo";
  for (const std::string & word : arguments)
  {
    text += word.size() <= 80 ? " '" + word + "'"
                              : " '" + word.substr(0, 20) + "...(" + std::to_string(word.size()) + " characters)'";
  }
  return text;
}

// A finished run as a failure's message shows it: how it ended, then its standard error and output.
inline std::string
RunReport(const ProcessResult & run)
{
  return run.Describe() + "\nstandard error:\n" + run.stderrText + "standard output:\n" + run.stdoutText;
}

#ifdef GRENVO_EXE
// Runs the grenvo executable this test suite was built with.
inline ProcessResult
RunGrenvo(const std::vector<std::string> & arguments, const ProcessOptions & options = {})
{
  return RunProcess(GRENVO_EXE, arguments, options);
}
#endif

} // namespace grenvo_test

#endif
