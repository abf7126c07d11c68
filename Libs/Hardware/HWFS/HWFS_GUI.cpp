// HWFS_GUI: the text shell's words and commands.

#include "Libs/Hardware/HWFS/HWFS_GUI.h"

#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/VLog/VLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char s_Tag[] = "HWFS";

// Words at spaces; a double quote starts or ends a group that keeps its
// spaces (the quotes themselves go).
std::vector<std::string> Words(const char *line)
{
    std::vector<std::string> words;
    std::string word;
    // A quote sets any, so an empty pair "" still yields a word, and plain runs of spaces yield
    // none. Quotes may sit inside a word: a"b c"d becomes the one word ab cd, and an unclosed
    // quote runs to the end of the line.
    bool quoted = false, any = false;
    for (const char *p = line; *p; p++) {
        if (*p == '"') {
            quoted = !quoted;
            any = true;
        } else if (*p == ' ' && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += *p;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// Reports whatever errno holds, so call it straight after the failing step. The constant -1 lets
// commands end in "? 0 : Failed()".
int Failed(void)
{
    VLOG(VLOG_ERR, s_Tag, "error: %s", HWFS_ErrorText(errno));
    return -1;
}

uint32_t Number(const std::string &text)
{
    // Base 0 accepts 0x10 as 16 and 010 as octal 8; text that is no number gives 0.
    return (uint32_t)strtoul(text.c_str(), nullptr, 0);
}

void CloseFile(HWFS_GUI *gui)
{
    if (gui->file >= 0)
        HWFS_Close(gui->fs, gui->file);
    gui->file = -1;
}

int ChangeDirectory(HWFS_GUI *gui, const char *path)
{
    // The new directory is opened before the old one is closed, so a failed cd keeps the current
    // directory, but one spare handle is needed. Paths start at the root, whatever directory is
    // current.
    int h = HWFS_Open(gui->fs, path, "d");
    if (h < 0)
        return Failed();
    if (gui->directory >= 0 && gui->directory != h)
        HWFS_Close(gui->fs, gui->directory);
    gui->directory = h;
    return 0;
}

int Read(HWFS_GUI *gui, uint32_t count)
{
    uint32_t left = HWFS_GetSize(gui->fs, gui->file) - HWFS_GetOffset(gui->fs, gui->file);
    // Clamping to what is left keeps a huge count from allocating that much: size 100, offset 90
    // and count 64 give 10 bytes.
    std::string bytes(count < left ? count : left, '\0');
    int n = HWFS_Read(gui->fs, gui->file, bytes.data(), (uint32_t)bytes.size());
    if (n < 0)
        return Failed();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < n; i++) {
        // The cast keeps bytes of 0x80 and up from becoming negative indexes where char is signed.
        hex += digits[(uint8_t)bytes[i] >> 4];
        hex += digits[(uint8_t)bytes[i] & 15];
    }
    VLOG(VLOG_INF, s_Tag, "%s", hex.c_str());
    return 0;
}

}  // namespace

int HWFS_NewGUI(HWFS_GUI *gui, HWFS *fs)
{
    gui->fs = fs;
    gui->file = -1;
    gui->directory = HWFS_Open(fs, "/", "d");
    if (gui->directory < 0) {
        errno = HWFS_ErrRoot;
        return -1;
    }
    return 0;
}

void HWFS_GUI_Dispose(HWFS_GUI *gui)
{
    // The file system is borrowed: only the handles are closed, and the cleared pointer makes a
    // second call return here.
    if (!gui || !gui->fs)
        return;
    CloseFile(gui);
    if (gui->directory >= 0)
        HWFS_Close(gui->fs, gui->directory);
    gui->directory = -1;
    gui->fs = nullptr;
}

int HWFS_GUI_RunCommand(HWFS_GUI *gui, const char *line)
{
    std::vector<std::string> w = Words(line ? line : "");
    if (w.empty())
        return 0;
    const std::string &c = w[0];
    auto need = [&](size_t n) {
        // w[0] is the command itself, so n arguments need n + 1 words; "open /a" has two and fails
        // need(2).
        if (w.size() > n)
            return true;
        errno = HWFS_ErrOperation;
        return false;
    };
    if (c == "q" || c == "quit" || c == "exit")
        return 1;
    if (c == "ls" || c == "offset" || c == "size" || c == "block" || c == "file" || c == "directory")
        return 0;
    if (c == "format") {
        CloseFile(gui);
        gui->directory = -1;  // formatting closes every handle
        if (HWFS_Format(gui->fs) != 0)
            return Failed();
        return ChangeDirectory(gui, "/");
    }
    if (c == "cd") {
        if (w.size() < 2)
            return ChangeDirectory(gui, "/");
        // The parent path lies in a shared buffer that later calls overwrite, so it is copied into
        // a string first.
        std::string path = w[1] == ".." ? HWFS_GetParentPath(gui->fs, gui->directory) : w[1];
        return ChangeDirectory(gui, path.c_str());
    }
    if (c == "mkdir")
        return need(1) && HWFS_MakeDir(gui->fs, w[1].c_str()) == 0 ? 0 : Failed();
    if (c == "open") {
        if (!need(2))
            return Failed();
        // Closing comes after the argument check but before the open, so a failed open leaves no
        // file selected.
        CloseFile(gui);
        gui->file = HWFS_Open(gui->fs, w[1].c_str(), w[2].c_str());
        return gui->file >= 0 ? 0 : Failed();
    }
    if (c == "write")
        return need(1) && HWFS_Write(gui->fs, gui->file, w[1].data(), (uint32_t)w[1].size()) == 0 ? 0 : Failed();
    if (c == "read")
        return need(1) ? Read(gui, Number(w[1])) : Failed();
    if (c == "seek")
        return need(1) && HWFS_Seek(gui->fs, gui->file, Number(w[1])) == 0 ? 0 : Failed();
    if (c == "fill")
        return need(2) && HWFS_Fill(gui->fs, gui->file, (uint8_t)Number(w[1]), Number(w[2])) == 0 ? 0 : Failed();
    if (c == "delete") {
        int r = HWFS_Delete(gui->fs, gui->file);
        // Deleting already closed the handle; keeping its number could hit a later open that
        // reuses it.
        if (r == 0)
            gui->file = -1;
        return r == 0 ? 0 : Failed();
    }
    if (c == "close") {
        CloseFile(gui);
        return 0;
    }
    if (c == "free") {
        VLOG(VLOG_INF, s_Tag, "%u", HardwareMemory_CountFreeBlocks(gui->fs->memory));
        return 0;
    }
    VLOG(VLOG_WRN, s_Tag, "Unknown command \"%s\"", c.c_str());
    return -1;
}
