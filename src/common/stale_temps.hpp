// Temporary files that killed atomic writes left behind.
//
// An atomic replacement writes "<dir>/.<name>.tmp-<12 hex digits>" and renames it over the
// target; a process killed in between leaves the temporary file for good. Every writer holds
// an exclusive advisory lock (flock) on its temporary file from just after creating it until
// it has written and synced it, so a temporary file that is unlocked and has not been
// modified for kStaleTempSeconds belongs to a write that can no longer finish: removing it
// loses nothing. The age covers the moments before the lock is taken and after it is
// released (just before the rename).
#pragma once

#include <string>
#include <string_view>

namespace tovik::fs {

inline constexpr long kStaleTempSeconds = 60;

// True for a name shaped like an atomic write's temporary file.
bool is_temp_name(std::string_view name);

// Removes the stale temporary files of `dir` ("" for the current directory). Runs at most
// once per directory every kStaleTempSeconds in a process (the first write into a directory
// always runs it), so frequent saves do not list a large directory each time. Silent:
// anything it cannot check or remove is left alone. Safe on any thread.
void remove_stale_temps(const std::string& dir);

}  // namespace tovik::fs
