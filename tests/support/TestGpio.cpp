// Sysfs GPIO lines for tests, under the platform root.
#include "tests/support/TestGpio.h"

#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

// Lays out GPIO lines as plain files below the platform root, with every path built from the one
// directory given here.
std::string TestGpio_Dir(void)
{
    return Platform_Path("/sys/class/gpio");
}

std::string TestGpio_File(int gpio, const char *attribute)
{
    return TestGpio_Dir() + "/gpio" + std::to_string(gpio) + "/" + attribute;
}

void TestGpio_MakeLine(int gpio, const std::string &value)
{
    // An existing directory is accepted, so calling this again for the same line resets its three
    // files.
    std::filesystem::create_directories(TestGpio_Dir() + "/gpio" + std::to_string(gpio));
    ASSERT_TRUE(Test_WriteFile(TestGpio_File(gpio, "direction"), ""));
    ASSERT_TRUE(Test_WriteFile(TestGpio_File(gpio, "active_low"), ""));
    ASSERT_TRUE(Test_WriteFile(TestGpio_File(gpio, "value"), value));
}
