// VLog_Sink_Stdout: formats each record and prints it with a CR LF line end.

#include "Libs/VLog/VLog_Sink_Stdout.h"

#include <cstdio>
#include <cstring>

namespace {

char s_Line[1152];

void Stdout_Write(VLog_Sink *, const VLog_Record *record)
{
    if (!record)
        return;
    const char *text;
    size_t len;
    if (!record->tag && record->text) {
        text = record->text;
        len = strlen(text);
    } else {
        len = (size_t)VLog_FormatLine(record, s_Line, sizeof s_Line);
        text = s_Line;
    }
    fwrite(text, 1, len, stdout);
    if (len < 2 || text[len - 2] != '\r' || text[len - 1] != '\n')
        fputs("\r\n", stdout);
}

}  // namespace

VLog_Sink g_VLog_Sink_Stdout = {
    .name = "stdout",
    .minimumLevel = VLOG_TRC,
    .write = Stdout_Write,  // prints the line
    .flush = nullptr,       // standard I/O flushes on its own
    .next = nullptr,
};

void VLog_Sink_Stdout_Initialize(int minimumLevel)
{
    g_VLog_Sink_Stdout.minimumLevel = minimumLevel;
    VLog_AddSink(&g_VLog_Sink_Stdout);
}
