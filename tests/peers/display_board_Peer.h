// Runs the display board peer (tests/peers/display_board.py) for a test: its
// panel emulator over the bytes the controller sent, or the bytes the board
// sends for named input events.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

// The peer's output for its arguments and standard input; *code its exit code.
inline std::string DisplayBoard_Peer(const std::vector<std::string> &args, const std::string &input, int *code)
{
    std::string argv = "['display_board.py'";
    for (auto &a : args)
        argv += ",'" + a + "'";
    argv += "]";
    return Test_RunPython("import sys, runpy\nsys.argv = " + argv + "\nrunpy.run_path('" VESK_SOURCE_DIR
                          "/tests/peers/display_board.py', run_name='__main__')\n",
                          input, code);
}

// The lines of an output, without their ends.
inline std::vector<std::string> DisplayBoard_Lines(const std::string &out)
{
    std::vector<std::string> l;
    size_t at = 0;
    while (at < out.size()) {
        size_t e = out.find('\n', at);
        if (e == std::string::npos)
            e = out.size();
        l.push_back(out.substr(at, e - at));
        at = e + 1;
    }
    return l;
}
