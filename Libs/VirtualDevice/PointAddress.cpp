// PointAddress: splitting point addresses and stored connection texts.

#include "Libs/VirtualDevice/PointAddress.h"

#include <cstring>

int PointAddress_Split(const char *address, uuid *device, const char **pointName)
{
    if (!address)
        return -1;
    const char *dot = std::strchr(address, '.');
    if (!dot)
        return -4;
    // The whole part before the dot is the uuid: "<uuid>x.name" names no
    // device.
    if (dot - address != 36)
        return -5;
    char text[37];
    std::memcpy(text, address, 36);
    text[36] = '\0';
    uuid id;
    if (!uuid_Validate(text) || uuid_Parse(&id, text) != 0)
        return -5;
    if (device)
        uuid_Copy(device, &id);
    if (pointName)
        *pointName = dot + 1;
    return 0;
}

int PointAddress_SplitConnection(const char *text, std::string_view *pointName, const char **address)
{
    if (!text)
        return -1;
    const char *mark = std::strchr(text, '>');
    if (!mark)
        return -1;
    if (pointName)
        *pointName = std::string_view(text, (size_t)(mark - text));
    if (address)
        *address = mark + 1;
    return 0;
}
