// The stub main's own clearing of the screen description. The graphics step
// clears the same 64 bytes first thing, which would hide a main sequence
// that does not; so here a graphics step that only records what it finds
// takes the stub's place in the link (its file then stays out), and only
// the main sequence can have cleared the fields.
#include "support/stub_main_fixture.h"

#include "efi/graphics.h"

namespace stub_main_test {
namespace {

std::vector<u8> display_at_graphics_step;
int graphics_steps = 0;

} // namespace
} // namespace stub_main_test

namespace boot {

void setup_graphics(boot_parameter_page* page)
{
    const u8* d = reinterpret_cast<const u8*>(&page->display);
    stub_main_test::display_at_graphics_step.assign(d, d + 64);
    ++stub_main_test::graphics_steps;
}

} // namespace boot

namespace stub_main_test {
namespace {

EFI_BOTH_WIDTHS(StubMain);

TEST_P(StubMain, ClearsTheScreenFieldsBeforeTheGraphicsStep)
{
    display_at_graphics_step.clear();
    graphics_steps = 0;
    std::memset(&e->page->display, 0xA5, 64);
    e->run();
    ASSERT_TRUE(e->jumped()) << e->console();
    ASSERT_EQ(graphics_steps, 1);
    EXPECT_EQ(display_at_graphics_step, bytes(64, 0));
}

} // namespace
} // namespace stub_main_test
