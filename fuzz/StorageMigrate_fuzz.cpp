// Arbitrary files where the first step of the start reads them: the upgrade
// keep list "/etc/sysupgrade.conf" and the data card's identity files (the
// wrap key, a certificate folder entry, the ownership record). The migration
// runs twice, as on two starts: after the first the keep list must name
// "/etc/vesk/" and "/etc/wrap.key", keep every line it had, and the second
// start must change nothing.
//
// Input: byte 0: bit 0 a keep list, bit 1 a card wrap key, bit 2 a card
// certificate, bit 3 a card ownership record, bit 4 the keep list is a
// link; then a 16-bit-led piece for each file named, in that order.

// fuzz-layer: core

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Libs/Platform.h"
#include "Storage_Migrate.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char kMac[] = "02:00:00:00:00:01\n";

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const std::string &path, const std::string &bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether the text has the line, as the migration compares lines (the
// first 511 characters of each).
bool HasLine(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        l = l.substr(0, 511);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r'))
            l.pop_back();
        const size_t first = l.find_first_not_of(" \t");
        if (first != std::string::npos && l.compare(first, std::string::npos, line) == 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzVolume volume;
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    const std::string root = Platform_Path("/");
    std::error_code ec;
    std::filesystem::remove_all(Platform_Path("/etc"), ec);
    std::filesystem::remove_all(Platform_Path("/mnt"), ec);
    std::filesystem::remove_all(Platform_Path("/elsewhere"), ec);
    Put(Platform_Path("/sys/class/net/eth0/address"), kMac);
    std::filesystem::create_directories(Platform_Path("/etc"), ec);

    const std::string keep = Platform_Path("/etc/sysupgrade.conf");
    std::string before;
    if (mode & 1) {
        before = in.Piece();
        if (mode & 16) {
            Put(Platform_Path("/elsewhere/list"), before);
            std::filesystem::create_symlink(Platform_Path("/elsewhere/list"), keep, ec);
        } else {
            Put(keep, before);
        }
    }
    if (mode & 2)
        Put(Platform_Path("/mnt/Vesk/5a110c3e-0000-0000-0000-020000000001.key"), in.Piece());
    if (mode & 4)
        Put(Platform_Path("/mnt/Vesk/certs/5a110c3e-0000-0000-0000-020000000001.public"), in.Piece());
    if (mode & 8)
        Put(Platform_Path("/mnt/Vesk/owner.trust"), in.Piece());

    (void)Storage_Migrate_Run();
    const std::string after = ReadAll(keep);
    FUZZ_CHECK(!std::filesystem::is_symlink(keep));
    const bool fits = before.size() <= 64 * 1024 && before.find('\0') == std::string::npos;
    if (fits) {
        FUZZ_CHECK(HasLine(after, "/etc/vesk/") && HasLine(after, "/etc/wrap.key"));
        // The old lines stay, in front of what was added.
        if (!(mode & 16))
            FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
    }
    if (mode & 16)
        FUZZ_CHECK(ReadAll(Platform_Path("/elsewhere/list")) == before);

    (void)Storage_Migrate_Run();
    if (fits)
        FUZZ_CHECK(ReadAll(keep) == after);
    return 0;
}
