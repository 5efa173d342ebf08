#pragma once
// The volume file system: "/.vol/<device>/<file id>" names a file by the device number
// of its volume and its file id (inode number), whatever its path. The device number is
// the volume's BSD major number shifted left by 24 bits or-ed with its minor number, as
// a signed 32-bit decimal.
//
// volfs_open opens any other path exactly as open(2) does. A volume path goes through the
// volume file opener: by default it finds the mounted file system of that device and
// opens the file by a handle built from the file id (open_by_handle_at), which needs
// CAP_DAC_READ_SEARCH and a file system whose handles are a 32-bit inode and a
// generation (ext2/3/4); elsewhere it fails with EPERM or EOPNOTSUPP. Returns a
// descriptor or -1 with errno set (ENOENT for a malformed volume path or an unknown
// device). Any thread may call.

extern "C" int volfs_open(const char* path, int flags);
