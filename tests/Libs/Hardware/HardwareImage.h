// The hardware object of the hardware tests on an EEPROM image of its own:
// the image file "hardware.dat" (removed first), its block store and file
// system, a framing link without a carrier, and the object in the master
// role (which needs the virtual-device manager for its device "IO").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/wCom/wComLink.h"

struct HardwareImage {
    FileEEPROM file{};
    HardwareMemory memory{};
    HWFS fs{};
    wComLink link{};
    Hardware hw{};
    bool started = false;

    void Start()
    {
        std::filesystem::remove("hardware.dat");
        (void)FileEEPROM_Initialize(&file, "hardware.dat");
        HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                                  HardwareMemory_FileWrite);
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        ASSERT_EQ(0, wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(0, Hardware_Initialize(&hw, 1, &link, &fs));
        started = true;
    }

    // Safe when it was not started.
    void Stop()
    {
        if (!started)
            return;
        Hardware_Dispose(&hw);
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&file);
        hw = Hardware{};
        started = false;
    }
};
