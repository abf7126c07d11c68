// The key record tests' peers: the Python reader, openssl and a log capture.

#include "tests/peers/key_Peers.h"

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Filled by the capture sink and read by the log functions below. KeyPeer_LogLines hands out a
// reference to it, so starting or stopping a capture also empties what a test still holds.
std::vector<std::string> s_Lines;

// Joins level, tag and text with single spaces, with "-" for a record without a tag;
// KeyPeer_Logged expects lines in exactly this form.
void Capture_Write(VLog_Sink *, const VLog_Record *r)
{
    s_Lines.push_back(std::string(VLog_LevelString(r->level)) + " " + (r->tag ? r->tag : "-") + " " +
                      r->text);
}

VLog_Sink s_Capture = {
    .name = "key-capture",
    .minimumLevel = VLOG_TRC,
    .write = Capture_Write,
    .flush = nullptr,
    .next = nullptr,
};

}  // namespace

// The requests stay the caller's. A short program puts tests/peers on Python's module path,
// imports the module and calls its main(), with the dumped array as input.
json_t *KeyPeer_RunModule(const char *module, json_t *requests)
{
    char *text = json_dumps(requests, JSON_COMPACT);
    std::string input = text ? text : "[]";
    Jansson_config_free(text);
    std::string program = std::string("import sys\nsys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n") +
                          "import " + module + "\n" + module + ".main()\n";
    int code = -1;
    std::string out = Test_RunPython(program, input, &code);
    json_error_t error;
    json_t *answers = json_loads(out.c_str(), 0, &error);
    // Output that is not JSON leaves answers NULL, which json_is_array rejects and json_decref
    // accepts, so one branch handles every failure.
    if (code != 0 || !json_is_array(answers)) {
        ADD_FAILURE() << module << ".py failed (" << code << "): " << out;
        json_decref(answers);
        return nullptr;
    }
    return answers;
}

json_t *KeyPeer_Run(json_t *requests)
{
    return KeyPeer_RunModule("key_records", requests);
}

// Does not return NULL: after a failed run or an empty answer array it gives an empty object, so
// the field readers below can be used without a check.
json_t *KeyPeer_Ask(json_t *request)
{
    json_t *requests = json_array();
    json_array_append_new(requests, request);
    json_t *answers = KeyPeer_Run(requests);
    json_decref(requests);
    if (!answers)
        return json_object();
    // The array only lends its element, so a reference is taken before the array is released.
    json_t *answer = json_incref(json_array_get(answers, 0));
    json_decref(answers);
    if (!answer)
        return json_object();
    if (json_object_get(answer, "error"))
        ADD_FAILURE() << "key_records.py: " << KeyPeer_String(answer, "error");
    return answer;
}

// A field that is not a string reads as "", the same as a missing one.
std::string KeyPeer_String(json_t *answer, const char *field)
{
    const char *s = json_string_value(json_object_get(answer, field));
    return s ? s : "";
}

// A field that is not an integer also gives -1, so a real -1 cannot be told from a missing field.
long long KeyPeer_Int(json_t *answer, const char *field)
{
    json_t *v = json_object_get(answer, field);
    return json_is_integer(v) ? (long long)json_integer_value(v) : -1;
}

bool KeyPeer_Bool(json_t *answer, const char *field)
{
    return json_is_true(json_object_get(answer, field));
}

bool KeyPeer_HaveOpenssl(void)
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// The arguments go to the shell as they are, so the caller quotes what needs it. Both output
// streams go to openssl.log in the working directory, which each call overwrites.
bool KeyPeer_Openssl(const std::string &args)
{
    std::string cmd = "openssl " + args + " >openssl.log 2>&1";
    int status = std::system(cmd.c_str());
    if (status != 0)
        ADD_FAILURE() << cmd << "\n" << Test_ReadFile("openssl.log");
    return status == 0;
}

void KeyPeer_CaptureLog(void)
{
    // The logger is shut down first so that it starts afresh with this sink added. Clearing last
    // drops lines from an earlier capture and from the start itself.
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&s_Capture);
    s_Lines.clear();
}

void KeyPeer_StopLog(void)
{
    // Shutting down before clearing means that a line logged on the way out is forgotten too.
    VLog_Shutdown();
    s_Lines.clear();
}

const std::vector<std::string> &KeyPeer_LogLines(void)
{
    return s_Lines;
}

// Compares whole lines; to look for a part of one, search the text of KeyPeer_LogText.
bool KeyPeer_Logged(const std::string &line)
{
    for (const std::string &l : s_Lines)
        if (l == line)
            return true;
    return false;
}

std::string KeyPeer_LogText(void)
{
    std::string out;
    for (const std::string &l : s_Lines)
        out += l + "\n";
    return out;
}
