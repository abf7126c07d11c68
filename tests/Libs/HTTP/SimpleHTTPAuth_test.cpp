// SimpleHTTPAuth: Basic and Digest header values against the published
// examples of RFC 7617, RFC 2617 and RFC 7616, and against digests computed
// by Python's hashlib for the headers built with a random client nonce.

#include "Libs/HTTP/SimpleHTTPAuth.h"

#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The parameters of a built Digest header, quotes removed.
std::map<std::string, std::string> HeaderParams(const std::string &header)
{
    // Splits the header into names and values, so that a test can look at single parameters and
    // recompute the response from what was really sent.
    std::map<std::string, std::string> out;
    // Drops the scheme word. In a text without a space, find gives npos, and npos + 1 wraps to 0,
    // so the whole text is kept.
    std::string rest = header.substr(header.find(' ') + 1);
    size_t i = 0;
    while (i < rest.size()) {
        size_t eq = rest.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string key = rest.substr(i, eq - i);
        std::string value;
        size_t next;
        // If the text ends right after "=", this index equals the size, where std::string yields a
        // null character; the value is then taken as unquoted and empty.
        if (rest[eq + 1] == '"') {
            // A quoted value runs to the next quote, so commas and "=" inside it, as in
            // uri="/api/v1/set?x=1", do not split it. Escapes are not handled; the builder refuses
            // quotes and backslashes in the values tested below.
            size_t close = rest.find('"', eq + 2);
            value = rest.substr(eq + 2, close - eq - 2);
            next = close + 1;
        } else {
            next = rest.find(',', eq);
            if (next == std::string::npos)
                next = rest.size();
            value = rest.substr(eq + 1, next - eq - 1);
        }
        out[key] = value;
        // Skips the comma and space between parameters, so that the next name starts at its first
        // letter.
        i = rest.find_first_not_of(", ", next);
        if (i == std::string::npos)
            break;
    }
    return out;
}

// The response Python's hashlib computes for the given parameters.
std::string PythonResponse(const std::string &hash, const std::string &user, const std::string &password,
                           const std::string &method, const std::map<std::string, std::string> &p)
{
    // An absent parameter becomes an empty line. The script takes an empty qop as the sign to use
    // the short form without count and client nonce.
    auto get = [&](const char *k) {
        auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
    };
    // One value a line, in the order in which the script unpacks them, so no value may contain a
    // line break. The last line break yields an eleventh, empty piece, which the script's [:10]
    // cuts off.
    std::string input = hash + "\n" + user + "\n" + password + "\n" + method + "\n" + get("uri") + "\n" +
                        get("realm") + "\n" + get("nonce") + "\n" + get("nc") + "\n" + get("cnonce") + "\n" +
                        get("qop") + "\n";
    // Computes H(user:realm:password) and H(method:uri), then hashes both together with the nonce,
    // and with nc, cnonce and qop when there is a qop. Printing with end='' keeps a line break out
    // of the comparison.
    const std::string program = R"(
import sys, hashlib
h, user, pw, method, uri, realm, nonce, nc, cnonce, qop = sys.stdin.read().split('\n')[:10]
H = lambda s: hashlib.new(h, s.encode()).hexdigest()
ha1 = H(f'{user}:{realm}:{pw}')
ha2 = H(f'{method}:{uri}')
print(H(f'{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}') if qop else H(f'{ha1}:{nonce}:{ha2}'), end='')
)";
    int exitCode = -1;
    std::string out = Test_RunPython(program, input, &exitCode);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(exitCode, 0);
    return out;
}

// ---- Basic ------------------------------------------------------------------

TEST(SimpleHTTPAuth, BasicMatchesRfc7617AndBase64)
{
    char out[300];
    ASSERT_EQ(SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", out, sizeof out), 0);
    EXPECT_STREQ(out, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    struct Row {
        const char *user, *password, *expected;
    };
    // A null user or password counts as empty text, and the colon is still encoded. Two nulls
    // therefore give the single byte ":", which is "Og==" in Base64.
    const Row rows[] = {
        {"user", nullptr, "Basic dXNlcjo="},  // "user:"
        {nullptr, nullptr, "Basic Og=="},     // ":"
        {nullptr, "pw", "Basic OnB3"},        // ":pw"
        {"test", "123\xc2\xa3", "Basic dGVzdDoxMjPCow=="},  // RFC 7617 section 2.1, UTF-8
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected);
        ASSERT_EQ(SimpleHTTPAuth_BuildBasic(row.user, row.password, out, sizeof out), 0);
        EXPECT_STREQ(out, row.expected);
    }
}

TEST(SimpleHTTPAuth, BasicRefusesWhatItCannotBuildWhole)
{
    char out[300];
    // 159 characters of "user:password" fit; 160 would be cut.
    std::string user(150, 'u'), password8(8, 'p'), password9(9, 'p');
    // 150 + 1 + 8 makes 159 characters, the longest text that is accepted.
    ASSERT_EQ(SimpleHTTPAuth_BuildBasic(user.c_str(), password8.c_str(), out, sizeof out), 0);
    // 159 bytes are 53 groups of three, and each becomes four characters: 212, after the 6 of
    // "Basic ".
    EXPECT_EQ(strlen(out), 6u + 212u);
    // Old text in the area shows that the failing call itself empties it, so a caller that ignores
    // the answer does not send a stale header.
    strcpy(out, "stale");
    EXPECT_EQ(SimpleHTTPAuth_BuildBasic(user.c_str(), password9.c_str(), out, sizeof out), -2);
    EXPECT_STREQ(out, "");

    // "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==" is 34 characters.
    char small[35];
    // The size counts the terminator as well: 34 characters need 35 bytes, so an area of 34 is
    // refused with -3 and not filled with a cut header.
    EXPECT_EQ(SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", small, 34), -3);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", small, 35), 0);
    // A null area and a size of 0 give the same answer as one that is too small, since neither has
    // room even for the terminator.
    EXPECT_EQ(SimpleHTTPAuth_BuildBasic("a", "b", nullptr, 10), -3);
    EXPECT_EQ(SimpleHTTPAuth_BuildBasic("a", "b", out, 0), -3);
}

// ---- Digest: published examples ---------------------------------------------------

TEST(SimpleHTTPAuth, DigestMatchesRfc2617Example)
{
    // The server offers both auth and auth-int; the builder answers with auth.
    const char *challenge = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    char out[600];
    ASSERT_EQ(SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", challenge, 1,
                                           "0a4f113b", out, sizeof out),
              0);
    // The whole text is compared, so the order and the quoting count too: qop and nc go without
    // quotes, opaque is repeated from the challenge, and no algorithm is sent because the
    // challenge named none.
    EXPECT_STREQ(out, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                      "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
                      "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // A count of 0 is sent as 1.
    char zero[600];
    // The count is part of the hashed text. An equal response therefore shows that the 1 is used
    // for the digest as well as for the printed nc=00000001.
    ASSERT_EQ(SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", challenge, 0,
                                           "0a4f113b", zero, sizeof zero),
              0);
    EXPECT_STREQ(zero, out);
}

TEST(SimpleHTTPAuth, DigestMatchesRfc7616ExamplesForMd5AndSha256)
{
    struct Row {
        const char *algorithm, *response;
    };
    // Both rows hash the same inputs, so the algorithm alone accounts for the different responses:
    // 32 hex digits for MD5, 64 for SHA-256.
    const Row rows[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.algorithm);
        // Here the qop list has a space after its comma, and auth still has to be found in it.
        std::string challenge = std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                            "algorithm=") +
                                row.algorithm +
                                ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        char out[700];
        // The Ex form takes the client nonce from the caller. A fixed one makes the response
        // repeatable, which a comparison with a published value needs.
        ASSERT_EQ(SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                               challenge.c_str(), 1, "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                                               out, sizeof out),
                  0);
        EXPECT_EQ(std::string(out),
                  std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                              "response=\"") +
                      row.response +
                      "\", qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", algorithm=" +
                      row.algorithm);
    }
}

// ---- Digest: forms and algorithms ---------------------------------------------------

TEST(SimpleHTTPAuth, DigestFormsAgreeWithHashlib)
{
    if (!Test_PythonHas("hashlib"))
        TEST_PEER_MISSING() << "the system's Python 3 has no hashlib";
    // "hash" is the name hashlib knows the algorithm by. The two flags say whether the qop group
    // and opaque must appear in the header.
    struct Row {
        const char *name, *challenge, *hash;
        bool qop, opaque;
        const char *algorithm;  // echoed text, none when not sent
    };
    // Together the rows pin these rules: no algorithm means MD5, algorithm names match in any case
    // but are echoed as written, the order of parameters is free, and auth is picked even when
    // auth-int comes first.
    const Row rows[] = {
        {"no qop: short form", "Digest realm=\"r\", nonce=\"n1\"", "md5", false, false, nullptr},
        {"lower-case scheme", "digest realm=\"r\", nonce=\"n1\", qop=auth", "md5", true, false, nullptr},
        {"no scheme word", "realm=\"r\", nonce=\"n1\", qop=\"auth-int,auth\"", "md5", true, false, nullptr},
        {"unquoted values", "Digest realm=lab, nonce=abc123, qop=auth, opaque=op", "md5", true, true, nullptr},
        {"md5 echoed as given", "Digest realm=\"r\", nonce=\"n\", algorithm=md5", "md5", false, false, "md5"},
        {"quoted algorithm", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=\"SHA-256\"", "sha256",
         true, false, "SHA-256"},
        {"sha-256 without qop", "Digest nonce=\"n\", algorithm=sha-256, realm=\"r\"", "sha256", false, false,
         "sha-256"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[700];
        // This form makes its own client nonce, so the response cannot be written down in advance;
        // it is recomputed below from the parameters the header carries.
        ASSERT_EQ(SimpleHTTPAuth_BuildDigest("alice", "pa:ss word", "POST", "/api/v1/set?x=1", row.challenge, 1,
                                             out, sizeof out),
                  0);
        std::map<std::string, std::string> p = HeaderParams(out);
        EXPECT_EQ(p["username"], "alice");
        EXPECT_EQ(p["uri"], "/api/v1/set?x=1");
        // These three stand or fall together. count() is used because p["qop"] would add an empty
        // entry to the map when the parameter is missing.
        EXPECT_EQ(p.count("qop"), row.qop ? 1u : 0u);
        EXPECT_EQ(p.count("nc"), row.qop ? 1u : 0u);
        EXPECT_EQ(p.count("cnonce"), row.qop ? 1u : 0u);
        EXPECT_EQ(p.count("opaque"), row.opaque ? 1u : 0u);
        if (row.qop) {
            EXPECT_EQ(p["qop"], "auth");
            EXPECT_EQ(p["nc"], "00000001");
            // The client nonce is 16 lower-case hex digits, which is 64 bits.
            EXPECT_EQ(p["cnonce"].size(), 16u);
            EXPECT_EQ(p["cnonce"].find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        if (row.opaque) {
            // Looks at the raw header because HeaderParams drops the quotes: opaque came unquoted
            // in the challenge and must be sent quoted.
            EXPECT_NE(std::string(out).find(", opaque=\"op\""), std::string::npos);
        }
        if (row.algorithm) {
            // The raw header again, as the algorithm must go without quotes even when the
            // challenge quoted it.
            EXPECT_NE(std::string(out).find(std::string(", algorithm=") + row.algorithm), std::string::npos);
        } else {
            EXPECT_EQ(p.count("algorithm"), 0u);
        }
        // User, password and method are passed in because they are the inputs; the password is
        // hashed and does not stand in the header itself.
        EXPECT_EQ(p["response"], PythonResponse(row.hash, "alice", "pa:ss word", "POST", p));
    }
}

TEST(SimpleHTTPAuth, ClientNoncesAreNotPredictableFromTheChallenge)
{
    const char *challenge = "Digest realm=\"r\", nonce=\"same\", qop=auth";
    char a[400], b[400];
    // Both calls get identical arguments, so a client nonce that was fixed or derived from them
    // would come out equal.
    ASSERT_EQ(SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", challenge, 1, a, sizeof a), 0);
    ASSERT_EQ(SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", challenge, 1, b, sizeof b), 0);
    EXPECT_NE(HeaderParams(a)["cnonce"], HeaderParams(b)["cnonce"]);
}

TEST(SimpleHTTPAuth, DigestRefusesAlgorithmsItCannotCompute)
{
    // The "-sess" forms hash differently and must not be answered with the plain digest. The last
    // entry is a parameter that is present but empty; it is refused too, and not taken as MD5 the
    // way an absent one is.
    const char *algorithms[] = {"MD5-sess", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess", "SHA-1", "\"\""};
    for (const char *algorithm : algorithms) {
        SCOPED_TRACE(algorithm);
        std::string challenge = std::string("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=") + algorithm;
        char out[400] = "stale";
        EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/", challenge.c_str(), 1, "c", out, sizeof out),
                  -5);
        EXPECT_STREQ(out, "");
    }
}

TEST(SimpleHTTPAuth, DigestRefusesBadChallengesAndValues)
{
    // The two realms sit on either side of the limit: 159 characters pass and 160 are refused. The
    // other texts are simply too long.
    const std::string longRealm(160, 'r'), realm159(159, 'r'), longNonce(300, 'n'), longOpaque(300, 'o');
    const std::string longUser(800, 'u');
    // The challenge is an owned string because some rows assemble it. The user is a plain pointer,
    // in one row into longUser, which must therefore outlive the rows.
    struct Row {
        std::string name, challenge;
        const char *user, *uri, *cnonce;
        int expected;
    };
    // Expected answers: -1 without a usable realm, -2 without a nonce, -3 for a value that is too
    // long, -4 for a quote, backslash or line break that would end or split a quoted value, -7
    // when a needed argument is null.
    const std::vector<Row> rows = {
        {"no realm", "Digest nonce=\"n\"", "u", "/", "c", -1},
        {"realm not closed", "Digest nonce=\"n\", realm=\"open", "u", "/", "c", -1},
        {"empty challenge", "", "u", "/", "c", -1},
        {"scheme word only", "Digest", "u", "/", "c", -1},
        {"no nonce", "Digest realm=\"r\"", "u", "/", "c", -2},
        {"nonce only in cnonce", "Digest realm=\"r\", cnonce=\"x\"", "u", "/", "c", -2},
        {"realm of 159 fits", "Digest realm=\"" + realm159 + "\", nonce=\"n\"", "u", "/", "c", 0},
        {"realm too long", "Digest realm=\"" + longRealm + "\", nonce=\"n\"", "u", "/", "c", -3},
        {"nonce too long", "Digest realm=\"r\", nonce=\"" + longNonce + "\"", "u", "/", "c", -3},
        {"opaque too long", "Digest realm=\"r\", nonce=\"n\", opaque=\"" + longOpaque + "\"", "u", "/", "c", -3},
        {"qop too long", "Digest realm=\"r\", nonce=\"n\", qop=\"" + std::string(48, 'a') + "\"", "u", "/", "c",
         -3},
        {"algorithm too long", "Digest realm=\"r\", nonce=\"n\", algorithm=" + std::string(32, 'A'), "u", "/", "c",
         -3},
        {"user too long to hash", "Digest realm=\"r\", nonce=\"n\"", longUser.c_str(), "/", "c", -3},
        {"line break in realm", "Digest realm=\"a\r\nX-Injected: 1\", nonce=\"n\"", "u", "/", "c", -4},
        {"line break in opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"a\nb\"", "u", "/", "c", -4},
        {"backslash in nonce", "Digest realm=\"r\", nonce=\"a\\\\\"", "u", "/", "c", -4},
        {"quote in user", "Digest realm=\"r\", nonce=\"n\"", "a\"b", "/", "c", -4},
        {"line break in user", "Digest realm=\"r\", nonce=\"n\"", "a\r\nb", "/", "c", -4},
        {"quote in uri", "Digest realm=\"r\", nonce=\"n\"", "u", "/a\"b", "c", -4},
        {"quote in client nonce", "Digest realm=\"r\", nonce=\"n\", qop=auth", "u", "/", "c\"", -4},
        {"no uri", "Digest realm=\"r\", nonce=\"n\"", "u", nullptr, "c", -7},
        {"no client nonce with qop", "Digest realm=\"r\", nonce=\"n\", qop=auth", "u", "/", nullptr, -7},
        {"no client nonce without qop", "Digest realm=\"r\", nonce=\"n\"", "u", "/", nullptr, 0},
    };
    // The last two rows belong together: the client nonce is required just when qop is used, since
    // the short form neither hashes nor sends it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[1000] = "stale";
        EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx(row.user, "p", "GET", row.uri, row.challenge.c_str(), 1, row.cnonce,
                                               out, sizeof out),
                  row.expected);
        if (row.expected != 0) {
            // Each refusal must also wipe the area, whatever the reason.
            EXPECT_STREQ(out, "");
        } else {
            // 16 is the length of "Digest username=". The digests themselves are checked in the
            // tests above, so the start of the header is enough here.
            EXPECT_EQ(strncmp(out, "Digest username=", 16), 0);
        }
    }
    char out[100] = "stale";
    EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/", nullptr, 1, "c", out, sizeof out), -1);
    // These challenges have no scheme word and no quotes but are readable, so the answers come
    // from the null method here and the null output area below, not from the challenge.
    EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx("u", "p", nullptr, "/", "realm=r, nonce=n", 1, "c", out, sizeof out),
              -7);
    EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/", "realm=r, nonce=n", 1, "c", nullptr, 100), -6);
}

TEST(SimpleHTTPAuth, DigestIsBuiltWholeOrNotAtAll)
{
    // Carries qop, opaque and algorithm, so the header has its optional parts too and ends with
    // the algorithm.
    const char *challenge = "Digest realm=\"r\", nonce=\"n\", qop=auth, opaque=\"o\", algorithm=MD5";
    char full[400];
    // Null credentials count as empty text and are sent as username="", so they are not an error
    // like a null uri.
    ASSERT_EQ(SimpleHTTPAuth_BuildDigestEx(nullptr, nullptr, "GET", "/", challenge, 1, "c", full, sizeof full), 0);
    EXPECT_NE(strstr(full, "username=\"\""), nullptr);
    size_t length = strlen(full);
    // Every area that is too small, also one that cuts the last parameter.
    for (size_t size : {(size_t)1, (size_t)20, length - 10, length}) {
        SCOPED_TRACE(size);
        // The area has exactly the size that is passed. The 'x' filling shows that the terminator
        // at the front was written by the call, which works even with a size of 1.
        std::vector<char> out(size, 'x');
        EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx(nullptr, nullptr, "GET", "/", challenge, 1, "c", out.data(), size),
                  -6);
        EXPECT_EQ(out[0], '\0');
    }
    // The other side of the limit: "length" bytes were refused just because the terminator did not
    // fit, and one more is enough.
    std::vector<char> exact(length + 1);
    EXPECT_EQ(SimpleHTTPAuth_BuildDigestEx(nullptr, nullptr, "GET", "/", challenge, 1, "c", exact.data(),
                                           exact.size()),
              0);
    EXPECT_STREQ(exact.data(), full);
}

// ---- helpers ----------------------------------------------------------------

TEST(SimpleHTTPAuth, DigestParamFindsWholeNamesAndValues)
{
    // 0 means the name was found, even with an empty value; -1 means it was not found or its quote
    // is never closed. In the -1 rows the output is emptied.
    struct Row {
        const char *challenge, *name;
        int expected;
        const char *value;
    };
    // A name must match as a whole, so "nonce" is not found inside "cnonce" and "realm" not in
    // "realmx". Quotes protect a comma, as in "a, b", while an unquoted value ends at a comma or
    // line break, which is why the unquoted list auth,auth-int gives just "auth".
    const Row rows[] = {
        {"cnonce=\"abc\", nonce=\"xyz\"", "nonce", 0, "xyz"},
        {"cnonce=\"abc\"", "nonce", -1, ""},
        {"realm=\"a, b\", nonce=x", "realm", 0, "a, b"},
        {"qop=auth,auth-int, nonce=x", "qop", 0, "auth"},
        {"realm = \"spaced\"", "realm", 0, "spaced"},
        {"realmx=\"no\", realm=\"yes\"", "realm", 0, "yes"},
        {"nonce", "nonce", -1, ""},
        {"nonce x=1", "nonce", -1, ""},
        {"realm=\"open", "realm", -1, ""},
        {"nonce=abc\r\nnext", "nonce", 0, "abc"},
        {"nonce=", "nonce", 0, ""},
        {"opaque=\"\"", "opaque", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.challenge);
        char out[64] = "stale";
        EXPECT_EQ(SimpleHTTPAuth_DigestParam(row.challenge, row.name, out, sizeof out), row.expected);
        EXPECT_STREQ(out, row.value);
    }
    char small[4];
    // A value that does not fit is cut and still answered with 0: four bytes hold "abc" and the
    // terminator. A caller that needs the whole value has to notice the cut itself; the digest
    // builder answers -3 for values that are too long.
    EXPECT_EQ(SimpleHTTPAuth_DigestParam("nonce=\"abcdef\"", "nonce", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(SimpleHTTPAuth_DigestParam(nullptr, "nonce", small, sizeof small), -1);
    EXPECT_EQ(SimpleHTTPAuth_DigestParam("nonce=1", nullptr, small, sizeof small), -1);
    // A null output area is refused even though the parameter is there.
    EXPECT_EQ(SimpleHTTPAuth_DigestParam("nonce=1", "nonce", nullptr, 4), -1);
}

TEST(SimpleHTTPAuth, Md5HexOfTexts)
{
    // 32 hex digits and the terminator. The function takes no size, so the caller has to provide
    // at least these 33 bytes.
    char out[33] = "stale";
    SimpleHTTPAuth_MD5Hex("", out);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    SimpleHTTPAuth_MD5Hex("abc", out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // Null gives an empty text, not the digest of an empty text, so the two cases can be told
    // apart.
    SimpleHTTPAuth_MD5Hex(nullptr, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
