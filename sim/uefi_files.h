// Simulated firmware file services, written from the published UEFI
// specification: device paths with LocateDevicePath, a load-file-2
// protocol serving a RAM disk on a device path, and a simple file system
// whose volume holds files. Each model registers its members on the
// firmware given and lives as long as the test keeps it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

// 09576e91-6d3f-11d2-8e39-00a0c969723b
extern const guid DEVICE_PATH_PROTOCOL;
// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
extern const guid LOAD_FILE2_PROTOCOL;
// 964e5b22-6459-11d2-8e39-00a0c969723b
extern const guid SIMPLE_FILE_SYSTEM_PROTOCOL;
// 09576e92-6d3f-11d2-8e39-00a0c969723b
extern const guid FILE_INFO_ID;
// 5568e427-68fc-4f3d-ac74-ca555231cc68
extern const guid INITRD_MEDIA_VENDOR;

inline constexpr u64 DEVICE_ERROR = ERR | 7;

// A media/vendor node (type 4, sub-type 3) with vendor, then the end node.
std::vector<u8> vendor_media_path(const guid& vendor);

// LocateDevicePath over the device-path protocols of the handles: of the
// handles that also carry the protocol asked for, the one whose path is
// the longest whole-node prefix of the path given; the caller's pointer is
// moved past the matched nodes.
class device_paths {
public:
    explicit device_paths(firmware& fw);
    // Installs path as handle's device-path protocol (a new handle when 0).
    u64 add(u64 handle, const std::vector<u8>& path);
    // Every path LocateDevicePath was given, up to and including its end node.
    std::vector<std::vector<u8>> asked;

private:
    firmware& fw;
    std::map<u64, std::vector<u8>> paths;
};

// The load-file-2 protocol on its own handle with a device path.
class load_file2_device {
public:
    load_file2_device(firmware& fw, device_paths& paths, std::vector<u8> data,
                      const std::vector<u8>& path = vendor_media_path(INITRD_MEDIA_VENDOR));
    std::vector<u8> data;
    // What a call without a buffer answers besides its size.
    u64 size_query_status = BUFFER_TOO_SMALL;
    // Bytes appended to data after the first size query.
    std::vector<u8> growth;
    // A load that claims this many bytes more than it copied (a firmware
    // bug): the copy stays inside the buffer, the reported size does not.
    u64 overstated_by = 0;

    struct request {
        std::vector<u8> file_path; // nodes from FilePath up to its end node
        u64 boot_policy;
        u64 size_in;
        bool buffer;
    };
    std::vector<request> requests;
    u64 handle = 0, protocol = 0;

private:
    firmware& fw;
};

struct sim_file {
    std::vector<u8> data;
    // FileSize in the information record; data.size() when unset.
    u64 reported_size = ~0ull;
    // Read call number (from 1, per opening) that fails with DEVICE_ERROR.
    int failing_read = 0;
    // Reads that answer this many bytes more than asked (writing no more).
    u64 overread = 0;
    // Most bytes one Read hands back (a device that serves in pieces); 0 no limit.
    u64 piece = 0;
    u64 info_status = SUCCESS;
};

// A simple file system on a handle. File names are paths below the root
// with '\' separators and no leading one ("boot\a.img").
class volume {
public:
    explicit volume(firmware& fw, u64 handle = 0);
    std::map<std::u16string, sim_file> files;
    u64 handle = 0, protocol = 0;
    u64 open_volume_status = SUCCESS;

    std::vector<std::u16string> opened;      // names Open was given, found or not
    std::vector<u64> open_modes;
    std::vector<u64> read_requests;          // bytes asked per Read
    std::vector<u64> info_buffer_sizes;      // BufferSize given to GetInfo
    // Roots and files opened and not yet closed.
    int open_handles() const;
    int closes = 0;

private:
    struct open_file {
        bool root;
        std::u16string name;
        u64 position = 0;
        int reads = 0;
        bool open = true;
    };
    firmware& fw;
    service open_member, close_member, read_member, info_member;
    std::map<u64, open_file> records; // protocol record -> state
    u64 new_record(open_file f);
};

} // namespace sim::uefi
