// ChildProcess: handing its standard output over to a reader of the caller's,
// and sending more than the pipes hold to a program that answers each line.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <unistd.h>

namespace quillon::test {
namespace {

std::string readToEnd(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(ChildProcessTest, OutputHandedOverKeepsWhatWasReadAndGivesTheRest)
{
    ChildProcess child({"sh", "-c", "echo first; read line; echo \"got $line\"; echo oops >&2; exit 3"},
                       currentEnvironment());
    ASSERT_TRUE(child.expectLine("first"));

    const int fd = child.takeOutput();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(child.takeOutput(), -1) << "handed over twice";
    child.send("hello");
    // A blocking read to the end: the descriptor must not be left non-blocking.
    EXPECT_EQ(readToEnd(fd), "got hello\n");
    ::close(fd);

    EXPECT_EQ(child.waitExit(), 3);
    EXPECT_EQ(child.lines(), std::vector<std::string>{"first"}) << "lines read before the hand-over stay";
    EXPECT_FALSE(child.nextLine(std::chrono::milliseconds(0))) << "nothing more is read here";
    EXPECT_EQ(child.errorText(), "oops\n") << "standard error is still read";
}

// A program that answers every line, as the scripted host does, fills its
// output pipe while the test is still sending: the sends must take that
// output in, or both sides wait for each other for ever.
TEST(ChildProcessTest, SendingMoreThanThePipesHoldToAProgramThatAnswersEachLine)
{
    ChildProcess child({"cat"}, currentEnvironment());
    constexpr int Lines = 40000;  // about 1.4 MB each way, many times a pipe's 64 KiB
    for (int i = 0; i < Lines; ++i) {
        child.send("line " + std::to_string(i) + " of the overload");
    }
    child.closeInput();
    EXPECT_EQ(child.waitExit(), 0);
    const std::vector<std::string> lines = child.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Lines));
    for (int i = 0; i < Lines; ++i) {
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i) + " of the overload");
    }
}

}  // namespace
}  // namespace quillon::test
