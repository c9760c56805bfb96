// The main of every test program built for this machine (the Wine suite's
// programs have their own): GoogleTest's flags, a write to a child process
// that has gone reported as an error instead of ending the program, and,
// built with QUILLON_TEST_MAIN_WITH_QT, the Qt application object on the
// offscreen platform (unless QT_QPA_PLATFORM names another) for the
// programs that need Qt's event loop or its windows.
#include <gtest/gtest.h>

#include <csignal>

#ifdef QUILLON_TEST_MAIN_WITH_QT
#include <QApplication>
#endif

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef QUILLON_TEST_MAIN_WITH_QT
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
