/* Interface checksums of exports (C++ only; the module build generates
 * one translation unit of these records per module).
 *
 * The checksum of an export is a hash of its name and of its declared
 * type as the compiler spells it, taken from the interface header the
 * exporting module publishes. The exporting module records it for each of
 * its exports; an importing module records it for each export of the
 * modules it imports from, from the same header as it stood when the
 * importer was built. A change of a function's parameters or result, or
 * of an object's type, changes the checksum. */
#pragma once

#include "olvek/module.h"

namespace olvek_interface {

// FNV-1a over a NUL-terminated text, continuing from h.
constexpr u32 text_hash(const char *text, u32 h = 2166136261u)
{
    for (; *text; ++text)
        h = (h ^ static_cast<u8>(*text)) * 16777619u;
    return h;
}

// The compiler's spelling of T, inside the text of this function's name.
template <class T> constexpr u32 type_hash()
{
    return text_hash(__PRETTY_FUNCTION__);
}

template <class T> constexpr u32 checksum_of(const char *symbol)
{
    return text_hash(symbol, type_hash<T>());
}

} // namespace olvek_interface

#define OLVEK_INTERFACE_CHECKSUM(section_name, sym)                                           \
    static_assert(sizeof(#sym) <= INTERFACE_SYMBOL_MAX, "export name too long: " #sym);       \
    [[gnu::used, gnu::section(section_name), gnu::aligned(4)]] static constexpr interface_checksum \
        olvek_checksum_##sym = {#sym, olvek_interface::checksum_of<decltype(sym)>(#sym)}

#define OLVEK_EXPORT_CHECKSUM(sym) OLVEK_INTERFACE_CHECKSUM("olvek_export_checksums", sym)
#define OLVEK_IMPORT_CHECKSUM(sym) OLVEK_INTERFACE_CHECKSUM("olvek_import_checksums", sym)
