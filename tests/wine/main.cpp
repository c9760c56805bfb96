// The Wine tests: one prefix, wineserver and display for the whole suite (see
// WineEnvironment.h), torn down with the check that unregistration leaves
// nothing behind. `--make-template FOLDER` makes the run's template prefix
// instead, which the suites copy.
#include "WineEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
    quillon::wine::WineBuild build;
    build.dll = QUILLON_WIN32_DLL;
    build.host = QUILLON_WIN32_HOST;
#ifdef QUILLON_WIN32_PROBE
    build.probe = QUILLON_WIN32_PROBE;
#endif
#ifdef QUILLON_WIN32_OTHER_DLL
    build.x86 = true;
    build.otherDll = QUILLON_WIN32_OTHER_DLL;
#endif
#ifdef QUILLON_WIN32_MSI
    build.testsInstall = true;
    build.others = {QUILLON_WIN32_MSI, QUILLON_WIN32_NEXT_MSI, QUILLON_WIN32_NEXT_DLL};
#endif
    quillon::wine::wineEnv().configure(build);
    if (argc == 3 && std::strcmp(argv[1], "--make-template") == 0) {
        return quillon::wine::wineEnv().makeTemplate(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(&quillon::wine::wineEnv());
    return RUN_ALL_TESTS();
}
