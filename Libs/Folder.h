// Folder: path resolution and folder operations of the data volume.
//
// Every path a module hands the file and folder operations is resolved by
// Folder_GetFullPath first: relative paths stay relative to the working
// directory (the data volume, in which the process runs) and absolute paths
// stay absolute (a module that names one of the unit's own absolute paths
// resolves it with Platform_Path first). Runs of "/" collapse into one.
//
// Folder_GetFullPath answers in one shared 1024-byte buffer, valid until the
// next call of any operation of this module or of File: a caller copies a
// resolved path before it resolves another. The operations here copy their
// arguments away before they resolve, so passing the shared buffer itself as
// an argument is safe. A path too long for the buffer (over 1023 characters)
// is cut by Folder_GetFullPath; every other operation refuses it instead,
// because the cut path would name a different file.
//
// Listings walk a folder in directory order, "." and ".." included:
//     FolderListing l;
//     if (Folder_Open(&l, "alarms") == 0) {
//         while (Folder_HasNext(&l)) {
//             FolderItem item;
//             if (Folder_ReadItem(&l, &item) == 0) { ... }
//             Folder_Next(&l);
//         }
//     }
//     Folder_Close(&l);
// One thread; nothing here is re-entrant. Failures are logged at ERR under
// the tag "Folder".
#pragma once

#include <dirent.h>

#include <cstdint>

// An open folder iteration.
struct FolderListing {
    char path[4096];       // the resolved folder path
    DIR *dir;              // none when closed
    struct dirent *entry;  // the current entry, none after the last one
};

// One entry read from a listing.
struct FolderItem {
    char path[4096];       // "<listing path>/<name>"
    char name[256];
    char extension[256];   // the text after the last "." of the name, "" when none
    uint8_t isFile;        // from stat (links are followed)
    uint8_t isDirectory;
};

// ---- paths ------------------------------------------------------------------

// Copies path into the shared 1024-byte buffer (cut to 1023 characters) and
// collapses every run of "/" into one. The path may itself lie in the shared
// buffer. Returns the buffer; none returns the buffer as it is.
const char *Folder_GetFullPath(const char *path);

// Collapses runs of "/" in the shared path buffer.
void Folder_RemoveDoubleSlashes(void);

// ---- creating and testing -------------------------------------------------------

// Creates the folder and every missing parent (split at "/" and at "\"),
// mode 0777. Returns 0 created; 1 already there (as a folder); -1 a mkdir
// failed (logged "mkdir(%s) failed: %i"), the path names an existing file,
// or there is no path, or it is empty or longer than 1023 characters.
int Folder_Create(const char *path);

// Resolves the path and runs Folder_Create on each folder along it, ignoring
// their results. Returns 0; -1 for no path or an empty resolved path.
int Folder_CreateRecursive(const char *path);

// 1 when the path opens as a folder, else 0.
int Folder_Exists(const char *path);

// 1 when the folder holds nothing but "." and ".." (also when it cannot be
// opened), else 0.
int Folder_isEmpty(const char *path);

// ---- moving, removing and copying ---------------------------------------------

// Renames a folder; the paths are taken as given (not resolved).
// Returns 0, or -1 when the rename fails or a path is missing.
int Folder_Move(const char *from, const char *to);
int Folder_Rename(const char *from, const char *to);

// Removes every file and subfolder inside the folder and keeps the folder.
// A link inside it is removed itself, never followed. Stops at the first
// failure. Returns 0 (also when the folder does not open); -1 a subfolder
// could not be removed; -2 a file could not be removed.
int Folder_RemoveAll(const char *path);

// Folder_RemoveAll, then removes the folder itself. Returns 0; -1 the contents
// could not be removed (logged); -2 the folder itself could not be removed.
int Folder_Remove(const char *path);

// Creates the destination folder, then copies every entry into it: files with
// File_Copy, subfolders by creating them and copying them recursively (other
// kinds of entries, such as pipes, are skipped: opening one could block).
// Stops at the first failure, leaving what was copied so far.
// Returns 0; -1 a subfolder of the destination already existed or could not
// be created (also when the destination itself cannot be created); -2 a
// recursive copy failed; -3 a file copy failed; -4 the source is not a folder
// that opens (nothing is created then).
int Folder_Copy(const char *from, const char *to);

// ---- listing ----------------------------------------------------------------

// Opens the resolved folder and reads its first entry. The listing is usable
// with Folder_HasNext and Folder_Close afterwards whatever the result.
// Returns 0; -1 for no listing, no path, an empty path, a path of 4096 or more
// characters (or one too long to resolve, over 1023), or a folder that does
// not open.
int Folder_Open(FolderListing *listing, const char *path);

// 1 while the listing has a current entry, else 0.
int Folder_HasNext(const FolderListing *listing);

// Fills the item from the current entry. Returns 0; -1 no current entry, a
// path or name too long for the item, or stat failed.
int Folder_ReadItem(const FolderListing *listing, FolderItem *item);

// Moves to the next entry; after the last one Folder_HasNext answers 0.
void Folder_Next(FolderListing *listing);

// Closes the listing; none and a closed listing are ignored.
void Folder_Close(FolderListing *listing);
