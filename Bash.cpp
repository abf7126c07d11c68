// Bash: the remote shell session, a sub-session of the core session that runs
// an owner's command and answers with its standard output.

#include "Bash.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"

namespace {

const char s_Tag[] = "Bash";

#define BASH_LOG(level, ...)                                                  \
    do {                                                                      \
        if (VLog_ShouldLog(level, s_Tag))                                     \
            VLog_Write(level, s_Tag, __FILE__, __LINE__, __VA_ARGS__);        \
    } while (0)

// Output is read in lines of at most this many characters.
constexpr size_t kLineChars = 255;
constexpr size_t kInitialRoom = 1024;

// The one holder of the spawned session, allocated once.
struct BashHolder {
    wComSession *session;
};

BashHolder *s_Holder = nullptr;

// One line of output (at most kLineChars characters, the line feed included
// when it fits). Returns its length; 0 at the end of the output.
size_t ReadLine(FILE *pipe, char *line)
{
    size_t n = 0;
    while (n < kLineChars) {
        const int c = std::fgetc(pipe);
        if (c == EOF)
            break;
        line[n++] = (char)c;
        if (c == '\n')
            break;
    }
    return n;
}

// Length of the valid UTF-8 sequence at text[i] (within n bytes), or 0.
size_t Utf8SequenceAt(const unsigned char *text, size_t i, size_t n)
{
    const unsigned char b = text[i];
    if (b < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (n - i < length || text[i + 1] < low || text[i + 1] > high)
        return 0;
    for (size_t k = 2; k < length; k++)
        if (text[i + k] < 0x80 || text[i + k] > 0xBF)
            return 0;
    return length;
}

// A JSON string holds only valid UTF-8: a command that prints other bytes
// still gets its output back, with '?' for each byte that cannot be carried.
void MakeValidUtf8(char *text, size_t n)
{
    auto *bytes = (unsigned char *)text;
    for (size_t i = 0; i < n;) {
        const size_t length = Utf8SequenceAt(bytes, i, n);
        if (length == 0)
            bytes[i++] = '?';
        else
            i += length;
    }
}

json_t *ErrorReply(const char *text)
{
    return json_pack("{s:s}", "error", text);
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

int Bash_Init(void)
{
    if (s_Holder && s_Holder->session)
        return 1;
    if (!s_Holder) {
        s_Holder = (BashHolder *)WAllocator_Calloc(sizeof(BashHolder));
        if (!s_Holder)
            return -1;
    }
    ComValue name;
    ComValue_Clear(&name);
    const ComValue *parsed = ComValue_QuickParse(Bash_CHANNEL);
    if (parsed)
        name = *parsed;
    wComSession *session = nullptr;
    const int r = VeskCore_SpawnSession(&name, Bash_SESSION_TYPE, &session);
    if (r != 0 || !session) {
        BASH_LOG(VLOG_WRN, "Bash_Init: VeskCore_SpawnSession failed: %i", r);
        return 0;
    }
    session->upper.user = s_Holder;
    session->upper.NextMessage = nullptr;
    session->upper.MessageReceived = nullptr;
    session->upper.JSONMessageReceived = Bash_MessageReceived;
    s_Holder->session = session;
    return 0;
}

void Bash_Dispose(void)
{
    // The session belongs to the core session and ends with it; only the
    // pointer is forgotten, so that a later Bash_Init spawns afresh.
    if (s_Holder)
        s_Holder->session = nullptr;
}

// ---- running ----------------------------------------------------------------

char *Bash_Run(const char *command)
{
    if (!command)
        return nullptr;
    FILE *pipe = popen(command, "r");
    if (!pipe) {
        BASH_LOG(VLOG_ERR, "Bash_Run: popen failed");
        return nullptr;
    }
    size_t room = kInitialRoom;
    size_t used = 0;
    char *text = (char *)WAllocator_Alloc(room);
    if (!text) {
        (void)pclose(pipe);
        return nullptr;
    }
    text[0] = '\0';
    char line[kLineChars + 1];
    size_t n;
    while ((n = ReadLine(pipe, line)) > 0) {
        while (used + n + 1 > room) {
            void *block = text;
            if (WAllocator_Realloc(&block, used + 1, room * 2) != 0) {
                WAllocator_Free(block);
                (void)pclose(pipe);
                return nullptr;
            }
            text = (char *)block;
            room *= 2;
        }
        std::memcpy(text + used, line, n);
        used += n;
        text[used] = '\0';
    }
    (void)pclose(pipe);
    MakeValidUtf8(text, used);
    return text;
}

// ---- the session --------------------------------------------------------------

int Bash_MessageReceived(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    if (!message)
        return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
        ComMessage_Print("Bash: Received message not decrypted!", message);
        return -1;
    }
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    const char *method = message->method.value.string;
    if (std::strcmp(method, "status") == 0) {
        if (reply)
            *reply = json_pack("{s:s}", "status", "ok");
        return 1;
    }
    if (std::strcmp(method, "run") != 0)
        return 0;
    if (OwnerTrust_AuthorizeMessage(message, 1) != 1)
        return -403;
    json_t *cmd = json_is_object(body) ? json_object_get(body, "cmd") : nullptr;
    if (!json_is_string(cmd)) {
        if (reply)
            *reply = ErrorReply("Missing 'cmd' parameter");
        return 1;
    }
    char *output = Bash_Run(json_string_value(cmd));
    if (!output) {
        if (reply)
            *reply = ErrorReply("Failed to run command");
        return 1;
    }
    if (reply)
        *reply = json_pack("{s:s,s:s}", "status", "ok", "output", output);
    WAllocator_Free(output);
    return 0;
}
