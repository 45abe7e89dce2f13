// A TPM 2.0 behind the firmware's TCG2 protocol (the published TCG EFI
// protocol specification) on a simulated firmware: PCR banks that
// HashLogExtendEvent extends, the crypto-agile event log (its first event
// the "Spec ID Event03" record naming the banks) and the SHA-1 log of the
// older format, GetEventLog for both, and the final-events configuration
// table, which receives every event logged after the first GetEventLog.
// The logs lie in firmware memory in their published layouts, so a test
// can also damage them in place.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

std::array<u8, 20> sha1(const u8* data, size_t length);
std::array<u8, 32> sha256(const u8* data, size_t length);

inline constexpr u16 TPM_ALG_SHA1 = 0x0004;
inline constexpr u16 TPM_ALG_SHA256 = 0x000B;

struct tcg2_bank {
    u16 algorithm;
    u16 digest_size;
};

// One HashLogExtendEvent call as the protocol saw it.
struct tcg2_extend {
    u64 flags;
    std::vector<u8> data;  // the bytes hashed
    std::vector<u8> event; // the whole EFI_TCG2_EVENT record
    u64 status;
};

class tcg2_protocol {
public:
    // Installs the protocol on a new handle and the final-events table.
    explicit tcg2_protocol(firmware& fw, std::vector<tcg2_bank> banks = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}});
    tcg2_protocol(const tcg2_protocol&) = delete;
    tcg2_protocol& operator=(const tcg2_protocol&) = delete;

    // Formats GetEventLog answers; a format that is off fails with
    // EFI_INVALID_PARAMETER, as for an unknown one.
    bool crypto_agile = true;
    bool legacy = true;
    // Forced results of GetEventLog per format (SUCCESS: answers normally).
    u64 agile_status = SUCCESS, legacy_status = SUCCESS;
    // Answer with a last-entry address of 0 (a log without entries).
    bool report_no_last_entry = false;

    // Logs an event as the firmware's own measurements do: digests of
    // hashed, event data data.
    void log_event(u32 pcr, u32 type, const std::vector<u8>& hashed, const std::vector<u8>& data);

    std::vector<tcg2_bank> banks;
    std::vector<std::array<u8, 32>> pcr_sha256 = std::vector<std::array<u8, 32>>(24);
    std::vector<std::array<u8, 20>> pcr_sha1 = std::vector<std::array<u8, 20>>(24);
    std::vector<tcg2_extend> extends;

    // Firmware memory of the logs: the first byte and one past the last.
    u64 agile_base = 0, agile_end = 0, agile_last = 0;
    u64 legacy_base = 0, legacy_end = 0, legacy_last = 0;
    u64 final_table = 0; // version u64, number of events u64, then the events
    u64 final_events_bytes() const { return final_end - final_table - 16; }
    bool final_logging = false; // set by the first successful GetEventLog
    u64 record = 0;             // the protocol record

private:
    firmware& fw;
    u64 final_end = 0;
    std::vector<u8> agile_event(u32 pcr, u32 type, const std::vector<u8>& hashed, const std::vector<u8>& data) const;
    void append(u64& end, u64& last, u64 limit, const std::vector<u8>& bytes);
    u64 get_event_log(const std::vector<u64>& a);
    u64 hash_log_extend_event(const std::vector<u64>& a);
};

} // namespace sim::uefi
