// Args: the command line as a list of name and value pairs.
#include "Libs/Args.h"

#include "Libs/WAllocator.h"

#include <cstring>

// Holds the program's arguments as name and value entries in one global list. Args_Init empties
// the list, stores the program path under "app_path" and then splits each argument into an entry;
// lookups scan from the front, so the first entry of a name wins. Returned pointers lead into the
// entries and end with Args_Dispose or the next Args_Init.
Args g_Args;

// Builds one entry block from a name and a value of the given lengths; the
// lengths let Args_Init split an argument without writing into it.
static int Args_AddRange(const char *name, size_t nameLength, const char *value, size_t valueLength)
{
    // Entry and both texts share one block, so a single free releases them. "port=80" needs 4 + 1
    // + 2 + 1 = 8 bytes after the entry.
    size_t size = sizeof(ArgsEntry) + nameLength + 1 + valueLength + 1;
    auto *entry = static_cast<ArgsEntry *>(WAllocator_Alloc(size));
    if (!entry)
        return -1;
    char *texts = reinterpret_cast<char *>(entry + 1);
    memcpy(texts, name, nameLength);
    texts[nameLength] = '\0';
    char *valueText = texts + nameLength + 1;
    memcpy(valueText, value, valueLength);
    valueText[valueLength] = '\0';
    entry->name = texts;
    entry->value = valueText;
    if (LinkedList_AddLast(&g_Args.list, entry) != 0) {
        WAllocator_Free(entry);
        return -1;
    }
    return 0;
}

int Args_Add(const char *name, const char *value)
{
    if (!name)
        return -2;
    if (!value)
        value = "";
    return Args_AddRange(name, strlen(name), value, strlen(value));
}

int Args_Init(int argc, char **argv)
{
    Args_Dispose();
    const char *appPath = (argc > 0 && argv && argv[0]) ? argv[0] : "./VeskController";
    // Added first, so an argument that is also named app_path cannot hide it.
    if (Args_Add("app_path", appPath) != 0)
        return -1;
    for (int i = 0; argv && i < argc; i++) {
        const char *argument = argv[i];
        if (!argument)
            continue;
        // An equals sign anywhere beats a colon: "a:b=c" gives the name "a:b", while "a:b" alone
        // gives "a" with the value "b".
        const char *separator = strchr(argument, '=');
        if (!separator)
            separator = strchr(argument, ':');
        int result;
        if (separator) {
            result = Args_AddRange(argument, (size_t)(separator - argument), separator + 1,
                                   strlen(separator + 1));
        } else {
            result = Args_AddRange(argument, strlen(argument), "", 0);
        }
        if (result != 0)
            return -1;
    }
    return 0;
}

void Args_Dispose(void)
{
    while (g_Args.list.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&g_Args.list));
    LinkedList_Dispose(&g_Args.list);
}

const ArgsEntry *Args_Get(const char *name)
{
    if (!name)
        return nullptr;
    for (LinkedListNode *node = g_Args.list.first; node; node = node->next) {
        auto *entry = static_cast<const ArgsEntry *>(node->item);
        if (strcmp(entry->name, name) == 0)
            return entry;
    }
    return nullptr;
}

// An argument given without a value also reads as empty; Args_Exist tells it from a missing one.
const char *Args_Read(const char *name)
{
    const ArgsEntry *entry = Args_Get(name);
    return entry ? entry->value : g_Args.empty;
}

int Args_Exist(const char *name)
{
    return Args_Get(name) ? 1 : 0;
}
