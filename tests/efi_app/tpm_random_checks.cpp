// Under real firmware: random bytes, the random-seed table installed and
// read back (fresh, then merged with the first one), a random slot, and
// with a TPM attached a tagged measurement found in the event-log copy.
// The runner compares the measured event's SHA-256 digest with its own.
#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "efi/memory_services.h"
#include "efi/random_services.h"
#include "efi/stub_console.h"
#include "efi/tpm_log.h"

using namespace boot;

namespace {

const char MEASURED[] = "efi-app measured data";
constexpr u16 TPM_ALG_SHA256 = 0x000B;

bool any_set(const u8* p, u64 n)
{
    for (u64 i = 0; i < n; i++)
        if (p[i])
            return true;
    return false;
}

bool random_bytes_check()
{
    u8 a[32] = {}, b[32] = {};
    efi_status s1 = firmware_random_bytes(sizeof a, a);
    efi_status s2 = firmware_random_bytes(sizeof b, b);
    bool ok = s1 == EFI_SUCCESS && s2 == EFI_SUCCESS && any_set(a, 32) && bytes_differ(a, b, 32) != 0;
    stub_log(STUB_LOG_INFO "efi-app: random bytes: %s\n", ok ? "yes" : "no");
    return ok;
}

bool random_seed_check()
{
    static u8 first[4 + RANDOM_SEED_MERGE_LIMIT + RANDOM_SEED_FRESH];
    if (install_random_seed() != EFI_SUCCESS)
        return false;
    u64 t1 = stub_find_config_table(RANDOM_SEED_TABLE_GUID);
    u32 n1 = t1 ? phys::read<u32>(t1) : 0;
    if (n1 < RANDOM_SEED_FRESH || n1 > RANDOM_SEED_MERGE_LIMIT)
        return false;
    memcpy(first, phys::map(t1, 4 + n1), 4 + n1);
    // The second run finds the first table as a loader's seed.
    if (install_random_seed() != EFI_SUCCESS)
        return false;
    u64 t2 = stub_find_config_table(RANDOM_SEED_TABLE_GUID);
    u32 n2 = t2 ? phys::read<u32>(t2) : 0;
    bool ok = t2 && t2 != t1 && n2 == n1 + RANDOM_SEED_FRESH && any_set(first + 4, 32) &&
              bytes_differ(phys::map(t2 + 4 + RANDOM_SEED_FRESH, n1), first + 4, n1) == 0 &&
              bytes_differ(phys::map(t2 + 4, RANDOM_SEED_FRESH), first + 4, RANDOM_SEED_FRESH) != 0;
    stub_log(STUB_LOG_INFO "efi-app: random seed table: %u bytes, %u after the merge: %s\n", n1, n2,
             ok ? "yes" : "no");
    return ok;
}

bool random_slot_check()
{
    const u64 size = 0x200000, alignment = 0x200000, lowest = 0x1000000;
    u64 low = 0, middle = 0;
    efi_status s1 = allocate_random_slot(size, alignment, &low, 0, EFI_LOADER_DATA, lowest, ~0ull);
    efi_status s2 = allocate_random_slot(size, alignment, &middle, 0x80000000, EFI_LOADER_DATA, lowest, ~0ull);
    bool ok = s1 == EFI_SUCCESS && s2 == EFI_SUCCESS && low >= lowest && middle > low && !(low & (alignment - 1)) &&
              !(middle & (alignment - 1));
    if (s1 == EFI_SUCCESS)
        free_page_span(size, low);
    if (s2 == EFI_SUCCESS)
        free_page_span(size, middle);
    stub_log(STUB_LOG_INFO "efi-app: random slots: %s\n", ok ? "yes" : "no");
    return ok;
}

// The SHA-256 digest of the last event of the copied crypto-agile log,
// when that event is the tagged RAM-disk measurement into PCR 9.
bool measured_digest(const u8* log, u32 size, const u8** digest)
{
    // The Spec ID event (SHA-1 layout) names the banks and their sizes.
    u32 banks = load_le<u32>(log + 0x38);
    u64 event = 32 + load_le<u32>(log + 28);
    const u8* found = nullptr;
    while (event + 12 <= size) {
        const u8* e = log + event;
        u32 count = load_le<u32>(e + 8);
        u64 at = 12;
        const u8* sha256 = nullptr;
        for (u32 d = 0; d < count; d++) {
            u16 id = load_le<u16>(e + at);
            u16 bytes = 0;
            for (u32 b = 0; b < banks; b++)
                if (load_le<u16>(log + 0x3C + 4 * b) == id)
                    bytes = load_le<u16>(log + 0x3C + 4 * b + 2);
            if (!bytes)
                return false;
            if (id == TPM_ALG_SHA256)
                sha256 = e + at + 2;
            at += 2 + bytes;
        }
        u32 data = load_le<u32>(e + at);
        if (load_le<u32>(e) == 9 && load_le<u32>(e + 4) == 6 && load_le<u32>(e + at + 4) == 0x8F3B22EC)
            found = sha256;
        event += at + 4 + data;
    }
    *digest = found;
    return found != nullptr;
}

// 32 bytes as lower-case hex into text (65 bytes).
void digest_text(const u8* digest, char* text)
{
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    text[64] = 0;
}

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// PCR 9 of the SHA-256 bank, read from the TPM itself with TPM2_PCR_Read
// through the protocol's SubmitCommand (member 3).
bool read_pcr9(u8* digest)
{
    efi_guid guid = TCG2_PROTOCOL_GUID;
    u64 tcg2 = 0;
    if (efi::locate_protocol(&guid, 0, &tcg2) != EFI_SUCCESS)
        return false;
    // Big-endian: no sessions, 20 bytes, PCR_Read; one selection of
    // SHA-256 with three select bytes, bit 1 of the second one (PCR 9).
    static const u8 command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7E,
                                   0, 0, 0, 1, 0x00, 0x0B, 3, 0x00, 0x02, 0x00};
    static u8 response[64];
    efi_status s = efi::call_protocol(tcg2, 3, sizeof command, efi::pointer_argument(command), sizeof response,
                                      efi::pointer_argument(response));
    // Tag, size, response code, update counter, the selection echoed
    // (4 + 6 bytes), one digest of 32 bytes.
    if (s != EFI_SUCCESS || be32(response + 6) != 0 || be32(response + 24) != 1 || be16(response + 28) != 32)
        return false;
    memcpy(digest, response + 30, 32);
    return true;
}

bool tpm_check()
{
    efi_status s = tpm_measure_tagged(phys::address_of(MEASURED), sizeof MEASURED - 1, MEASURED_INITRD);
    install_tpm_event_log();
    u64 table = stub_find_config_table(TPM_EVENT_LOG_TABLE_GUID);
    if (s == EFI_UNSUPPORTED) {
        stub_log(STUB_LOG_INFO "efi-app: tpm: none, table: %s\n", table ? "yes" : "no");
        return !table;
    }
    if (s != EFI_SUCCESS || !table) {
        stub_log(STUB_LOG_ERROR "efi-app: tpm: measurement %#lx, table %#lx\n", s, table);
        return false;
    }
    u32 size = phys::read<u32>(table), final_size = phys::read<u32>(table + 4);
    u8 format = phys::read<u8>(table + 8);
    stub_log(STUB_LOG_INFO "efi-app: tpm log format %u, %u bytes, final events %u bytes\n", u32(format), size,
             final_size);
    const u8* digest = nullptr;
    if (format != TCG_LOG_FORMAT_CRYPTO_AGILE ||
        !measured_digest(static_cast<const u8*>(phys::map(table + 9, size)), size, &digest))
        return false;
    char text[65];
    digest_text(digest, text);
    stub_log(STUB_LOG_INFO "efi-app: tpm event digest %s\n", text);

    // The first copy asked for the log, so the firmware now also keeps
    // later events in its final-events table: a second copy counts
    // exactly the one event measured in between.
    if (tpm_measure_tagged(phys::address_of(MEASURED), 5, MEASURED_LOAD_OPTIONS) != EFI_SUCCESS)
        return false;
    install_tpm_event_log();
    u64 again = stub_find_config_table(TPM_EVENT_LOG_TABLE_GUID);
    if (!again || again == table)
        return false;
    u32 size2 = phys::read<u32>(again), final2 = phys::read<u32>(again + 4);
    bool ok = final2 > 0 && final2 == size2 - size;
    stub_log(STUB_LOG_INFO "efi-app: tpm second copy: final events hold the new event: %s\n", ok ? "yes" : "no");
    u8 pcr[32];
    if (!read_pcr9(pcr))
        return false;
    digest_text(pcr, text);
    stub_log(STUB_LOG_INFO "efi-app: tpm pcr 9 %s\n", text);
    return ok;
}

} // namespace

bool tpm_random_checks()
{
    bool ok = random_bytes_check();
    ok = random_seed_check() && ok;
    ok = random_slot_check() && ok;
    return tpm_check() && ok;
}
