// The main of every unit test program: the local zone is loaded before a test starts a thread
// that converts local times, as the service's own main does.
#include "common/LocalTime.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    virerud::common::LoadLocalZone();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
