// The independent Python framer (tests/peers/wcom_frames.py) as the link
// tests call it: frames it makes and what it reads in a byte stream.
#pragma once

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wComFramesPeer {

inline const std::string kPeerPrelude = "import sys, json\nsys.path.insert(0, '" VESK_SOURCE_DIR
                                 "/tests/peers')\nimport wcom_frames as wf\n";

inline std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

inline std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The peer's frame of a body, as bytes.
inline std::string PeerEncode(uint8_t kind, const std::string &body)
{
    return Unhex(Trim(Test_RunPython(kPeerPrelude + "print(wf.encode(" + std::to_string(kind) +
                                         ", bytes.fromhex(sys.stdin.read().strip())).hex())\n",
                                     Hex(body))));
}

// What the peer reads in a stream: "kind:bodyhex" per frame, "drop:reason",
// "skipped:n" and "partial:n".
inline std::vector<std::string> PeerDecode(const std::string &stream)
{
    std::string out = Test_RunPython(
        kPeerPrelude +
            "for e in wf.decode(bytes.fromhex(sys.stdin.read().strip())):\n"
            "    if 'drop' in e: print('drop:' + e['drop'])\n"
            "    elif 'kind' in e: print('%d:%s' % (e['kind'], e['body']))\n"
            "    else: print('%s:%d' % list(e.items())[0])\n",
        Hex(stream));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace wComFramesPeer
