// HWFS_GUI: a line-by-line text shell over a mounted settings file system,
// for looking into an image by hand; nothing in the program runs it.
//
// One line is one command, its words split at spaces, double quotes grouping
// words: "format"; "ls" (shows nothing); "cd" [path | ".."]; "mkdir" name;
// "open" name mode (one file at a time: an open file is closed first);
// "write" text; "read" count (at most the size, logged as hex); "seek" count;
// "fill" byte count; "delete"; "close"; "free" (logs the number of free
// blocks); "q", "quit", "exit" leave. "offset", "size", "block", "file" and
// "directory" do nothing. Paths are taken from the root, as the file system
// takes every path. Output and failures go to the log under the tag "HWFS":
// "error: %s" with the error text (ERR), "Unknown command \"%s\"" (WRN).
#pragma once

struct HWFS;

struct HWFS_GUI {
    HWFS *fs;
    int directory;  // the handle of the current directory
    int file;       // the handle of the open file, -1 none
};

// Opens "/" as the current directory. Returns 0; -1 (code 19) when it does
// not open.
int HWFS_NewGUI(HWFS_GUI *gui, HWFS *fs);

// Closes the shell's handles. Safe twice.
void HWFS_GUI_Dispose(HWFS_GUI *gui);

// Runs one line. Returns 0 done (an empty line too); 1 leave; -1 the command
// failed or is unknown (logged).
int HWFS_GUI_RunCommand(HWFS_GUI *gui, const char *line);
