/*
 * Answers the boot code's layout queries from one shared image_facts, read at each call.
 */
#include "layout.h"

namespace sim {

image_facts& image()
{
    static image_facts facts;
    return facts;
}

} // namespace sim

namespace boot::layout {

const build_constants& constants() { return sim::image().constants; }
u64 run_address() { return sim::image().run_address; }
u64 heap_area_address() { return sim::image().heap_area_address; }
u64 page_table_area() { return sim::image().page_table_area; }
u64 image_end() { return sim::image().image_end; }
// With payload_at set, the size still comes from the payload vector, so both must describe the
// same length.
const u8* payload() { return sim::image().payload_at ? sim::image().payload_at : sim::image().payload.data(); }
u64 payload_size() { return sim::image().payload.size(); }

} // namespace boot::layout
