// Sysfs GPIO lines for tests: the files the kernel shows for an exported
// line, made under the platform root, where a test plays the line by
// writing its value file.
#pragma once

#include <string>

// <root>/sys/class/gpio
std::string TestGpio_Dir(void);
// <root>/sys/class/gpio/gpioN/<attribute>
std::string TestGpio_File(int gpio, const char *attribute);
// Makes gpioN with empty "direction" and "active_low" files and the value.
void TestGpio_MakeLine(int gpio, const std::string &value = "0");
