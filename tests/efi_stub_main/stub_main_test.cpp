// efi_stub_entry on simulated firmware of both widths: the road to the
// kernel, every refusal and failure with its messages and its status, and
// the randomisation choices the command line and the firmware make.
#include "stub_main_fixture.h"

#include "efi/memory_protection.h"
#include "efi/stub_main.h"
#include "sim/machine.h"
#include "sim/uefi_memory_attributes.h"
#include "sim/uefi_random.h"

namespace stub_main_test {
namespace {

constexpr const char* CLOSING = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

EFI_BOTH_WIDTHS(StubMain);

TEST_P(StubMain, JumpsToTheUnpackedKernelWithThePageInRsi)
{
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    u64 kernel = e->kernel_address();
    ASSERT_NE(kernel, 0u);
    EXPECT_EQ(kernel % 0x200000, 0u);
    EXPECT_GE(kernel, FREE_START);
    EXPECT_EQ(e->jump_entry(), kernel + ENTRY_OFFSET);
    EXPECT_EQ(e->jump_rsi(), PAGE);
    EXPECT_FALSE(e->exit_call().called);
    EXPECT_TRUE(e->fw.boot_services_exited);
    // The kernel's segment, as the ELF holds it at file offset 0x1000.
    EXPECT_EQ(std::memcmp(phys::map(kernel, 0x80), e->kernel.data() + 0x1000, 0x80), 0);
    const auto* a = e->fw.find_allocation(kernel);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pages, TEST_FOOTPRINT / 4096);
    // The exit filled the page's memory map and firmware block.
    EXPECT_EQ(std::memcmp(e->page->firmware.loader_signature, e->fw.is64() ? "EL64" : "EL32", 4), 0);
    EXPECT_GT(e->page->boot_memory_map_count, 0);
    EXPECT_EQ(e->page->header.loader_flags & LOADER_FLAG_RANDOMIZED, LOADER_FLAG_RANDOMIZED);
}

TEST_P(StubMain, AWrongSystemTableSignatureExitsSilently)
{
    phys::write<u64>(e->fw.system_table(), 0x5453595320494248ull); // "HBI SYST"
    e->run();
    EXPECT_FALSE(e->jumped());
    exit_record x = e->exit_call();
    EXPECT_TRUE(x.called);
    EXPECT_EQ(x.handle, e->fw.image_handle());
    EXPECT_EQ(x.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(e->console(), "");
    EXPECT_EQ(e->fw.log.size(), 1u) << "nothing but the exit";
    EXPECT_EQ(boot_page, e->page) << "set before the check";
}

// CPUID reports SEV and the status MSR holds SEV-SNP with feature bits the
// image does not know (3 and 18).
TEST_P(StubMain, UnknownSevSnpFeaturesAreRefused)
{
    sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
    sim::set_cpuid(0x8000001F, 0, {0x2, 51, 0, 0});
    sim::cpu().msrs[0xC0010131] = 0x7 | 0x8 | 0x40000;
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_UNSUPPORTED);
    EXPECT_EQ(e->console(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x40008\r\n");
}

TEST_P(StubMain, KnownSevSnpFeaturesPass)
{
    // Bits the image supports only; the check passes and the start-up
    // happens later, after the exit (not modelled here: it ends the case).
    sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
    sim::set_cpuid(0x8000001F, 0, {0x2, 51, 0, 0});
    sim::cpu().msrs[0xC0010131] = 0x1;
    e->run();
    EXPECT_EQ(e->console().find("Unsupported SEV-SNP"), std::string::npos);
}

TEST_P(StubMain, TheDxeServicesTableIsKeptOnlyWithItsSignature)
{
    {
        su::memory_protection_model model(e->fw);
        u64 table = model.install_dxe_services();
        e->run();
        EXPECT_EQ(dxe_services_table, table);
        EXPECT_EQ(e->console().find("DXE"), std::string::npos);
        EXPECT_TRUE(e->jumped());
    }
    fresh();
    su::memory_protection_model model(e->fw);
    u64 table = model.install_dxe_services();
    phys::write<u64>(table, 0x565245535f455845ull); // "EXE_SERV"
    e->run();
    EXPECT_EQ(dxe_services_table, 0u);
    EXPECT_EQ(e->console().substr(0, 67), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
    EXPECT_TRUE(e->jumped()) << "the sequence goes on";
}

TEST_P(StubMain, TheMemoryAttributeProtocolIsFoundWhenThere)
{
    e->run();
    EXPECT_EQ(memory_attribute_protocol, 0u);
    fresh();
    su::memory_protection_model model(e->fw);
    u64 record = model.install_attribute_protocol();
    e->run();
    EXPECT_EQ(memory_attribute_protocol, record);
    ASSERT_TRUE(e->jumped());
    // The kernel's text was made executable and read-only through it.
    u64 kernel = e->kernel_address();
    EXPECT_EQ(model.page_attributes(kernel) & (su::MEMORY_XP | su::MEMORY_RO), su::MEMORY_RO);
    EXPECT_EQ(model.page_attributes(kernel + TEST_FOOTPRINT - 4096) & (su::MEMORY_XP | su::MEMORY_RO),
              su::MEMORY_RO);
}

TEST_P(StubMain, NoKernelMemoryFailsWithTheAllocationStatus)
{
    // Nothing free above 16 MiB.
    e->fw.base_map = {{7, 0x100000, 0xE00, 0xF}};
    e->run();
    EXPECT_FALSE(e->jumped());
    exit_record x = e->exit_call();
    EXPECT_TRUE(x.called);
    EXPECT_TRUE(efi_failed(x.status));
    EXPECT_EQ(e->console(), std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + CLOSING);
}

TEST_P(StubMain, AnUndecodablePayloadGivesTheKernelPagesBack)
{
    bytes& p = e->payload();
    p[p.size() / 2] ^= 0x55;
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_LOAD_ERROR);
    std::string c = e->console();
    const std::string head = "EFI stub: WARNING: Decompression failed: ";
    ASSERT_EQ(c.substr(0, head.size()), head) << c;
    std::string tail = std::string("\r\nEFI stub: ERROR: Failed to decompress kernel\r\n") + CLOSING;
    ASSERT_GT(c.size(), head.size() + tail.size());
    EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
    EXPECT_EQ(e->kernel_address(), 0u) << "freed";
    auto frees = calls_of(e->fw, su::FREE_PAGES);
    ASSERT_FALSE(frees.empty());
    EXPECT_EQ(e->fw.log[frees.back()].args[1], TEST_FOOTPRINT / 4096);
}

TEST_P(StubMain, KernelTextThatCannotBeMadeExecutableKeepsItsPages)
{
    su::memory_protection_model model(e->fw);
    model.install_attribute_protocol();
    e->fw.fail(model.clear_attributes, su::UNSUPPORTED);
    e->fw.fail(model.set_attributes, su::UNSUPPORTED);
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_UNSUPPORTED);
    std::string c = e->console();
    std::string tail = std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + CLOSING;
    ASSERT_GT(c.size(), tail.size()) << "the protection's own warning comes first";
    EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
    EXPECT_NE(e->kernel_address(), 0u) << "not freed";
}

TEST_P(StubMain, AFailedExitFromBootServicesEndsTheSequence)
{
    // The map changes under both attempts.
    e->fw.exit_refusals = 2;
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_INVALID_PARAMETER);
    std::string tail = std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + CLOSING;
    std::string c = e->console();
    ASSERT_GE(c.size(), tail.size());
    EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
}

TEST_P(StubMain, NokaslrKeepsBothAddressesFixed)
{
    su::rng_protocol rng(e->fw);
    e->set_cmdline("nokaslr");
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    EXPECT_EQ(e->virtual_offset(), 0x1000000u);
    EXPECT_EQ(e->kernel_address(), FREE_START) << "random value 0: the first slot";
    EXPECT_EQ(e->page->header.loader_flags & LOADER_FLAG_RANDOMIZED, 0);
    EXPECT_EQ(e->console().find("KASLR"), std::string::npos);
    for (auto& r : rng.requests)
        EXPECT_NE(r.count, 8u) << "no seed is drawn";
}

TEST_P(StubMain, RandomisationUsesFirmwareBytesAndBootEntropy)
{
    su::rng_protocol rng(e->fw);
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    ASSERT_FALSE(rng.requests.empty());
    ASSERT_EQ(rng.requests[0].count, 8u) << "the seed comes first";
    u64 firmware_bytes;
    std::memcpy(&firmware_bytes, rng.requests[0].bytes.data(), 8);
    u64 seed = firmware_bytes ^ e->expected_entropy();
    EXPECT_EQ(e->virtual_offset(), randomised_virtual_offset(seed));
    // 16 slots of 2 MiB: the low half of the seed picks one.
    u64 slot = (16 * (seed & 0xFFFFFFFF)) >> 32;
    EXPECT_EQ(e->kernel_address(), FREE_START + slot * 0x200000);
    EXPECT_EQ(e->page->header.loader_flags & LOADER_FLAG_RANDOMIZED, LOADER_FLAG_RANDOMIZED);
}

TEST_P(StubMain, WithoutARandomProtocolTheBootEntropyAloneChooses)
{
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    u64 seed = e->expected_entropy();
    EXPECT_EQ(e->virtual_offset(), randomised_virtual_offset(seed));
    EXPECT_EQ(e->kernel_address(), FREE_START + ((16 * (seed & 0xFFFFFFFF)) >> 32) * 0x200000);
}

TEST_P(StubMain, QuietHidesTheMemMessageButPhysicalRandomisationIsOff)
{
    e->set_cmdline("quiet mem=1G");
    e->run();
    ASSERT_TRUE(e->jumped());
    EXPECT_EQ(kaslr_blocking_option, kaslr_blocking_options[0]);
    EXPECT_EQ(e->kernel_address(), FREE_START);
    EXPECT_EQ(e->virtual_offset(), randomised_virtual_offset(e->expected_entropy()));
    EXPECT_EQ(e->page->header.loader_flags & LOADER_FLAG_RANDOMIZED, LOADER_FLAG_RANDOMIZED);
    EXPECT_EQ(e->console().find("detected"), std::string::npos) << e->console();
}

TEST_P(StubMain, BlockingWordsAreReportedAtLevelSix)
{
    struct Case {
        const char* cmdline;
        const char* message; // null: none, the physical slot is random
    } const cases[] = {
        {"efi_fake_mem=1G@4G:0x40000", "EFI stub: efi_fake_mem= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"mem=1G", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"foomem=1 mem=2G", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"hugepages=4 memmap=1G!4G", "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"foomem=1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        fresh();
        e->set_cmdline(c.cmdline);
        e->run();
        ASSERT_TRUE(e->jumped()) << e->console();
        u64 seed = e->expected_entropy();
        if (c.message) {
            EXPECT_NE(e->console().find(c.message), std::string::npos) << e->console();
            EXPECT_EQ(e->kernel_address(), FREE_START);
        } else {
            EXPECT_EQ(e->console().find("detected"), std::string::npos) << e->console();
            EXPECT_EQ(e->kernel_address(), FREE_START + ((16 * (seed & 0xFFFFFFFF)) >> 32) * 0x200000);
        }
        EXPECT_EQ(e->virtual_offset(), randomised_virtual_offset(seed));
    }
}

TEST_P(StubMain, OldAmiFirmwareGetsNoPhysicalRandomisation)
{
    constexpr const char* AMI = "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n";
    constexpr const char* MEM = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n";
    struct Case {
        const char* name;
        u32 revision;
        std::u16string vendor;
        const char* cmdline;
        const char* message; // the one randomisation message shown
    } const cases[] = {
        {"2.0 AMI, a blocking word is not reported", 0x20000, u"American Megatrends", "efi=debug mem=1G", AMI},
        {"1.10 AMI", 0x1000A, u"American Megatrends", "efi=debug", AMI},
        {"2.0.1 AMI: only the word counts", 0x20001, u"American Megatrends", "efi=debug mem=1G", MEM},
        {"longer vendor text", 0x20000, u"American Megatrends Inc.", "efi=debug mem=1G", MEM},
        {"shorter vendor text", 0x20000, u"American Megatrend", "efi=debug mem=1G", MEM},
        {"another vendor", 0x20000, u"Simulated", "efi=debug mem=1G", MEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        e->set_revision(c.revision);
        e->fw.set_vendor(c.vendor);
        e->set_cmdline(c.cmdline);
        e->run();
        ASSERT_TRUE(e->jumped()) << e->console();
        std::string con = e->console();
        EXPECT_NE(con.find(c.message), std::string::npos) << con;
        EXPECT_EQ(con.find(c.message == AMI ? MEM : AMI), std::string::npos) << con;
        EXPECT_EQ(e->kernel_address(), FREE_START);
        EXPECT_EQ(e->virtual_offset(), randomised_virtual_offset(e->expected_entropy()));
        EXPECT_EQ(e->page->header.loader_flags & LOADER_FLAG_RANDOMIZED, LOADER_FLAG_RANDOMIZED);
    }
}

TEST_P(StubMain, ALoadersSecureBootStateStays)
{
    e->page->secure_boot_state = 2;
    e->run();
    ASSERT_TRUE(e->jumped());
    EXPECT_EQ(e->page->secure_boot_state, 2);
    fresh();
    // A fresh page gets the firmware's answer: no "SecureBoot" variable is
    // Secure Boot disabled.
    e->run();
    ASSERT_TRUE(e->jumped());
    EXPECT_EQ(e->page->secure_boot_state, 2);
}

TEST_P(StubMain, DisplayInfoIsClearedBeforeTheGraphicsStep)
{
    std::memset(&e->page->display, 0xA5, 64);
    e->run();
    ASSERT_TRUE(e->jumped());
    const u8* d = reinterpret_cast<const u8*>(&e->page->display);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(d[i], 0) << i;
}

} // namespace
} // namespace stub_main_test
