// The setup program's CPU check: the processor must be 64-bit capable and
// have every required feature; four vendors get a chance to reveal hidden
// features first.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr int RM_FEATURE_WORDS = 22;
inline constexpr int RM_LEVEL_64 = 64;

extern int rm_cpu_level; // 3, 4, the family number, or 64
extern int rm_cpu_family;
extern int rm_cpu_model;
extern char rm_cpu_vendor[12];
extern bool rm_cpu_features_collected; // the collection runs once
// The feature words live in the shared scratch (setup/rm_page.h): they
// are dead once the check is over.
extern u32 (&rm_cpu_flags)[RM_FEATURE_WORDS];

int rm_cpu_requirements_check();
int rm_cpu_level_check(int* found_level, int* required_level, const u32** missing);
void rm_detect_cpu_features();
int rm_missing_feature_words();
int rm_eflags_bit_toggles(u32 mask);
void rm_cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

} // namespace boot
