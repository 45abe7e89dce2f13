/*
 * Decides whether the processor can run this kernel and tells the user what is lacking. Detection
 * fills the feature words, family, model and vendor; these are compared with the required bits,
 * and for some vendors a quirk may then reveal or force a missing bit. Results are shared through
 * globals and two arrays in rm_scratch, so the missing words must be computed again after each
 * change to the flags. The requirements check drives all this and prints the outcome.
 */
#include "setup/rm_cpu.h"

#include "arch/x86/cpu.h"
#include "setup/rm_console.h"
#include "setup/rm_page.h"
#include "setup/rm_string.h"

namespace boot {

static_assert(RM_FEATURE_WORDS == RM_SCRATCH_FEATURE_WORDS);

int rm_cpu_level;
int rm_cpu_family;
int rm_cpu_model;
// Exactly twelve bytes without a terminator, so it must be compared by length, as vendor_is does.
char rm_cpu_vendor[12];
bool rm_cpu_features_collected;
u32 (&rm_cpu_flags)[RM_FEATURE_WORDS] = rm_scratch.cpu.flags;

namespace {

u32 (&missing_words)[RM_FEATURE_WORDS] = rm_scratch.cpu.missing;

// Feature words as the kernel numbers them.
enum : int {
    WORD_CPUID1_EDX = 0,
    WORD_EXT1_EDX = 1,
    WORD_CPUID1_ECX = 4,
    WORD_EXT1_ECX = 6,
    WORD_SCATTERED = 8,
    WORD_CPUID7_ECX = 16,
};
constexpr u32 FEATURE_FPU = 1u << 0;
constexpr u32 FEATURE_PAE = 1u << 6;
constexpr u32 FEATURE_CX8 = 1u << 8;
constexpr u32 FEATURE_SSE_PAIR = 3u << 25;
constexpr u32 FEATURE_LONG_MODE = 1u << 29;
constexpr u32 SCATTERED_ENCRYPTION = 1u << 5;

constexpr u32 REQUIRED_WORD0 = 0x07008161; // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 REQUIRED_WORD1 = 0x20000000; // lm

u32 required(int word) { return word == 0 ? REQUIRED_WORD0 : word == 1 ? REQUIRED_WORD1 : 0; }

// A processor that cannot toggle AC is a 386, and one that cannot toggle ID has no CPUID
// instruction.
constexpr u32 FLAG_AC = 1u << 18;
constexpr u32 FLAG_ID = 1u << 21;

constexpr u32 MSR_AMD_HWCR_SSE = 0xC0010015;
constexpr u32 MSR_CENTAUR_FCR = 0x1107;
constexpr u32 MSR_TRANSMETA_FEATURES = 0x80860004;

// Entries {word, bit, name}, sorted by word then bit, closed by 21:31 "".
const char feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0F" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1A" "sse2\0"
    "\x01\x1D" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1F" "";

bool vendor_is(const char* name) { return rm_string_compare_n(rm_cpu_vendor, name, 12) == 0; }

void fpu_probe()
{
    u64 cr0 = x86::read_cr0();
    // With EM or TS set, FPU instructions would trap instead of running. The bits stay cleared
    // afterwards.
    if (cr0 & (x86::CR0_EM | x86::CR0_TS))
        x86::write_cr0(cr0 & ~(x86::CR0_EM | x86::CR0_TS));
    x86::fpu_probe_words w = x86::fpu_probe();
    // A control word of 0x037F after initialisation gives 0x003F under this mask. The preset
    // 0xFFFF left by an absent FPU fails both tests.
    if (w.status == 0 && (w.control & 0x103F) == 0x003F)
        rm_cpu_flags[WORD_CPUID1_EDX] |= FEATURE_FPU;
}

void collect_features()
{
    fpu_probe();
    // Without CPUID nothing but the probed FPU bit and the level guessed from AC is known.
    if (!rm_eflags_bit_toggles(FLAG_ID))
        return;
    u32 eax, ebx, ecx, edx;
    u32 max_leaf;
    rm_cpuid_query(0, 0, &max_leaf, &ebx, &ecx, &edx);
    // The vendor text is spread over EBX, EDX and ECX in that order: "Genu", "ineI", "ntel".
    store_le<u32>(rm_cpu_vendor + 0, ebx);
    store_le<u32>(rm_cpu_vendor + 4, edx);
    store_le<u32>(rm_cpu_vendor + 8, ecx);

    // The upper bound rejects an implausible highest leaf. The query overwrites word 0, so the
    // probed FPU bit lasts only where leaf 1 is not read.
    if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
        rm_cpuid_query(1, 0, &eax, &ebx, &rm_cpu_flags[WORD_CPUID1_ECX], &rm_cpu_flags[WORD_CPUID1_EDX]);
        rm_cpu_family = int((eax >> 8) & 0xF);
        rm_cpu_level = rm_cpu_family;
        // From family 6 on, the extended model supplies the high digit: a signature of 0x306A9 has
        // family 6, model digit 0xA and extension 3, so the model is 0x3A.
        rm_cpu_model = int((eax >> 4) & 0xF);
        if (rm_cpu_family >= 6)
            rm_cpu_model += int(((eax >> 16) & 0xF) << 4);
    }
    if (max_leaf >= 7)
        rm_cpuid_query(7, 0, &eax, &ebx, &rm_cpu_flags[WORD_CPUID7_ECX], &edx);

    u32 max_extended;
    rm_cpuid_query(0x80000000, 0, &max_extended, &ebx, &ecx, &edx);
    if (max_extended >= 0x80000001 && max_extended <= 0x8000FFFF)
        rm_cpuid_query(0x80000001, 0, &eax, &ebx, &rm_cpu_flags[WORD_EXT1_ECX], &rm_cpu_flags[WORD_EXT1_EDX]);
    if (max_extended >= 0x8000001F) {
        rm_cpuid_query(0x8000001F, 0, &eax, &ebx, &ecx, &edx);
        if (ebx & (1u << 31))
            rm_cpu_flags[WORD_SCATTERED] |= SCATTERED_ENCRYPTION;
    }
}

// Word 0 is missing bits: a vendor quirk may reveal them. The three MSR
// quirks need word 0 to be all that is missing; the Intel PAE quirk is for
// processors without long mode, so it allows the long-mode word too.
void apply_vendor_quirks(int& err)
{
    u32 missing = missing_words[0];
    bool only_word_0 = err == 1;
    if (only_word_0 && vendor_is("AuthenticAMD") && (missing & ~FEATURE_SSE_PAIR) == 0) {
        u64 hwcr = x86::read_msr(MSR_AMD_HWCR_SSE);
        x86::write_msr(MSR_AMD_HWCR_SSE, hwcr & ~u64(1u << 15));
        // Called directly because rm_detect_cpu_features returns at once after its first run. The
        // bit just cleared in the MSR can make CPUID report SSE, so the words have to be read
        // anew.
        collect_features();
        err = rm_missing_feature_words();
    } else if (only_word_0 && vendor_is("CentaurHauls") && missing == FEATURE_CX8 && rm_cpu_model >= 6) {
        u64 fcr = x86::read_msr(MSR_CENTAUR_FCR);
        x86::write_msr(MSR_CENTAUR_FCR, fcr | 0x82);
        // The flag is set by hand here; CPUID is not asked again.
        rm_cpu_flags[0] |= FEATURE_CX8;
        err = rm_missing_feature_words();
    } else if (only_word_0 && vendor_is("GenuineTMx86")) {
        u64 saved = x86::read_msr(MSR_TRANSMETA_FEATURES);
        // Writing ones to the low half unmasks the feature bits for the one CPUID query that
        // follows. The saved value goes back straight after it, so the query must stay between the
        // two writes.
        x86::write_msr(MSR_TRANSMETA_FEATURES, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
        u32 eax, ebx, ecx;
        rm_cpuid_query(1, 0, &eax, &ebx, &ecx, &rm_cpu_flags[0]);
        x86::write_msr(MSR_TRANSMETA_FEATURES, saved);
        err = rm_missing_feature_words();
    } else if (vendor_is("GenuineIntel") && missing == FEATURE_PAE && rm_cpu_level == 6 &&
               (rm_cpu_model == 9 || rm_cpu_model == 13)) {
        // "forcepae" only sets the flag in the collected words; nothing in the processor is
        // changed.
        if (rm_cmdline_flag("forcepae")) {
            rm_put_string("WARNING: Forcing PAE in CPU flags\n");
            rm_cpu_flags[0] |= FEATURE_PAE;
            err = rm_missing_feature_words();
        } else {
            rm_put_string("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
    }
}

const char* level_name(int level)
{
    // Shared by all calls: the text holds until the next call for a level below 64-bit. Six bytes
    // fit "i686" and its terminator.
    static char name[6];
    if (level == RM_LEVEL_64)
        return "x86-64";
    // Family 15 is shown as "i686", while level 4 gives "i486".
    rm_format(name, "i%d86", level == 15 ? 6 : level);
    return name;
}

void print_missing_features()
{
    rm_put_string("This kernel requires the following features not present on the CPU:\n");
    // The name table is walked in step with the bits. Both rise in word * 32 + bit order, so
    // moving on by at most one entry per bit is enough, provided the table stays sorted. For
    // example "lm" has key 1 * 32 + 29 = 61. A missing bit without a name prints as "word:bit".
    const char* entry = feature_name_table;
    auto entry_key = [](const char* e) { return u8(e[0]) * 32 + u8(e[1]); };
    // Skips the two key bytes, the name and its terminator.
    auto next_entry = [](const char* e) { return e + 2 + rm_string_length(e + 2) + 1; };
    for (int word = 0; word < RM_FEATURE_WORDS; ++word) {
        for (int bit = 0; bit < 32; ++bit) {
            int key = word * 32 + bit;
            if (entry_key(entry) < key)
                entry = next_entry(entry);
            if (!(missing_words[word] & (1u << bit)))
                continue;
            if (entry_key(entry) == key && entry[2])
                rm_print("%s ", entry + 2);
            else
                rm_print("%d:%d ", word, bit);
        }
    }
    rm_put_char('\n');
}

} // namespace

void rm_cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx)
{
    x86::cpuid_regs r = x86::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

int rm_eflags_bit_toggles(u32 mask)
{
    u64 saved = x86::read_flags();
    x86::write_flags(saved ^ mask);
    u64 changed = x86::read_flags();
    // The saved flags go back before the result is worked out, so the test leaves no trace.
    x86::write_flags(saved);
    return ((changed ^ saved) & mask) != 0;
}

void rm_detect_cpu_features()
{
    if (rm_cpu_features_collected)
        return;
    rm_cpu_features_collected = true;
    collect_features();
}

// Refreshes missing_words and returns one bit per lacking word. Without PAE and long mode, word 0
// is 0x40 and word 1 is 0x20000000, so the result is 3.
int rm_missing_feature_words()
{
    int mask = 0;
    for (int i = 0; i < RM_FEATURE_WORDS; ++i) {
        missing_words[i] = required(i) & ~rm_cpu_flags[i];
        if (missing_words[i])
            mask |= 1 << i;
    }
    return mask;
}

int rm_cpu_level_check(int* found_level, int* required_level, const u32** missing)
{
    rm_mem_fill(rm_cpu_flags, 0, sizeof rm_cpu_flags);
    // A first guess from the AC flag; the CPUID family replaces it where leaf 1 can be read.
    rm_cpu_level = rm_eflags_bit_toggles(FLAG_AC) ? 4 : 3;
    rm_detect_cpu_features();
    int err = rm_missing_feature_words();
    auto long_mode_level = [] {
        if (rm_cpu_flags[WORD_EXT1_EDX] & FEATURE_LONG_MODE)
            rm_cpu_level = RM_LEVEL_64;
    };
    long_mode_level();
    // Passes for 1 and 3: word 0 must lack something, and besides it only the long-mode word may.
    if ((err & ~(1 << WORD_EXT1_EDX)) == 1)
        apply_vendor_quirks(err);
    // Again after the quirks: the AMD one collects afresh, which sets the
    // level back to the family number.
    long_mode_level();
    if (found_level)
        *found_level = rm_cpu_level;
    if (required_level)
        *required_level = RM_LEVEL_64;
    // Points into the shared array, so it holds only until the words are next computed; null means
    // nothing is missing.
    if (missing)
        *missing = err ? missing_words : nullptr;
    return rm_cpu_level < RM_LEVEL_64 || err ? -1 : 0;
}

int rm_cpu_requirements_check()
{
    int found, needed;
    const u32* missing;
    rm_cpu_level_check(&found, &needed, &missing);
    // The level is judged first, so a processor without long mode gets this message and not the
    // feature list.
    if (found < needed) {
        rm_print("This kernel requires an %s CPU, ", level_name(needed));
        rm_print("but only detected an %s CPU.\n", level_name(found));
        return -1;
    }
    if (missing) {
        print_missing_features();
        return -1;
    }
    return 0;
}

} // namespace boot
