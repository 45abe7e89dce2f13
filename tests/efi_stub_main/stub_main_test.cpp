// efi_stub_entry on simulated firmware of both widths: the road to the
// kernel, every refusal and failure with its messages and its status, and
// the randomisation choices the command line and the firmware make.
#include "support/stub_main_fixture.h"

#include "efi/entry_points.h"
#include "efi/memory_protection.h"
#include "efi/stub_main.h"
#include "sim/machine.h"
#include "sim/uefi_files.h"
#include "sim/uefi_loaded_image.h"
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

// LocateProtocol answered from the firmware's handles as the built-in one
// does, with the GUID of each call kept by its position in the log.
struct protocol_lookups {
    std::vector<std::pair<size_t, su::guid>> calls;
    explicit protocol_lookups(su::firmware& fw)
    {
        su::service id = fw.add_member("Probe.LocateProtocol", "pvp", [this](su::firmware& f, const std::vector<u64>& a) {
            su::guid g;
            std::memcpy(g.data(), reinterpret_cast<const void*>(a[0]), 16);
            calls.push_back({f.log.size() - 1, g});
            for (auto& [handle, list] : f.handles)
                for (auto& [k, v] : list)
                    if (k == g) {
                        f.store_uintn(reinterpret_cast<void*>(a[2]), v);
                        return su::SUCCESS;
                    }
            return su::NOT_FOUND;
        });
        fw.set_boot_service(su::LOCATE_PROTOCOL, id);
    }
    // Log positions of the lookups of g.
    std::vector<size_t> of(const su::guid& g) const
    {
        std::vector<size_t> at;
        for (auto& [i, k] : calls)
            if (k == g)
                at.push_back(i);
        return at;
    }
};

// GUIDs in their binary layout, written out from their text forms.
const su::guid MEMORY_ATTRIBUTE = {0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b,
                                   0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89};
const su::guid RNG = {0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43,
                      0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44};
const su::guid TCG2 = {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
                       0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f};

TEST_P(StubMain, StepsRunInTheirOrder)
{
    auto& fw = e->fw;
    protocol_lookups lookups(fw);
    su::memory_protection_model model(fw);
    model.install_attribute_protocol();
    su::rng_protocol rng(fw);
    su::device_paths paths(fw);
    su::load_file2_device disk(fw, paths, bytes(0x1000, 0x77));
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();

    auto first = [&](su::service s) {
        auto at = calls_of(fw, s);
        return at.empty() ? ~size_t(0) : at.front();
    };
    size_t kernel_allocation = ~size_t(0);
    for (size_t i : calls_of(fw, su::ALLOCATE_PAGES))
        if (fw.log[i].args[1] == 1 && kernel_allocation == ~size_t(0))
            kernel_allocation = i;
    auto rng_lookups = lookups.of(RNG);
    ASSERT_EQ(rng_lookups.size(), 2u) << "the seed, then the seed table";
    ASSERT_EQ(lookups.of(MEMORY_ATTRIBUTE).size(), 1u);
    // The RAM disk's measurement may look the TPM up too; the log's copy is last.
    ASSERT_FALSE(lookups.of(TCG2).empty());
    size_t attribute_change = std::min(first(model.set_attributes), first(model.clear_attributes));
    struct Step {
        const char* name;
        size_t at;
    } const steps[] = {
        {"memory-attribute lookup", lookups.of(MEMORY_ATTRIBUTE)[0]},
        {"options' working copy", first(su::ALLOCATE_POOL)},
        {"seed from the firmware", rng_lookups[0]},
        {"kernel memory", kernel_allocation},
        {"kernel text made executable", attribute_change},
        {"RAM disk", first(fw.member("LoadFile2.LoadFile"))},
        {"Secure Boot state", first(su::GET_VARIABLE)},
        {"random seed table", rng_lookups[1]},
        {"TPM event log", lookups.of(TCG2).back()},
        {"graphics, then PCI ROMs", first(su::LOCATE_HANDLE)},
        {"exit from boot services", calls_of(fw, su::EXIT_BOOT_SERVICES).back()},
    };
    for (size_t i = 0; i + 1 < std::size(steps); i++)
        EXPECT_LT(steps[i].at, steps[i + 1].at) << steps[i].name << " before " << steps[i + 1].name;
    EXPECT_EQ(steps[std::size(steps) - 1].at, fw.log.size() - 1) << "no firmware call after the exit";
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

// SEV-SNP with every feature bit the image knows (0, 1, 2, 8, 9, 14, 17):
// the check passes, and the guest start-up after the exit goes on to the
// kernel.
TEST_P(StubMain, KnownSevSnpFeaturesPass)
{
    sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
    sim::set_cpuid(0x8000001F, 0, {0x2, 51, 0, 0});
    sim::cpu().msrs[0xC0010131] = 0x24307;
    e->run();
    EXPECT_EQ(e->console().find("Unsupported SEV-SNP"), std::string::npos);
    EXPECT_TRUE(e->fw.boot_services_exited);
    EXPECT_TRUE(e->jumped()) << e->console();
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

// A processor with 5-level paging: on 64-bit firmware the trampoline needs
// memory below 4 GiB; mixed mode never changes the depth, so there the
// step has nothing to do and cannot fail.
TEST_P(StubMain, TrampolinePreparationFailureEndsTheSequence)
{
    sim::set_cpuid(0, 0, {7, 0, 0, 0});
    sim::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
    if (!e->fw.is64()) {
        e->run();
        EXPECT_TRUE(e->jumped()) << e->console();
        EXPECT_EQ(e->console().find("efi_setup_5level_paging"), std::string::npos);
        return;
    }
    e->fw.fail(su::ALLOCATE_PAGES, su::OUT_OF_RESOURCES);
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(e->console(), std::string("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n") + CLOSING);
    EXPECT_EQ(calls_of(e->fw, su::ALLOCATE_POOL).size(), 0u) << "before the options are parsed";
}

TEST_P(StubMain, OptionParsingFailureEndsTheSequence)
{
    // The parser's working copy is the sequence's first pool allocation.
    e->set_cmdline("quiet nokaslr");
    e->fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_OUT_OF_RESOURCES);
    // Shown at the default threshold: "quiet" was never read.
    EXPECT_EQ(e->console(), std::string("EFI stub: ERROR: Failed to parse options\r\n") + CLOSING);
    EXPECT_EQ(e->kernel_address(), 0u);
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

TEST_P(StubMain, AnExitRefusedBeforeExitBootServicesEndsTheSequence)
{
    // The sizing for the exit (after the option-ROM step's handle lookup)
    // reports a descriptor size no firmware uses.
    e->fw.answer_memory_map = [&](u8*, u64, su::map_answer& a) {
        if (e->fw.count(su::LOCATE_HANDLE))
            a.descriptor_size = 0x10000;
    };
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, EFI_UNSUPPORTED);
    EXPECT_EQ(e->fw.count(su::EXIT_BOOT_SERVICES), 0);
    std::string tail = std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + CLOSING;
    std::string c = e->console();
    ASSERT_GE(c.size(), tail.size());
    EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
}

TEST_P(StubMain, AFailedExitFromBootServicesHaltsWithoutAFurtherCall)
{
    // The map changes under both attempts. After the first ExitBootServices
    // call neither the console nor Exit may be called (the simulator fails
    // the test on either): the stub halts.
    e->fw.exit_refusals = 2;
    e->run();
    EXPECT_FALSE(e->jumped());
    EXPECT_FALSE(e->exit_call().called);
    EXPECT_EQ(e->fw.count(su::EXIT_BOOT_SERVICES), 2);
    EXPECT_EQ(e->fw.log.back().which, su::EXIT_BOOT_SERVICES);
    EXPECT_EQ(e->console().find("exit_boot() failed"), std::string::npos);
}

TEST_P(StubMain, ARamDiskFailureEndsWithOnlyTheClosingMessage)
{
    su::device_paths paths(e->fw);
    su::load_file2_device disk(e->fw, paths, bytes(0x3000, 0x11));
    disk.size_query_status = su::DEVICE_ERROR;
    e->run();
    EXPECT_FALSE(e->jumped());
    exit_record x = e->exit_call();
    EXPECT_TRUE(x.called);
    EXPECT_TRUE(efi_failed(x.status));
    std::string c = e->console();
    ASSERT_GT(c.size(), std::strlen(CLOSING)) << "the RAM disk's own message comes first";
    EXPECT_EQ(c.substr(c.size() - std::strlen(CLOSING)), CLOSING);
    EXPECT_EQ(c.find("Failed to decompress"), std::string::npos);
    EXPECT_NE(e->kernel_address(), 0u) << "the kernel's pages stay allocated";
}

TEST_P(StubMain, TheRamDiskGoesIntoThePage)
{
    su::device_paths paths(e->fw);
    su::load_file2_device disk(e->fw, paths, bytes(0x2345, 0x5A));
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    const su::guid initrd_table = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                   0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    u64 record = e->fw.config_table(initrd_table);
    ASSERT_NE(record, 0u);
    u64 base = phys::read<u64>(record), size = phys::read<u64>(record + 8);
    EXPECT_EQ(size, 0x2345u);
    EXPECT_EQ(ramdisk_address(*e->page), base);
    EXPECT_EQ(ramdisk_length(*e->page), 0x2345u);
    EXPECT_EQ(*static_cast<const u8*>(phys::map(base + 0x2344, 1)), 0x5A);
}

TEST_P(StubMain, WithoutARamDiskTheLoadersFieldsStay)
{
    // A hand-over loader that placed a RAM disk itself, and a load-file-2
    // device that offers an empty one.
    su::device_paths paths(e->fw);
    su::load_file2_device disk(e->fw, paths, bytes());
    e->page->header.ramdisk_address_low = 0x7000000;
    e->page->ramdisk_address_high = 0x1;
    e->page->header.ramdisk_length_low = 0x123000;
    e->page->ramdisk_length_high = 0;
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    EXPECT_EQ(ramdisk_address(*e->page), 0x107000000u);
    EXPECT_EQ(ramdisk_length(*e->page), 0x123000u);
}

// Started as a PE application: the stub's own loaded image names the RAM
// disk's files, which only 64-bit firmware reads.
TEST_P(StubMain, ThePeRoadReadsInitrdFilesThroughTheStubsLoadedImage)
{
    su::volume vol(e->fw);
    vol.files[u"a.img"].data = bytes(0x1800, 0x3C);
    su::loaded_image_config config;
    config.load_options = su::utf16_bytes(u"initrd=a.img", true);
    config.device_handle = vol.handle;
    su::loaded_image image = su::install_loaded_image(e->fw, config);
    stub_loaded_image = image.record;
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    if (e->fw.is64()) {
        EXPECT_EQ(ramdisk_length(*e->page), 0x1800u);
        EXPECT_NE(ramdisk_address(*e->page), 0u);
        EXPECT_EQ(vol.opened.size(), 1u);
    } else {
        EXPECT_EQ(ramdisk_length(*e->page), 0u);
        EXPECT_TRUE(vol.opened.empty());
    }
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

// What the steps between the RAM disk and the exit leave for the kernel: a
// loader's boot-data record first, then the option ROM (type 3) and the
// device properties (type 5, on "Apple" firmware), and the random seed; the
// encrypted-guest start-up clears the blob location a loader left.
TEST_P(StubMain, FirmwareStateGoesToTheKernel)
{
    auto& fw = e->fw;
    su::rng_protocol rng(fw);
    su::pci_device d;
    d.rom = bytes(0x200, 0x42);
    fw.add_pci_device(d);
    fw.set_vendor(u"Apple");
    fw.add_device_properties(0x10000, {1, 2, 3, 4});
    // Inside the mapped area of the page.
    phys::write<u64>(0x98000, 0);
    phys::write<u32>(0x98008, 0x7FFF0001); // a loader's record of its own type
    phys::write<u32>(0x9800C, 0);
    e->page->header.boot_data_head = 0x98000;
    e->page->cc_blob_location = 0x1234;
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    std::vector<u32> types;
    for (u64 r = e->page->header.boot_data_head; r; r = phys::read<u64>(r))
        types.push_back(phys::read<u32>(r + 8));
    EXPECT_EQ(types, (std::vector<u32>{0x7FFF0001, 3, 5}));
    const su::guid seed_table = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
    EXPECT_NE(fw.config_table(seed_table), 0u);
    EXPECT_EQ(e->page->cc_blob_location, 0u);
}

// Without a graphics device the screen description ends up zero (the stub
// main's own clearing is checked in display_clearing_test.cpp).
TEST_P(StubMain, DisplayInfoIsZeroWithoutAGraphicsDevice)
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
