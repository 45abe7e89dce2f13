// Devices the firmware knows about: PCI bus mastering stopped before the
// exit, option-ROM copies (boot-data type 3) and the device-properties blob
// of one vendor's firmware (boot-data type 5). None of them stops the boot.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"
#include "efi/firmware_calls.h"

namespace boot {

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
inline constexpr efi_guid PCI_IO_PROTOCOL_GUID = {
    {0x00, 0xb2, 0xf5, 0x4c, 0xb8, 0x68, 0xa5, 0x4c, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// 91bd12fe-f6c3-44fb-a5b7-5122ab303ae0
inline constexpr efi_guid DEVICE_PROPERTIES_PROTOCOL_GUID = {
    {0xfe, 0x12, 0xbd, 0x91, 0xc3, 0xf6, 0xfb, 0x44, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

// Boot-data record of type 3: header, ids, location, then the ROM image.
struct pci_rom_record {
    boot_data_header header;
    u16 vendor;
    u16 devid;
    u32 zero;
    u64 rom_size;
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    // the ROM image follows
};
static_assert(sizeof(pci_rom_record) == 0x40);

inline constexpr u64 PCI_ROM_SIZE_LIMIT = 0x1000000;
inline constexpr u32 DEVICE_PROPERTIES_VERSION = 0x10000;

// Disconnects the drivers of PCI devices off bus 0 (display controllers
// excepted) and clears bus mastering on every PCI-to-PCI bridge.
void quiesce_pci_dma();
// Appends a type-3 record for every PCI device's option ROM.
void collect_pci_option_roms(boot_parameter_page* page);
// On firmware whose vendor is "Apple": appends the type-5 record with the
// device-properties blob, only when get_all succeeded.
void collect_device_properties(boot_parameter_page* page);

} // namespace boot
