/*
 * Models device-path lookup, a loadable blob and a file volume for code that calls firmware
 * services. Each constructor registers handlers through add_member; the blob and the volume then
 * write the resulting function_slot addresses into protocol records and install those on a handle.
 * Handlers of these two identify their object by the record address passed as first argument.
 * Calls are logged in public vectors, and public fields set sizes, failures and short reads. The
 * handlers capture this, so a model must stay at one address for as long as its services can be
 * called.
 */
#include "sim/uefi_files.h"

#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "sim/uefi_loaded_image.h"

namespace sim::uefi {

const guid DEVICE_PATH_PROTOCOL = {0x91, 0x6e, 0x57, 0x09, 0x3f, 0x6d, 0xd2, 0x11,
                                   0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
const guid LOAD_FILE2_PROTOCOL = {0xc1, 0xc0, 0x06, 0x40, 0xb3, 0xfc, 0x3e, 0x40,
                                  0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d};
const guid SIMPLE_FILE_SYSTEM_PROTOCOL = {0x22, 0x5b, 0x4e, 0x96, 0x59, 0x64, 0xd2, 0x11,
                                          0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
const guid FILE_INFO_ID = {0x92, 0x6e, 0x57, 0x09, 0x3f, 0x6d, 0xd2, 0x11,
                           0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
const guid INITRD_MEDIA_VENDOR = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

namespace {

// Both bytes must match: an end node with another sub-type only separates path instances, and the
// walk continues past it.
constexpr u8 END_TYPE = 0x7F, END_ENTIRE = 0xFF;
// EFI_FILE_INFO: Size, FileSize, PhysicalSize, three times, Attribute, name.
constexpr u64 FILE_INFO_NAME = 80;
constexpr u64 FILE_DIRECTORY = 0x10;

// Little-endian, and it includes the 4-byte node header: bytes 14 00 mean a 20-byte node.
u16 node_length(const u8* node) { return u16(node[2] | node[3] << 8); }
bool is_end(const u8* node) { return node[0] == END_TYPE && node[1] == END_ENTIRE; }

// The whole path at p, end node included.
std::vector<u8> path_bytes(const u8* p)
{
    std::vector<u8> out;
    // The cap stops the walk when a path has no end node, instead of letting it run on through
    // memory.
    for (int nodes = 0; nodes < 64; nodes++) {
        u16 n = node_length(p);
        // A node cannot be shorter than its header, and a length of zero would keep p in place.
        // The caller gets the nodes collected so far.
        if (n < 4) {
            ADD_FAILURE() << "device path node of length " << n;
            return out;
        }
        out.insert(out.end(), p, p + n);
        if (is_end(p))
            return out;
        p += n;
    }
    ADD_FAILURE() << "device path without an end node";
    return out;
}

// Bytes of the nodes before the end node when prefix's nodes (without its
// end) begin path, else -1.
long matched_prefix(const std::vector<u8>& prefix, const std::vector<u8>& path)
{
    size_t at = 0;
    while (at + 4 <= prefix.size() && !is_end(&prefix[at])) {
        u16 n = node_length(&prefix[at]);
        // Nodes match only as a whole, header included. A 20-byte vendor node found at the start
        // of path gives 20, and a prefix holding just an end node gives 0, which still counts as a
        // match.
        if (at + n > path.size() || std::memcmp(&prefix[at], &path[at], n) != 0)
            return -1;
        at += n;
    }
    return long(at);
}

} // namespace

std::vector<u8> vendor_media_path(const guid& vendor)
{
    std::vector<u8> p = device_path_node(0x04, 0x03, std::vector<u8>(vendor.begin(), vendor.end()));
    std::vector<u8> end = device_path_end();
    p.insert(p.end(), end.begin(), end.end());
    return p;
}

// ---- device paths -------------------------------------------------------------

device_paths::device_paths(firmware& f) : fw(f)
{
    // The handler serves the boot service once set_boot_service has put it in the table below.
    service s = fw.add_member("LocateDevicePath", "ppp", [this](firmware& w, const std::vector<u64>& a) -> u64 {
        if (!a[0] || !a[1] || !a[2])
            return INVALID_PARAMETER;
        guid protocol;
        std::memcpy(protocol.data(), reinterpret_cast<void*>(a[0]), 16);
        u8* pointer_slot = reinterpret_cast<u8*>(a[1]);
        // The second argument is in and out: it addresses the caller's path pointer, which is read
        // here and advanced on success.
        u64 start_value = w.load_uintn(pointer_slot);
        const u8* start = static_cast<const u8*>(w.stored_pointer(start_value));
        if (!start)
            return INVALID_PARAMETER;
        std::vector<u8> given = path_bytes(start);
        // Logged before the search, so failed lookups appear in asked too.
        asked.push_back(given);
        u64 best = 0;
        // Starts below zero so that a match of length 0 can still win.
        long best_length = -1;
        for (auto& [h, path] : paths) {
            bool has = false;
            // A handle with a fitting path is passed over unless it also carries the requested
            // protocol.
            for (auto& [g, iface] : w.handles[h])
                has = has || g == protocol;
            long n = has ? matched_prefix(path, given) : -1;
            // The strict comparison leaves the lower handle in place when two paths match equally
            // far.
            if (n > best_length) {
                best = h;
                best_length = n;
            }
        }
        if (best_length < 0)
            return NOT_FOUND;
        // Advances the firmware's own pointer value: 0x1000 with a 20-byte match becomes 0x1014,
        // the first unmatched node. On NOT_FOUND neither output is written.
        w.store_uintn(pointer_slot, start_value + u64(best_length));
        w.store_uintn(reinterpret_cast<void*>(a[2]), best);
        return SUCCESS;
    });
    fw.set_boot_service(LOCATE_DEVICE_PATH, s);
}

u64 device_paths::add(u64 handle, const std::vector<u8>& path)
{
    u64 record = fw.firmware_pool(path.size());
    std::memcpy(sim::host(record, path.size()), path.data(), path.size());
    // Passing 0 creates a handle, so the returned value has to be used as the map key. The map
    // holds the copy that lookups search.
    handle = fw.install_protocol(handle, DEVICE_PATH_PROTOCOL, record);
    paths[handle] = path;
    return handle;
}

// ---- load-file-2 ------------------------------------------------------------

load_file2_device::load_file2_device(firmware& f, device_paths& paths, std::vector<u8> bytes,
                                     const std::vector<u8>& path)
    : data(std::move(bytes)), fw(f)
{
    service load = fw.add_member("LoadFile2.LoadFile", "vpvpp", [this](firmware& w, const std::vector<u64>& a) -> u64 {
        // protocol is assigned after this registration, which works because the handler reads it
        // at call time.
        if (a[0] != protocol)
            return INVALID_PARAMETER;
        u8* size_slot = reinterpret_cast<u8*>(a[3]);
        u64 have = w.load_uintn(size_slot);
        // Logged before the outcome is known, so size queries and undersized loads are recorded as
        // well.
        requests.push_back({a[1] ? path_bytes(reinterpret_cast<const u8*>(a[1])) : std::vector<u8>{}, a[2], have,
                            a[4] != 0});
        if (!a[4]) {
            w.store_uintn(size_slot, data.size());
            u64 answer = size_query_status;
            // Growth comes after the size was reported. With 100 bytes of data and 10 of growth,
            // the query answers 100 and a load into 100 bytes then gets BUFFER_TOO_SMALL with 110.
            // Clearing growth makes this happen once.
            data.insert(data.end(), growth.begin(), growth.end());
            growth.clear();
            return answer;
        }
        if (have < data.size()) {
            w.store_uintn(size_slot, data.size());
            return BUFFER_TOO_SMALL;
        }
        std::memcpy(reinterpret_cast<void*>(a[4]), data.data(), data.size());
        w.store_uintn(size_slot, data.size() + overstated_by);
        return SUCCESS;
    });
    // EFI_LOAD_FILE2_PROTOCOL: LoadFile only.
    protocol = fw.firmware_pool(8);
    fw.put_pointer(protocol, fw.function_slot(load));
    // The path is added first because that creates the handle; the load protocol must join the
    // same handle for LocateDevicePath to find both together.
    handle = paths.add(0, path);
    fw.install_protocol(handle, LOAD_FILE2_PROTOCOL, protocol);
}

// ---- simple file system -------------------------------------------------------

volume::volume(firmware& f, u64 h) : fw(f)
{
    service open_volume = fw.add_member("SimpleFileSystem.OpenVolume", "vp",
                                        [this](firmware& w, const std::vector<u64>& a) -> u64 {
        if (a[0] != protocol)
            return INVALID_PARAMETER;
        if (open_volume_status != SUCCESS)
            return open_volume_status;
        // Every OpenVolume makes a separate root record, which the caller has to close on its own.
        w.store_uintn(reinterpret_cast<void*>(a[1]), new_record({true, u""}));
        return SUCCESS;
    });
    open_member = fw.add_member("File.Open", "vppww", [this](firmware& w, const std::vector<u64>& a) -> u64 {
        auto r = records.find(a[0]);
        // Closed records stay in the map, so use after Close is reported as a test failure.
        if (r == records.end() || !r->second.open) {
            ADD_FAILURE() << "File.Open on a handle that is not open";
            return INVALID_PARAMETER;
        }
        std::u16string name = read_text(reinterpret_cast<const void*>(a[2]));
        // The name is logged as passed, before the leading separator is removed. The mode is
        // logged but has no effect on the result.
        opened.push_back(name);
        open_modes.push_back(a[3]);
        std::u16string path = name;
        // A leading separator makes the name absolute, so "\boot\a.img" opens "boot\a.img" from
        // any open handle. Without it the name is resolved only against a root.
        if (!path.empty() && path[0] == u'\\')
            path.erase(0, 1);
        else if (!r->second.root)
            return NOT_FOUND; // files only, no directories below the root
        if (!files.count(path))
            return NOT_FOUND;
        w.store_uintn(reinterpret_cast<void*>(a[1]), new_record({false, path}));
        return SUCCESS;
    });
    close_member = fw.add_member("File.Close", "v", [this](firmware&, const std::vector<u64>& a) -> u64 {
        auto r = records.find(a[0]);
        if (r == records.end() || !r->second.open) {
            ADD_FAILURE() << "File.Close on a handle that is not open";
            return INVALID_PARAMETER;
        }
        r->second.open = false;
        closes++;
        return SUCCESS;
    });
    read_member = fw.add_member("File.Read", "vpp", [this](firmware& w, const std::vector<u64>& a) -> u64 {
        auto r = records.find(a[0]);
        if (r == records.end() || !r->second.open || r->second.root) {
            ADD_FAILURE() << "File.Read on a handle that is not an open file";
            return INVALID_PARAMETER;
        }
        open_file& o = r->second;
        sim_file& file = files.at(o.name);
        u64 asked = w.load_uintn(reinterpret_cast<void*>(a[1]));
        read_requests.push_back(asked);
        // Counted before comparing, so the first read is 1 and the default of 0 never fails. A
        // failing read leaves the position and the caller's size unchanged.
        if (++o.reads == file.failing_read)
            return DEVICE_ERROR;
        // Avoids wrapping below zero if the test shortens the data while the file is open.
        u64 left = o.position < file.data.size() ? file.data.size() - o.position : 0;
        u64 n = std::min(asked, left);
        // With 100 bytes left, 64 asked and a piece of 16, this read returns 16 and the caller has
        // to ask again.
        if (file.piece)
            n = std::min(n, file.piece);
        if (n)
            std::memcpy(reinterpret_cast<void*>(a[2]), file.data.data() + o.position, n);
        o.position += n;
        // At the end of the data n is 0 and the call still succeeds, which is how the caller
        // recognises the end.
        w.store_uintn(reinterpret_cast<void*>(a[1]), n + file.overread);
        return SUCCESS;
    });
    info_member = fw.add_member("File.GetInfo", "vppp", [this](firmware& w, const std::vector<u64>& a) -> u64 {
        auto r = records.find(a[0]);
        if (r == records.end() || !r->second.open) {
            ADD_FAILURE() << "File.GetInfo on a handle that is not open";
            return INVALID_PARAMETER;
        }
        guid type;
        std::memcpy(type.data(), reinterpret_cast<void*>(a[1]), 16);
        if (type != FILE_INFO_ID)
            return UNSUPPORTED;
        u64 have = w.load_uintn(reinterpret_cast<void*>(a[2]));
        info_buffer_sizes.push_back(have);
        const open_file& o = r->second;
        // A root has no entry in files; it is described as a directory of size 0.
        const sim_file* file = o.root ? nullptr : &files.at(o.name);
        if (file && file->info_status != SUCCESS)
            return file->info_status;
        // Only the last path component is reported: "boot\a.img" gives "a.img".
        std::u16string base = o.name.substr(o.name.rfind(u'\\') == std::u16string::npos ? 0 : o.name.rfind(u'\\') + 1);
        // The name is UTF-16 with a terminator, so "a.img" needs 80 + 2 * 6 = 92 bytes. A smaller
        // buffer gets that number back and nothing else.
        u64 need = FILE_INFO_NAME + 2 * (base.size() + 1);
        if (have < need) {
            w.store_uintn(reinterpret_cast<void*>(a[2]), need);
            return BUFFER_TOO_SMALL;
        }
        u8* out = reinterpret_cast<u8*>(a[3]);
        // Leaves the three time fields, bytes 24 to 71, at zero.
        std::memset(out, 0, need);
        u64 size = file ? (file->reported_size != ~0ull ? file->reported_size : file->data.size()) : 0;
        // Rounds up to whole 512-byte blocks: 1000 becomes 1024 and 0 stays 0.
        u64 physical = (size + 511) & ~511ull;
        u64 attribute = file ? 0 : FILE_DIRECTORY;
        std::memcpy(out + 0, &need, 8);
        std::memcpy(out + 8, &size, 8);
        std::memcpy(out + 16, &physical, 8);
        std::memcpy(out + 72, &attribute, 8);
        std::memcpy(out + FILE_INFO_NAME, base.c_str(), 2 * (base.size() + 1));
        w.store_uintn(reinterpret_cast<void*>(a[2]), need);
        return SUCCESS;
    });
    // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: Revision (UINT64), OpenVolume.
    protocol = fw.firmware_pool(16);
    std::memset(sim::host(protocol, 16), 0, 16);
    // Offset 8 holds for both pointer widths because the revision before it is 64 bits wide.
    fw.put_pointer(protocol + 8, fw.function_slot(open_volume));
    handle = fw.install_protocol(h, SIMPLE_FILE_SYSTEM_PROTOCOL, protocol);
}

u64 volume::new_record(open_file f)
{
    // EFI_FILE_PROTOCOL: Revision (UINT64), Open, Close, Delete, Read,
    // Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush; on 32-bit
    // firmware the members follow the 8-byte revision.
    u64 record = fw.firmware_pool(88);
    // Members that are not filled in below stay null.
    std::memset(sim::host(record, 88), 0, 88);
    auto member = [&](u32 n, service s) {
        // n is the member's position with Revision as 0. GetInfo, n = 8, lands at offset 64 on
        // 64-bit firmware and at 8 + 4 * 7 = 36 on 32-bit.
        fw.put_pointer(record + (fw.is64() ? 8ull * n : 8 + 4ull * (n - 1)), fw.function_slot(s));
    };
    member(1, open_member);
    member(2, close_member);
    member(4, read_member);
    member(8, info_member);
    // The record's address is the file handle the caller sees, and the handlers look its state up
    // by it.
    records[record] = std::move(f);
    return record;
}

int volume::open_handles() const
{
    int n = 0;
    for (auto& [r, f] : records)
        n += f.open;
    return n;
}

} // namespace sim::uefi
