// Arbitrary challenges and credentials through the builders of the HTTP
// "Authorization" header. A header that is built goes on a request line as it
// is, so it must be whole, terminated inside its area and free of control
// characters (a line break would let a server's challenge add headers of its
// own); a refused one leaves the empty text. Parameters are looked up by the
// names the input gives as well.
//
// Input: byte 0 the output room (0: a large area), bytes 1 to 4 the nonce
// count, then 16-bit-led pieces: challenge, user, password, method, URI,
// client nonce, a parameter name.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "fuzz/FuzzSupport.h"

namespace {

void CheckHeader(int r, const char *out, size_t size, const char *start)
{
    const size_t n = strnlen(out, size);
    FUZZ_CHECK(n < size);
    if (r != 0) {
        FUZZ_CHECK(n == 0);
        return;
    }
    FUZZ_CHECK(strncmp(out, start, strlen(start)) == 0);
    for (size_t i = 0; i < n; i++)
        FUZZ_CHECK((unsigned char)out[i] >= 0x20 && out[i] != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzReader in(data, size);
    const size_t room = in.U8();
    const uint32_t nonceCount = in.U32();
    const std::string challenge = in.Piece();
    const std::string user = in.Piece();
    const std::string password = in.Piece();
    const std::string method = in.Piece();
    const std::string uri = in.Piece();
    const std::string clientNonce = in.Piece();
    const std::string name = in.Piece();

    const size_t areaSize = room ? room : 2048;
    std::unique_ptr<char[]> out(new char[areaSize]);

    int r = SimpleHTTPAuth_BuildDigestEx(user.c_str(), password.c_str(), method.c_str(), uri.c_str(),
                                         challenge.c_str(), nonceCount, clientNonce.c_str(), out.get(),
                                         areaSize);
    CheckHeader(r, out.get(), areaSize, "Digest username=\"");
    r = SimpleHTTPAuth_BuildDigest(user.c_str(), password.c_str(), method.c_str(), uri.c_str(),
                                   challenge.c_str(), nonceCount, out.get(), areaSize);
    CheckHeader(r, out.get(), areaSize, "Digest username=\"");
    r = SimpleHTTPAuth_BuildBasic(user.c_str(), password.c_str(), out.get(), areaSize);
    CheckHeader(r, out.get(), areaSize, "Basic ");

    for (const char *param : {"realm", "nonce", "qop", "opaque", "algorithm", name.c_str()}) {
        r = SimpleHTTPAuth_DigestParam(challenge.c_str(), param, out.get(), areaSize);
        FUZZ_CHECK(strnlen(out.get(), areaSize) < areaSize);
        FUZZ_CHECK(r == 0 || out[0] == '\0');
    }
    char hex[33];
    SimpleHTTPAuth_MD5Hex(challenge.c_str(), hex);
    FUZZ_CHECK(strlen(hex) == 32);
    return 0;
}
