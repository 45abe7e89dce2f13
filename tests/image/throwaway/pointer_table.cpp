// A table of function pointers in initialised data: each entry needs a
// run-time relocation, which the image cannot have.
static void first() {}
static void second() {}
void (*const handlers[])() = {first, second};
void (*const* keep_handlers)() = handlers;
