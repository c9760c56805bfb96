// ChildProcess handing its standard output over to a reader of the caller's.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace quillon::test
