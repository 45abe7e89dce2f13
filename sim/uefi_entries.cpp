/*
 * Gives every service id an address that the program under test can call, and keeps the list of
 * members added at run time. Ids below SERVICE_COUNT index signatures, and higher ids index added
 * in order of registration. In the 64-bit form an address is a template instance with its id
 * compiled in, which packs its arguments into an array and passes them to dispatch on current().
 * In the 32-bit form it is a number computed from the id. The length of the kinds string picks the
 * 64-bit instance, so a member must be added before its slot is requested.
 */
#include "sim/uefi_records.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace sim::uefi {

// Argument kinds of each service, from the UEFI prototypes: 'v' a value
// one slot wide on IA-32 (UINTN, pointer used as a value, enum, handle,
// status), 'w' a 64-bit value (two slots), 'p' a pointer the firmware
// dereferences.
const signature signatures[SERVICE_COUNT] = {
    {"AllocatePages", "vvvp"},
    {"FreePages", "wv"},
    {"GetMemoryMap", "ppppp"},
    {"AllocatePool", "vvp"},
    {"FreePool", "v"},
    {"CreateEvent", "vvvvp"},
    {"SetTimer", "vvw"},
    {"WaitForEvent", "vpp"},
    {"CloseEvent", "v"},
    {"HandleProtocol", "vpp"},
    {"LocateHandle", "vpvpp"},
    {"LocateDevicePath", "ppp"},
    {"InstallConfigurationTable", "pv"},
    {"Exit", "vvvv"},
    {"ExitBootServices", "vv"},
    {"Stall", "v"},
    {"DisconnectController", "vvv"},
    {"LocateProtocol", "pvp"},
    {"GetVariable", "ppppp"},
    {"SetVariable", "ppvvp"},
    {"OutputString", "vp"},
    {"PciIo.Pci.Read", "vvvvp"},
    {"PciIo.Pci.Write", "vvvvp"},
    {"PciIo.GetLocation", "vpppp"},
    {"DeviceProperties.GetAll", "vpp"},
};

namespace {

// Depends on the order of the ids: an entry placed at or after OUTPUT_STRING is called with six
// words in the 64-bit form.
bool protocol_member(service s) { return s >= OUTPUT_STRING; }

// Selects the Microsoft x64 convention that UEFI uses (rcx, rdx, r8, r9, then the stack). Under
// the System V convention the arguments would be read from the wrong registers.
#define SIM_NATIVE __attribute__((ms_abi))
// Native entry points: every argument one 64-bit register or stack slot.
template <service S> u64 SIM_NATIVE native1(u64 a)
{
    // The caller supplies only arguments, so the service id has to come from the template
    // parameter.
    u64 r[] = {a};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native2(u64 a, u64 b)
{
    u64 r[] = {a, b};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native3(u64 a, u64 b, u64 c)
{
    u64 r[] = {a, b, c};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native4(u64 a, u64 b, u64 c, u64 d)
{
    u64 r[] = {a, b, c, d};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native5(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 r[] = {a, b, c, d, e};
    return current()->dispatch(S, r, false);
}
// Protocol members are called with six words (This and five arguments).
template <service S> u64 SIM_NATIVE native6(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
    u64 r[] = {a, b, c, d, e, f};
    return current()->dispatch(S, r, false);
}

template <service S> u64 native_entry()
{
    // Counting letters counts arguments, because a 'w' also fits one 64-bit slot: SetTimer's "vvw"
    // selects native3.
    switch (std::strlen(signatures[S].args)) {
    case 1: return reinterpret_cast<u64>(&native1<S>);
    case 2: return reinterpret_cast<u64>(&native2<S>);
    case 3: return reinterpret_cast<u64>(&native3<S>);
    case 4: return reinterpret_cast<u64>(&native4<S>);
    default: return reinterpret_cast<u64>(&native5<S>);
    }
}

template <int... I> u64 native_function(service s, std::integer_sequence<int, I...>)
{
    // The pack expands in id order, which is what makes indexing by s valid. Both tables have
    // SERVICE_COUNT entries, so added members need added_function instead.
    static const u64 table[] = {native_entry<service(I)>()...};
    static const u64 members[] = {reinterpret_cast<u64>(&native6<service(I)>)...};
    return protocol_member(s) ? members[s] : table[s];
}

// Native entry points of added members, one per member id and argument
// count, so that a caller of the x64 convention passes exactly as many
// arguments as the function takes.
constexpr int ADDED_LIMIT = 96;
// Longest kinds string an added member may have. Raising it takes another addedN template and
// another column in added_function, with one more instance for each of the 96 ids.
constexpr int ADDED_ARGS = 10;
template <int I> u64 SIM_NATIVE added1(u64 a)
{
    u64 r[] = {a};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added2(u64 a, u64 b)
{
    u64 r[] = {a, b};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added3(u64 a, u64 b, u64 c)
{
    u64 r[] = {a, b, c};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added4(u64 a, u64 b, u64 c, u64 d)
{
    u64 r[] = {a, b, c, d};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added5(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 r[] = {a, b, c, d, e};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added6(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
    u64 r[] = {a, b, c, d, e, f};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added7(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g)
{
    u64 r[] = {a, b, c, d, e, f, g};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added8(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h)
{
    u64 r[] = {a, b, c, d, e, f, g, h};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added9(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i)
{
    u64 r[] = {a, b, c, d, e, f, g, h, i};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added10(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i, u64 j)
{
    u64 r[] = {a, b, c, d, e, f, g, h, i, j};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int... I> u64 added_function(int id, size_t args, std::integer_sequence<int, I...>)
{
    // One row per id and one column per argument count: id 2 with six arguments is table[2][5],
    // added6<2>. The id must be below ADDED_LIMIT and args from 1 to ADDED_ARGS.
    static const u64 table[][ADDED_ARGS] = {{
        reinterpret_cast<u64>(&added1<I>), reinterpret_cast<u64>(&added2<I>), reinterpret_cast<u64>(&added3<I>),
        reinterpret_cast<u64>(&added4<I>), reinterpret_cast<u64>(&added5<I>), reinterpret_cast<u64>(&added6<I>),
        reinterpret_cast<u64>(&added7<I>), reinterpret_cast<u64>(&added8<I>), reinterpret_cast<u64>(&added9<I>),
        reinterpret_cast<u64>(&added10<I>)}...};
    return table[id][args - 1];
}

} // namespace

u64 firmware::function_slot(service s) const
{
    // Protocol members are called with at least six words (This and five
    // arguments), as call_protocol passes them.
    if (is64() && s >= SERVICE_COUNT)
        return added_function(s - SERVICE_COUNT, std::max<size_t>(6, std::strlen(kinds_of(s))),
                              std::make_integer_sequence<int, ADDED_LIMIT>{});
    if (is64())
        return native_function(s, std::make_integer_sequence<int, SERVICE_COUNT>{});
    // Ids are spaced 16 bytes apart, so id 3 gives FUNCTION32_BASE + 0x30 and no two ids share an
    // address.
    return FUNCTION32_BASE + 0x10u * u32(s);
}

// The new id is SERVICE_COUNT plus the member's position, so entries must keep their positions
// once an id has been handed out.
service firmware::add_member(std::string name, std::string kinds, member_handler handler)
{
    // These limits are the dimensions of added_function's table; an 11-letter kinds string fails
    // the test here because no instance exists for it.
    if (added.size() >= size_t(ADDED_LIMIT) || kinds.size() > size_t(ADDED_ARGS)) {
        ADD_FAILURE() << "simulated firmware: no room for member " << name;
        return service(SERVICE_COUNT);
    }
    added.push_back({std::move(name), std::move(kinds), std::move(handler)});
    return service(SERVICE_COUNT + int(added.size()) - 1);
}

service firmware::member(const std::string& name) const
{
    // When two members share a name, the one added first is found.
    for (size_t i = 0; i < added.size(); i++)
        if (added[i].name == name)
            return service(SERVICE_COUNT + int(i));
    ADD_FAILURE() << "simulated firmware has no member " << name;
    // One past the highest id add_member can assign, so implements() rejects it and name_of()
    // calls it unknown.
    return service(SERVICE_COUNT + ADDED_LIMIT);
}

bool firmware::implements(service s) const
{
    // With three members added, the highest accepted id is SERVICE_COUNT + 2.
    return s >= 0 && size_t(s) < size_t(SERVICE_COUNT) + added.size();
}

const char* firmware::name_of(service s) const
{
    if (s < SERVICE_COUNT)
        return signatures[s].name;
    size_t i = size_t(s - SERVICE_COUNT);
    // The text belongs to the entry in added, so the pointer is good only while that entry stays
    // in place.
    return i < added.size() ? added[i].name.c_str() : "unknown service";
}

const char* firmware::kinds_of(service s) const
{
    if (s < SERVICE_COUNT)
        return signatures[s].args;
    size_t i = size_t(s - SERVICE_COUNT);
    // An unknown id has no kinds, so its argument count comes out as zero.
    return i < added.size() ? added[i].kinds.c_str() : "";
}

// Table services take exactly their own arguments in the native form.
u64 firmware::service_slot(service s) const
{
    // Built-in services already get an exact count from native_entry, and 32-bit addresses do not
    // depend on the count.
    if (!is64() || s < SERVICE_COUNT)
        return function_slot(s);
    // A member with kinds "vvw" gets added3 here but added6 from function_slot. The minimum of 1
    // keeps args - 1 from wrapping when the kinds string is empty.
    return added_function(s - SERVICE_COUNT, std::max<size_t>(1, std::strlen(kinds_of(s))),
                          std::make_integer_sequence<int, ADDED_LIMIT>{});
}

} // namespace sim::uefi
