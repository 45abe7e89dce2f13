// Numbers that the guest start-up's assembly and its C++ both use. Plain
// macros so that the .S files (run through the preprocessor) see the very
// same values as the C++ constants built from them.
#pragma once

// SEV status MSR: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP, higher bits the
// SEV-SNP features the hypervisor enabled.
#define SEV_STATUS_MSR 0xC0010131

// CPUID: the highest extended leaf, and the memory-encryption leaf whose
// EAX bit 1 reports SEV and whose EBX bits 5:0 give the encryption bit's
// position in page-table entries.
#define CPUID_EXTENDED_MAX_LEAF 0x80000000
#define CPUID_MEMORY_ENCRYPTION_LEAF 0x8000001F
#define CPUID_SEV_SUPPORTED_BIT 1
#define ENCRYPTION_BIT_POSITION_MASK 0x3F

// On the 32-bit road the encryption bit must lie in the upper half of a
// page-table entry.
#define ENCRYPTION_BIT_LOWEST_32BIT_ROAD 32

// CR0 during the 32-bit check: protection and paging, nothing else.
#define CHECK_CR0_PROTECTED_PAGED 0x80000001
// CR4.PGE: global translations would survive the CR3 switch of the check.
#define CR4_GLOBAL_PAGES 0x80
// Stack pointer of a failed 64-bit check: 0 minus one page.
#define CHECK_FAILED_STACK_POINTER 0xFFFFFFFFFFFFF000
