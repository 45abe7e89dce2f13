// Measured boot through the firmware's TCG2 protocol: tagged measurements
// into PCR 9, and a copy of the firmware's event log published for the
// kernel. Firmware without the protocol gets neither, silently.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// 607f766c-7455-42be-930b-e4d76db2720f
inline constexpr efi_guid TCG2_PROTOCOL_GUID = {
    {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// 1e2ed096-30e2-4254-bd89-863bbef82325: the firmware's final-events table.
inline constexpr efi_guid TCG2_FINAL_EVENTS_GUID = {
    {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// b7799cb0-eca2-4943-9667-1fae07b747fa: tpm_event_log_table.
inline constexpr efi_guid TPM_EVENT_LOG_TABLE_GUID = {
    {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// What a tagged measurement says it measured: entries of measured_event_table.
inline constexpr u32 MEASURED_INITRD = 0;
inline constexpr u32 MEASURED_LOAD_OPTIONS = 1;

struct measured_event {
    u32 pcr;
    u32 tag_id;
    u32 description_length; // counts the terminating NUL
    char description[52];
};
static_assert(sizeof(measured_event) == 64);
extern const measured_event measured_event_table[2];

// Event-log formats of GetEventLog, also the table's format byte.
inline constexpr u32 TCG_LOG_FORMAT_1_2 = 1;
inline constexpr u32 TCG_LOG_FORMAT_CRYPTO_AGILE = 2;

// Configuration table for the kernel; the copied log follows the header.
struct [[gnu::packed]] tpm_event_log_table {
    u32 log_size;
    u32 final_events_size; // bytes of final events the copy already holds
    u8 format;
};
static_assert(sizeof(tpm_event_log_table) == 9);

// Measures [data, data + size) into the event's PCR as a tagged event.
// EFI_UNSUPPORTED (no message) without the TCG2 protocol; otherwise the
// status of the allocation or of HashLogExtendEvent.
efi_status tpm_measure_tagged(u64 data, u64 size, u32 event);

// Copies the firmware's event log, as it is now, into tpm_event_log_table.
// Never fails the boot.
void install_tpm_event_log();

} // namespace boot
