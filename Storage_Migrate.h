// Storage_Migrate: moves the unit's identity files off the data card.
//
// Older units kept the wrap key, the key and certificate files and the
// ownership record on the data card ("/mnt/Vesk"); the current layout keeps
// them in the root file system, which the operating system's upgrade keeps:
// "/etc/wrap.key", "/etc/vesk/certs" and "/etc/vesk". Storage_Migrate_Run is
// the first step of the controller's initialisation. It copies only what the
// new place lacks, never overwrites or removes anything, forces the copies to
// the medium and makes sure the upgrade's keep list "/etc/sysupgrade.conf"
// names "/etc/vesk/" and "/etc/wrap.key". Running it again is harmless, and a
// copy that failed is tried again at the next start.
//
// Every path handed to these operations is a path of the unit: absolute ones
// are resolved with Platform_Path, so a test or a local run keeps the whole
// layout under its own root. A copy is written beside its destination under a
// scratch name ending ".part" and renamed into place only once complete, so an
// interrupted copy never leaves a torn destination that a later start would
// take as present. Messages go under the tag "Storage". One thread; nothing
// here allocates through WAllocator.
#pragma once

// ---- the migration -----------------------------------------------------------------

// Creates "/etc/vesk/certs", copies the card's wrap key (named by the device
// id, which needs eth0's MAC), certificate folder (only while the device's
// ".private" file is absent here) and ownership files ("owner.trust", ".bak",
// ".tmp") where they are absent, syncs the folders and completes the keep
// list. Failures are logged and skip only the steps that depend on them.
// Returns 0.
int Storage_Migrate_Run(void);

// ---- steps -------------------------------------------------------------------------

// Returns 1 when the path names an existing regular file (links followed),
// else 0 (also for no path).
int Migrate_FileExists(const char *path);

// Copies source to destination when the destination is not a regular file
// and the source is one. A failed copy is logged at ERR "migrate: copy %s ->
// %s FAILED (SD copy left in place, will retry next start)".
// Returns 0 copied; 1 nothing to do (the destination exists or the source does
// not); else the Migrate_CopyFile failure.
int Migrate_CopyIfAbsent(const char *source, const char *destination);

// Copies a file in pieces of 1024 bytes into a scratch file beside the
// destination (destination + ".part", created write-only, truncated, mode
// 0600), forces it to the medium and renames it over the destination. On any
// failure the scratch file is removed and the destination is left as it was.
// Returns 0; -1 the source does not open ("migrate: open %s failed
// errno=%d"); -2 the destination cannot be created ("migrate: create %s failed
// errno=%d", also when the scratch file cannot be renamed into place); -3
// reading failed ("migrate: read %s failed errno=%d"); -4 writing failed
// ("migrate: write %s failed errno=%d"); -5 forcing it to the medium failed
// ("migrate: fsync %s failed errno=%d"); all logged at ERR.
int Migrate_CopyFile(const char *source, const char *destination);

// Forces a folder to the medium, so that new entries in it survive a power
// loss. Failures are logged at WRN ("migrate: fsync dir %s: open failed
// errno=%d", "migrate: fsync dir %s failed errno=%d").
// Returns 0; -1 the folder does not open; -2 the sync failed.
int Migrate_SyncDir(const char *folder);

// Makes sure "/etc/sysupgrade.conf" holds the line: a line that equals it once
// its leading spaces and tabs and its trailing blanks and line ends are
// dropped counts as present. Otherwise the list is replaced whole, through a
// scratch copy ("sysupgrade.conf.tmp", mode 0644, synced, renamed over the
// list), by its old lines and the new one (with a line feed first when the
// file does not end with one), so that a cut leaves the old list or the new
// one. A link at the list's name is neither read nor followed: the list made
// in its place holds the line alone.
// Returns 0 present or added; -1 the scratch copy cannot be made
// ("migrate: open %s for append failed errno=%d", ERR); -2 the list could not
// be written, is larger than 64 KiB, or the line is longer than 598
// characters ("migrate: append to %s failed errno=%d", ERR).
int Migrate_EnsureConfLine(const char *line);
