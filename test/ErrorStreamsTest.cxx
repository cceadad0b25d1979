// Catching the libraries' messages from several threads at once, as the Python module's callers do: each capture
// gets its own thread's text only, whichever ends first, and std::cerr and the standard error descriptor are the
// process's own again once the last one ends.

#include "ErrorStreams.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Lets threads take turns: each waits for its step, does it and hands on to the next.
class Turns
{
public:
  void
  Wait(int step)
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&]() { return m_Step == step; });
  }

  void
  Next()
  {
    const std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Step;
    m_Changed.notify_all();
  }

private:
  std::mutex              m_Lock;
  std::condition_variable m_Changed;
  int                     m_Step = 0;
};

// The file behind a descriptor, as (device, inode).
std::pair<dev_t, ino_t>
FileOf(int descriptor)
{
  struct stat status = {};
  EXPECT_EQ(fstat(descriptor, &status), 0);
  return { status.st_dev, status.st_ino };
}

TEST(ErrorStreamsTest, OverlappingCapturesOnTwoThreadsEachGetTheirOwnTextAndLeaveTheStreamsSound)
{
  // The process's std::cerr, standing for the terminal, before any capture.
  std::stringbuf   terminal;
  std::streambuf * real = std::cerr.rdbuf(&terminal);
  const auto       descriptorBefore = FileOf(STDERR_FILENO);
  struct stat      nowhere = {};
  ASSERT_EQ(stat("/dev/null", &nowhere), 0);

  Turns       turns;
  std::string first;
  std::string second;
  bool        descriptorPointedAway = false;
  // The first capture begins first and ends first, while the second is still alive.
  std::thread one(
    [&]()
    {
      turns.Wait(0);
      auto capture = std::make_unique<grenvo::detail::CapturedErrorStream>();
      turns.Next();
      turns.Wait(2);
      std::cerr << "first's message";
      turns.Next();
      turns.Wait(5);
      first = capture->Text();
      capture.reset();
      turns.Next();
    });
  std::thread two(
    [&]()
    {
      turns.Wait(1);
      auto capture = std::make_unique<grenvo::detail::CapturedErrorStream>();
      turns.Next();
      turns.Wait(3);
      std::cerr << "second's message";
      turns.Next();
      turns.Wait(6);
      std::cerr << ", after the first ended";
      second = capture->Text();
      capture.reset();
      turns.Next();
    });
  turns.Wait(4);
  // A thread without a capture of its own (a worker of the toolkit's) is silenced meanwhile.
  std::cerr << "a worker's message";
  const auto during = FileOf(STDERR_FILENO);
  descriptorPointedAway = during.first == nowhere.st_dev && during.second == nowhere.st_ino;
  turns.Next();
  one.join();
  two.join();
  std::cerr << "after both";
  const auto descriptorAfter = FileOf(STDERR_FILENO);
  std::cerr.rdbuf(real);

  EXPECT_EQ(first, "first's message");
  EXPECT_EQ(second, "second's message, after the first ended");
  EXPECT_EQ(terminal.str(), "after both");
  EXPECT_TRUE(descriptorPointedAway);
  EXPECT_EQ(descriptorAfter, descriptorBefore);
}

TEST(ErrorStreamsTest, NestedCapturesOnOneThreadGiveTheTextBackToTheOuterOne)
{
  std::stringbuf   terminal;
  std::streambuf * real = std::cerr.rdbuf(&terminal);
  std::string      outerText;
  std::string      innerText;
  {
    grenvo::detail::CapturedErrorStream outer;
    std::cerr << "outer, ";
    {
      const grenvo::detail::SilencedErrorStream quiet;
      std::cerr << "silenced, ";
      {
        grenvo::detail::CapturedErrorStream inner;
        std::cerr << "inner";
        innerText = inner.Text();
      }
      std::cerr << "silenced again, ";
    }
    std::cerr << "outer again";
    outerText = outer.Text();
  }
  std::cerr << "free";
  std::cerr.rdbuf(real);
  EXPECT_EQ(innerText, "inner");
  EXPECT_EQ(outerText, "outer, outer again");
  EXPECT_EQ(terminal.str(), "free");
}

} // namespace
