// The Wine tests: one prefix, wineserver and display for the whole run (see
// WineEnvironment.h), torn down with the check that unregistration leaves
// nothing behind.
#include "WineEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(&quillon::wine::wineEnv());
    return RUN_ALL_TESTS();
}
