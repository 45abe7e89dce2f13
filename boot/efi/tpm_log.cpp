#include "efi/tpm_log.h"

#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"

namespace boot {

const measured_event measured_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Olvek initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// TCG2 protocol members.
inline constexpr u32 TCG2_GET_EVENT_LOG = 1;
inline constexpr u32 TCG2_HASH_LOG_EXTEND_EVENT = 2;

// The event record HashLogExtendEvent takes: its header, then the tagged
// event body (tag id, description length, description).
inline constexpr u32 EVENT_SIZE = 0;
inline constexpr u32 EVENT_HEADER_SIZE = 4;
inline constexpr u32 EVENT_HEADER_VERSION = 8;
inline constexpr u32 EVENT_PCR = 10;
inline constexpr u32 EVENT_TYPE = 14;
inline constexpr u32 EVENT_TAG_ID = 18;
inline constexpr u32 EVENT_TAG_SIZE = 22;
inline constexpr u32 EVENT_TAG_DATA = 26;
inline constexpr u32 EVENT_HEADER_BYTES = 14;
inline constexpr u16 EVENT_HEADER_V1 = 1;
inline constexpr u32 EV_EVENT_TAG = 6;

// Log events. TCG 1.2: PCR, type, SHA-1 digest, event size, data.
inline constexpr u32 LOG_PCR = 0;
inline constexpr u32 LOG_TYPE = 4;
inline constexpr u32 LOG_DIGEST_COUNT = 8;
inline constexpr u32 LOG_DIGESTS = 12;
inline constexpr u32 LEGACY_DIGEST = 8;
inline constexpr u32 LEGACY_DIGEST_BYTES = 20;
inline constexpr u32 LEGACY_EVENT_SIZE = 28;
inline constexpr u32 LEGACY_HEADER = 32;
// The first event of a crypto-agile log names the digests the others carry:
// a count, then an algorithm id and digest size (16 bits each) per digest.
inline constexpr u32 EV_NO_ACTION = 3;
inline constexpr u32 DIGEST_LIST_SIGNATURE = 32;
inline constexpr u32 DIGEST_LIST_COUNT = 0x38;
inline constexpr u32 DIGEST_LIST_ENTRIES = 0x3C;
inline constexpr char DIGEST_LIST_MAGIC[16] = "Spec ID Event03";

// The final-events table: version, number of events, then the events.
inline constexpr u32 FINAL_EVENT_COUNT = 8;
inline constexpr u32 FINAL_EVENTS = 16;

inline constexpr u32 TABLE_HEADER = sizeof(tpm_event_log_table);
// Room for the header and three zero bytes behind the copy.
inline constexpr u32 TABLE_SLACK = 12;

u64 locate_tcg2()
{
    efi_guid guid = TCG2_PROTOCOL_GUID;
    u64 protocol = 0;
    efi::locate_protocol(&guid, 0, &protocol);
    return protocol;
}

efi_status hash_log_extend_event(u64 protocol, u64 data, u64 size, const void* event)
{
    u64 record = efi::pointer_argument(event);
    if (native_firmware())
        return efi::call_protocol(protocol, TCG2_HASH_LOG_EXTEND_EVENT, 0, data, size, record);
    // Flags, the data address and its length are 64 bits wide on IA-32
    // too: two slots each, low half first.
    u64 f = efi::protocol_member(protocol, TCG2_HASH_LOG_EXTEND_EVENT);
    return mixed_mode_call(low32(f), low32(protocol), 0, 0, low32(data), high32(data), low32(size), high32(size),
                           low32(record));
}

bool first_event_lists_digests(u64 first)
{
    if (phys::read<u32>(first + LOG_PCR) != 0 || phys::read<u32>(first + LOG_TYPE) != EV_NO_ACTION)
        return false;
    for (u32 i = 0; i < LEGACY_DIGEST_BYTES; i++)
        if (phys::read<u8>(first + LEGACY_DIGEST + i))
            return false;
    return bytes_differ(phys::map(first + DIGEST_LIST_SIGNATURE, sizeof DIGEST_LIST_MAGIC), DIGEST_LIST_MAGIC,
                        sizeof DIGEST_LIST_MAGIC) == 0;
}

// Bytes of a crypto-agile event, or 0 when the log's first event does not
// describe its digests.
u64 crypto_agile_size(u64 event, u64 first)
{
    if (!first_event_lists_digests(first))
        return 0;
    u32 algorithms = phys::read<u32>(first + DIGEST_LIST_COUNT);
    u32 digests = phys::read<u32>(event + LOG_DIGEST_COUNT);
    if (algorithms == 0 || algorithms != digests)
        return 0;
    u64 at = event + LOG_DIGESTS;
    for (u32 d = 0; d < digests; d++) {
        u16 id = phys::read<u16>(at);
        u32 i = 0;
        for (; i < algorithms; i++)
            if (phys::read<u16>(first + DIGEST_LIST_ENTRIES + 4 * i) == id)
                break;
        if (i == algorithms)
            return 0;
        at += 2 + phys::read<u16>(first + DIGEST_LIST_ENTRIES + 4 * i + 2);
    }
    u32 event_size = phys::read<u32>(at);
    if (event_size == 0 && phys::read<u32>(event + LOG_TYPE) == 0)
        return 0;
    return at + 4 + event_size - event;
}

// Bytes of the final events already logged; 0 without the table.
u32 final_events_size(u64 first)
{
    efi_guid guid = TCG2_FINAL_EVENTS_GUID;
    u64 table = stub_find_config_table(guid);
    if (!table)
        return 0;
    s32 count = s32(phys::read<u64>(table + FINAL_EVENT_COUNT));
    u64 offset = FINAL_EVENTS;
    // An event that cannot be sized adds nothing and the walk stays on it,
    // so the remaining count adds nothing either.
    for (s32 i = 0; i < count; i++) {
        u64 size = crypto_agile_size(table + offset, first);
        if (!size)
            break;
        offset += size;
    }
    return u32(offset - FINAL_EVENTS);
}

} // namespace

efi_status tpm_measure_tagged(u64 data, u64 size, u32 event)
{
    u64 protocol = locate_tcg2();
    if (!protocol)
        return EFI_UNSUPPORTED;
    if (event >= sizeof measured_event_table / sizeof measured_event_table[0])
        return EFI_INVALID_PARAMETER;
    const measured_event& e = measured_event_table[event];
    u32 total = EVENT_TAG_DATA + e.description_length;
    u64 record = 0;
    efi_status s = efi::allocate_pool(EFI_LOADER_DATA, total, &record);
    if (!efi_failed(s)) {
        u8* r = static_cast<u8*>(phys::map(record, total));
        store_le<u32>(r + EVENT_SIZE, total);
        store_le<u32>(r + EVENT_HEADER_SIZE, EVENT_HEADER_BYTES);
        store_le<u16>(r + EVENT_HEADER_VERSION, EVENT_HEADER_V1);
        store_le<u32>(r + EVENT_PCR, e.pcr);
        store_le<u32>(r + EVENT_TYPE, EV_EVENT_TAG);
        store_le<u32>(r + EVENT_TAG_ID, e.tag_id);
        store_le<u32>(r + EVENT_TAG_SIZE, e.description_length);
        memcpy(r + EVENT_TAG_DATA, e.description, e.description_length);
        s = hash_log_extend_event(protocol, data, size, r);
        efi::free_pool(record);
    }
    if (efi_failed(s))
        stub_log(STUB_LOG_WARNING "Failed to measure data for event %d: 0x%lx\n", int(event), s);
    return s;
}

void install_tpm_event_log()
{
    u64 protocol = locate_tcg2();
    if (!protocol)
        return;
    u32 format = TCG_LOG_FORMAT_CRYPTO_AGILE;
    u64 location = 0, last = 0;
    u8 truncated = 0;
    auto get_event_log = [&](u32 f) {
        return efi::call_protocol(protocol, TCG2_GET_EVENT_LOG, f, efi::pointer_argument(&location),
                                  efi::pointer_argument(&last), efi::pointer_argument(&truncated));
    };
    efi_status s = get_event_log(format);
    if (efi_failed(s) || !location) {
        format = TCG_LOG_FORMAT_1_2;
        s = get_event_log(format);
        if (efi_failed(s) || !location)
            return;
    }
    u64 size = 0;
    if (last && format == TCG_LOG_FORMAT_1_2)
        size = last + LEGACY_HEADER + phys::read<u32>(last + LEGACY_EVENT_SIZE) - location;
    else if (last)
        // A last event that cannot be sized is left out.
        size = last - location + crypto_agile_size(last, location);

    u64 table = 0;
    if (efi_failed(efi::allocate_pool(EFI_ACPI_RECLAIM_MEMORY, size + TABLE_SLACK, &table))) {
        stub_log(STUB_LOG_ERROR "Unable to allocate memory for event log\n");
        return;
    }
    u32 final_size = format == TCG_LOG_FORMAT_CRYPTO_AGILE ? final_events_size(location) : 0;
    u8* t = static_cast<u8*>(phys::map(table, size + TABLE_SLACK));
    mem_fill(t, 0, size + TABLE_SLACK);
    auto* header = reinterpret_cast<tpm_event_log_table*>(t);
    header->log_size = u32(size);
    header->final_events_size = final_size;
    header->format = u8(format);
    if (size)
        memcpy(t + TABLE_HEADER, phys::map(location, size), size);
    efi_guid guid = TPM_EVENT_LOG_TABLE_GUID;
    if (efi_failed(efi::install_configuration_table(&guid, table)))
        efi::free_pool(table);
}

} // namespace boot
