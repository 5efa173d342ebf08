#!/usr/bin/env bash
# keep_newest_folders <folder> <count>: removes every sub-folder of <folder> but the last
# <count> in byte order of their names (names that begin with a UTC time stamp sort oldest
# first). Names travel NUL-separated: the folder is below the build folder, whose path may hold
# spaces or newlines, and a name split there would make rm remove another folder, as root.
keep_newest_folders() {
  local folder=$1 count=$2
  find "$folder" -mindepth 1 -maxdepth 1 -type d -print0 | LC_ALL=C sort -z |
    head -z -n "-$count" | xargs -0 -r rm -rf --
}
