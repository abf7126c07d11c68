// TextCase: ASCII case plus the two-byte UTF-8 letters Å, Ä and Ö.

#include "Libs/TextCase.h"

namespace {

constexpr unsigned char kLead = 0xC3;

// Second bytes of the table's letters: upper case and the matching lower case.
struct CasePair {
    unsigned char upper;
    unsigned char lower;
};
constexpr CasePair kPairs[] = {
    {0x85, 0xA5},  // Å å
    {0x84, 0xA4},  // Ä ä
    {0x96, 0xB6},  // Ö ö
};

// The locale is not consulted so that a setlocale elsewhere cannot change
// what the program's texts compare equal to.
int MapChar(char *position, int *counter, bool toUpper)
{
    if (!position || *position == '\0')
        return 0;
    unsigned char *p = reinterpret_cast<unsigned char *>(position);
    if (p[0] == kLead) {
        // p[1] is readable: p[0] is not the terminator.
        for (const CasePair &pair : kPairs) {
            unsigned char from = toUpper ? pair.lower : pair.upper;
            unsigned char to = toUpper ? pair.upper : pair.lower;
            if (p[1] == from) {
                p[1] = to;
                if (counter)
                    (*counter)++;
                return 2;
            }
            if (p[1] == to)
                return 2;
        }
        return 1;
    }
    if (toUpper && p[0] >= 'a' && p[0] <= 'z') {
        p[0] = static_cast<unsigned char>(p[0] - 'a' + 'A');
        if (counter)
            (*counter)++;
    } else if (!toUpper && p[0] >= 'A' && p[0] <= 'Z') {
        p[0] = static_cast<unsigned char>(p[0] - 'A' + 'a');
        if (counter)
            (*counter)++;
    }
    return 1;
}

int MapText(char *text, bool toUpper)
{
    if (!text)
        return 0;
    int changed = 0;
    char *p = text;
    int step;
    while ((step = MapChar(p, &changed, toUpper)) > 0)
        p += step;
    return changed;
}

}  // namespace

int caseLowerLookupChar(char *position, int *counter)
{
    return MapChar(position, counter, false);
}

int caseUpperLookupChar(char *position, int *counter)
{
    return MapChar(position, counter, true);
}

int toLowerCase(char *text)
{
    return MapText(text, false);
}

int toUpperCase(char *text)
{
    return MapText(text, true);
}
