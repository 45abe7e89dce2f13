// Host stand-ins for the exception entry stubs. Only the processor enters
// the real ones (boot/placement/exception_stubs.S, tested on the image's
// bytes); on the host the tables need their addresses, nothing calls them.
#include "placement/exceptions.h"

#include <gtest/gtest.h>

namespace {
void entered(const char* stub) { ADD_FAILURE() << "host code called the entry stub " << stub; }
} // namespace

extern "C" {
void page_fault_entry_stub() { entered("page_fault_entry_stub"); }
void nmi_entry_stub() { entered("nmi_entry_stub"); }
void early_vc_entry_stub() { entered("early_vc_entry_stub"); }
void ghcb_vc_entry_stub() { entered("ghcb_vc_entry_stub"); }
}
